// The [plant] and [zero_export] sections of dtud's configuration file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "broker.h"
#include "configFile.h"

namespace {

// Turns configuration text into a DtudConfig and checks either the settings that result or the key
// each problem names. The tests go through this function: it writes the text to a scratch file,
// lets readConfigFile fill the config, then runs finishConfig on it. The problems of both steps
// come back in one list, so a test need not know which step found one. The config is changed in
// place, and the tests start from a new one each time.
std::vector<ConfigProblem> read(const std::string& text, DtudConfig& config) {
  ScratchDirectory scratch;
  // The id goes first because a TOML key after a section header would belong to that section.
  auto problems = readConfigFile(scratch.write("dtud.toml", "id = \"site\"\n" + text), config);
  for (auto& problem : finishConfig(config)) {
    problems.push_back(problem);
  }
  return problems;
}

TEST(PlantSettingsTest, ReadsTheCapTheRatedPowersAndZeroExport) {
  DtudConfig config;
  const auto problems = read(
      "[plant]\nmax_power = \"800W\"\nmode = \"adaptive\"\n"
      "rated_power = \"116190000001=1600,116190000002=800\"\nrated_power_per_port = 400\n"
      "response_time = 12\nmax_writes_per_hour = 30\nstate_file = \"/var/lib/dtud/a.json\"\n"
      "[zero_export]\nenabled = true\nmeter_topic = \"house/grid\"\nmeter_field = \"power.total\"\n"
      "target = -50\nhysteresis = 15.5\nminimum_limit = 5\nmaximum_total = 1200\n"
      "meter_timeout = 20\nfallback = \"300W\"\nrise_window = 45\n",
      config);
  // The streamed message is evaluated only when the assertion fails, so front() is not called on
  // an empty list.
  ASSERT_TRUE(problems.empty()) << problems.front().key << ": " << problems.front().what;
  const auto& controller = config.plant.controller;
  ASSERT_TRUE(controller.cap);
  // The cap is written back in its own form, with a space before the unit.
  EXPECT_EQ(controller.cap->text(), "800 W");
  EXPECT_EQ(controller.mode, plantControl::Mode::adaptive);
  EXPECT_EQ(config.service.ratedPowers.of(116190000001, 4), 1600.0);
  // A listed rated power wins over the one per port: 4 ports at 400 W would give 1600 W, but the
  // entry says 800.
  EXPECT_EQ(config.service.ratedPowers.of(116190000002, 4), 800.0);
  // Not listed, so the ports count: 2 times 400 W.
  EXPECT_EQ(config.service.ratedPowers.of(106190000003, 2), 800.0);
  EXPECT_EQ(config.plant.meterTopic, "house/grid");
  EXPECT_EQ(controller.meterFieldPath, "power.total");
  ASSERT_TRUE(controller.zeroExport);
  // A negative target is accepted.
  EXPECT_EQ(controller.zeroExport->targetGridPower, -50.0);
  EXPECT_EQ(controller.zeroExport->hysteresis, 15.5);
  EXPECT_EQ(controller.zeroExport->minimumLimitPercent, 5);
  EXPECT_EQ(controller.zeroExport->maximumTotal, 1200.0);
  EXPECT_EQ(controller.zeroExport->meterTimeout, 20.0);
  EXPECT_EQ(controller.zeroExport->fallback.text(), "300 W");
  EXPECT_EQ(controller.zeroExport->riseWindow, 45.0);
  EXPECT_TRUE(controller.zeroExportOn);
  EXPECT_EQ(controller.response.responseTime, 12.0);
  // The one response_time setting ends up in two places, the controller's response and the time
  // commands are followed.
  EXPECT_EQ(config.commands.followTime, std::chrono::seconds(12));
  EXPECT_EQ(controller.maxWritesPerHour, 30);
  EXPECT_EQ(config.plant.stateFile, "/var/lib/dtud/a.json");
}

TEST(PlantSettingsTest, AMeterMakesZeroExportSwitchableAndTheStateDirectoryKeepsCommands) {
  DtudConfig config;
  // The variable may hold several directories separated by colons. The first one is used, and it
  // must be set before the configuration is read.
  ASSERT_EQ(setenv("STATE_DIRECTORY", "/var/lib/dtud/site:/elsewhere", 1), 0);
  const auto problems = read(
      "[plant]\nrated_power_per_port = 400\n[zero_export]\nmeter_topic = \"house/grid\"\n", config);
  // Unset before the first assertion that can leave the test, so later tests in this process do
  // not see it.
  unsetenv("STATE_DIRECTORY");
  ASSERT_TRUE(problems.empty()) << problems.front().key << ": " << problems.front().what;
  // Configured, but off until a command says otherwise.
  ASSERT_TRUE(config.plant.controller.zeroExport);
  EXPECT_FALSE(config.plant.controller.zeroExportOn);
  EXPECT_EQ(config.plant.stateFile, "/var/lib/dtud/site/plant-control.json");
  // The value when max_writes_per_hour is not given.
  EXPECT_EQ(config.plant.controller.maxWritesPerHour, 12);
}

TEST(PlantSettingsTest, WithoutTheSectionsNothingIsControlledUntilACapComes) {
  DtudConfig config;
  // The file still holds the id line, which is enough for a configuration without problems.
  EXPECT_TRUE(read("", config).empty());
  EXPECT_FALSE(config.plant.controller.cap);
  EXPECT_FALSE(config.plant.controller.zeroExport);
  EXPECT_EQ(config.plant.controller.mode, plantControl::Mode::strict);
}

TEST(PlantSettingsTest, RefusesWhatIsNoSetting) {
  // A configuration text and the dotted section.key its problem must name.
  struct Case {
    std::string text;
    std::string key;
  };
  // Each text may break only one rule, as the loop expects exactly one problem. Some values are
  // fine in themselves and fail for what stands beside them: "800W" is refused here on its own,
  // but accepted in the first test, where rated powers are given. In the last case a cap of 20%
  // lies below a minimum limit of 50%.
  const std::vector<Case> cases = {
      {"[plant]\nmax_power = \"lots\"\n", "plant.max_power"},
      {"[plant]\nmax_power = \"0W\"\n", "plant.max_power"},
      {"[plant]\nmax_power = 800\n", "plant.max_power"},
      {"[plant]\nmode = \"gentle\"\n", "plant.mode"},
      {"[plant]\nrated_power = \"116190000001:1600\"\n", "plant.rated_power"},
      {"[plant]\nrated_power = \"116190000001=0\"\n", "plant.rated_power"},
      {"[plant]\nrated_power_per_port = -1\n", "plant.rated_power_per_port"},
      {"[zero_export]\nenabled = true\n", "zero_export.meter_topic"},
      {"[zero_export]\nmeter_topic = \"house/#\"\n", "zero_export.meter_topic"},
      {"[zero_export]\nminimum_limit = 101\n", "zero_export.minimum_limit"},
      {"[zero_export]\nfallback = \"-5%\"\n", "zero_export.fallback"},
      {"[zero_export]\nmeter_timeout = 0\n", "zero_export.meter_timeout"},
      {"[zero_export]\nmystery = 1\n", "zero_export.mystery"},
      {"[plant]\nmax_writes_per_hour = -1\n", "plant.max_writes_per_hour"},
      {"[plant]\nresponse_time = 0\n", "plant.response_time"},
      {"[zero_export]\nrise_window = -1\n", "zero_export.rise_window"},
      // Settings that cannot work together.
      {"[zero_export]\nenabled = true\nmeter_topic = \"house/grid\"\n", "zero_export.meter_topic"},
      {"[plant]\nmax_power = \"800W\"\n", "plant.max_power"},
      {"[plant]\nmode = \"adaptive\"\n", "plant.mode"},
      {"[plant]\nmax_power = \"20%\"\nrated_power_per_port = 400\n"
       "[zero_export]\nmeter_topic = \"house/grid\"\nminimum_limit = 50\n",
       "zero_export.minimum_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // New for each case, so that no setting carries over to the next.
    DtudConfig config;
    const auto problems = read(c.text, config);
    // Guards problems[0] below. A failure here ends the whole test, and the cases after it do not
    // run.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].key, c.key) << problems[0].what;
  }
}

}  // namespace

// The plant's JSON document built from a Dtu on a simulated DTU: what every
// program that shows the plant serves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "plantJson/plantJson.h"
#include "simulator/simulatedDtu.h"

namespace {

// Puts a Dtu on a simulated device with two microinverters and checks the JSON document that
// plantToJson makes of it. The fixture fills the simulated registers and lets the Dtu discover
// them; a test then calls updatePlant when it needs measured values, since discovery alone leaves
// them null. The caller hands plantToJson the time, so a fixed instant can be checked exactly
// under several time zones.
const std::string first = "116100000011";
const std::string second = "106100000022";

class PlantJsonTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two ports share the first serial number and so form one microinverter; the third port makes
    // the second. All of them must be in place before the Dtu is constructed, because the check
    // below expects them to be found by then.
    simulated.addPort(sim::DataBlock().serial(first).portNumber(1).pvVoltage(30.1).pvPower(45.2),
                      sim::StatusBlock().onOff(1).powerLimit(70));
    simulated.addPort(sim::DataBlock().serial(first).portNumber(2).pvPower(12.1));
    simulated.addPort(sim::DataBlock().serial(second).portNumber(1).pvPower(40.0));
    DtuSettings settings;
    settings.trace = false;
    dtu = std::make_unique<Dtu>(simulated.devicePath().c_str(), settings);
    ASSERT_EQ(dtu->getMicroinverters().size(), 2u);
  }
  void TearDown() override {
    if (const char* zone = savedZone.empty() ? nullptr : savedZone.c_str()) {
      setenv("TZ", zone, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void inZone(const char* zone) {
    if (savedZone.empty() && std::getenv("TZ") != nullptr) {
      // Copied into a string, because the pointer getenv returns may not survive the setenv below.
      savedZone = std::getenv("TZ");
    }
    setenv("TZ", zone, 1);
    // Makes the C library take up the changed TZ; not every local time conversion is required to
    // look at it again.
    tzset();
  }

  // Declared before dtu and therefore destroyed after it, so the device outlives its client.
  sim::SimulatedDtu simulated;
  std::unique_ptr<Dtu> dtu;
  std::string savedZone;
};

TEST_F(PlantJsonTest, TimeIsLocalWithItsOffset) {
  // POSIX zone rules need no time zone database: "XYZ-2" is two hours east.
  const auto noon = std::chrono::system_clock::from_time_t(12 * 3600);
  // A POSIX offset is what must be added to local time to get UTC, so its sign is opposite to the
  // one in the ISO text: "ABC+3:30" turns 12:00 UTC into 08:30-03:30.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"UTC0", "1970-01-01T12:00:00+00:00"},
      {"XYZ-2", "1970-01-01T14:00:00+02:00"},
      {"ABC+3:30", "1970-01-01T08:30:00-03:30"},
  };
  for (const auto& [zone, expected] : cases) {
    inZone(zone);
    EXPECT_EQ(isoTime(noon), expected) << zone;
    EXPECT_EQ(plantToJson(*dtu, noon).at("time"), expected) << zone;
  }
}

TEST_F(PlantJsonTest, ValuesNeverReadAreNullUntilARefreshReadsThem) {
  // Discovery's reads identify the ports; they stand for no refresh.
  auto document = plantToJson(*dtu, std::chrono::system_clock::now());
  const auto& port = document["microinverters"][0]["ports"][0];
  EXPECT_EQ(port.at("portNumber"), 1);
  EXPECT_TRUE(port.at("pvVoltage").is_null());
  EXPECT_TRUE(port.at("onOff").is_null());
  EXPECT_TRUE(port.at("limitActivePower").is_null());
  // Null values add nothing, and the total is the number 0 rather than null.
  EXPECT_EQ(document.at("totals").at("pvPower"), 0);

  ASSERT_TRUE(dtu->updatePlant().allFresh());
  document = plantToJson(*dtu, std::chrono::system_clock::now());
  // Looked up afresh, because `port` referred into the document that the assignment above
  // replaced.
  EXPECT_EQ(document["microinverters"][0]["ports"][0].at("pvVoltage"), 30.1);
  EXPECT_EQ(document["microinverters"][0]["ports"][0].at("limitActivePower"), 70);
  EXPECT_EQ(document["microinverters"][0]["ports"][0].at("onOff"), 1);
}

TEST_F(PlantJsonTest, TotalsSumTheMicroinvertersShownAndProgramsAddTheirOwnFields) {
  ASSERT_TRUE(dtu->updatePlant().allFresh());
  PlantJsonOptions options;
  // The reverse of the order in which the ports were added: the document must follow the order of
  // this list.
  options.serials = {std::stoll(second), std::stoll(first)};
  options.valueNames = {"pvPower"};
  options.addMicroinverterFields = [](const Microinverter& microinverter,
                                      nlohmann::ordered_json& fields) {
    fields["available"] = microinverter.ports.size() == 2;
  };
  const auto document = plantToJson(*dtu, std::chrono::system_clock::now(), options);
  const auto& shown = document.at("microinverters");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].at("serialNumber"), second);
  EXPECT_EQ(shown[0].at("available"), false);
  EXPECT_EQ(shown[1].at("available"), true);
  // The program's fields come before the ports.
  std::vector<std::string> keys;
  // ordered_json keeps the order of insertion, which makes the order of the keys something a test
  // can check.
  for (const auto& item : shown[1].items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"serialNumber", "dataAge", "todayProduction",
                                            "totalProduction", "available", "ports"}));
  EXPECT_EQ(shown[1]["ports"][0].size(), 3u) << shown[1]["ports"][0];
  // 45.2 + 12.1 + 40.0, compared with a tolerance of a few rounding steps because these decimals
  // have no exact binary form.
  EXPECT_DOUBLE_EQ(document.at("totals").at("pvPower").get<double>(), 97.3);

  // With the first microinverter left out, its 57.3 W must leave the total as well.
  options.serials = {std::stoll(second)};
  EXPECT_DOUBLE_EQ(plantToJson(*dtu, std::chrono::system_clock::now(), options)
                       .at("totals")
                       .at("pvPower")
                       .get<double>(),
                   40.0);
}

}  // namespace

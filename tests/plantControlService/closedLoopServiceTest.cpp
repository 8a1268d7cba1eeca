// dtud controlling dtu-sim's plant against dtu-sim's own grid meter, all
// three real processes on a private broker: what the meter shows is what
// the plant and the house really do.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "childProcess.h"
#include "mqttProbe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string meterTopic = "house/grid";
const std::string root = "dtu/site";
// The default plant: 2 x 4 x 375 W and 2 x 300 W.
constexpr double ratedPlant = 3600.0;

class ServiceLoopTest : public testing::Test {
 protected:
  // dtu-sim at noon with `houseLoad`, then dtud with the config's
  // [plant] and [zero_export] sections in `plantSections`.
  void start(const std::string& houseLoad, const std::string& plantSections,
             const std::string& speed = "1", const std::string& simulatorMeterTopic = meterTopic,
             const std::string& interval = "1") {
    simulator = std::make_unique<child::Background>(
        DTU_SIM_PATH, std::vector<std::string>{
                          "--time", "12:00", "--seed", "3", "--speed", speed, "--house-load",
                          houseLoad, "--meter-broker", "127.0.0.1:" + std::to_string(broker.port()),
                          "--meter-topic", simulatorMeterTopic, "--meter-interval", "0.5"});
    const auto device = simulator->readLine(10s);
    ASSERT_TRUE(device);
    const std::string config = scratch.write(
        "dtud.toml",
        "id = \"site\"\ndevice = \"" + *device + "\"\ninterval = " + interval +
            "\n[commands]\nlimit_interval = 0\n[mqtt]\nport = " + std::to_string(broker.port()) +
            "\n[homeassistant]\ndiscovery = false\n" + plantSections);
    service = std::make_unique<child::Background>(DTUD_PATH,
                                                  std::vector<std::string>{"--config", config});
  }

  // The latest meter reading that arrived after `since` (an index into the
  // probe's record).
  std::optional<double> readingAfter(std::size_t since) {
    if (!probe.waitForCount(meterTopic, 1, since, 10s)) {
      return std::nullopt;
    }
    return std::stod(*probe.last(meterTopic));
  }

  // Waits until `holds` is true of a meter reading, for at most `patience`
  // readings; the readings seen.
  std::vector<double> readUntil(const std::function<bool(double)>& holds, int patience) {
    std::vector<double> seen;
    for (int i = 0; i < patience; ++i) {
      const auto reading = readingAfter(probe.size());
      if (!reading) {
        break;
      }
      seen.push_back(*reading);
      if (holds(*reading)) {
        break;
      }
    }
    return seen;
  }

  nlohmann::json lastJson(const std::string& topic) {
    const auto payload = probe.last(topic);
    return payload ? nlohmann::json::parse(*payload) : nlohmann::json();
  }

  ScratchDirectory scratch;
  Broker broker;
  MqttProbe probe{broker.port(), "#"};
  std::unique_ptr<child::Background> simulator;
  std::unique_ptr<child::Background> service;
};

TEST_F(ServiceLoopTest, ZeroExportHoldsTheGridNearItsTargetThroughLoadSteps) {
  // 600 W, then 1500 W, each held for 150 simulated seconds (15 s at ten
  // times the speed; the sun hardly moves in that time at noon).
  start("steps:150:600,1500",
        "[plant]\nmode = \"adaptive\"\nrated_power_per_port = 375\n"
        "[zero_export]\nenabled = true\nmeter_topic = \"" +
            meterTopic +
            "\"\ntarget = 20\nhysteresis = 20\nmeter_timeout = 10\nfallback = \"10%\"\n"
            "rise_window = 2\n",
        "10");
  const double band = 20.0 + 0.02 * ratedPlant;
  auto near = [band](double grid) { return std::abs(grid - 20.0) <= band; };

  // Full sun gives about 3300 W: without control the meter shows export.
  for (const double load : {600.0, 1500.0}) {
    SCOPED_TRACE(load);
    const auto seen = readUntil(
        [&](double grid) {
          // The load shows in what the plant is allowed: at 1500 W the
          // plant delivers about 1480 W, far above what 600 W needs.
          const auto computation = lastJson(root + "/plant/control/computation");
          return near(grid) && computation.contains("allowed_total") &&
                 std::abs(computation["allowed_total"].get<double>() - (load - 20.0)) < band;
        },
        40);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(near(seen.back())) << "last reading " << seen.back() << " W";
  }
  // The step up as the meter saw it, for the figures (readings come twice a
  // refresh interval); the test itself judges only that the band is reached.
  std::vector<double> grid;
  for (const auto& seen : probe.on(meterTopic)) {
    grid.push_back(std::stod(seen.payload));
  }
  std::size_t settledOnce = 0;
  while (settledOnce < grid.size() && !near(grid[settledOnce])) {
    ++settledOnce;
  }
  std::size_t step = settledOnce;
  while (step < grid.size() && grid[step] < 20.0 + band) {
    ++step;
  }
  std::size_t back = step;
  while (back < grid.size() && !near(grid[back])) {
    ++back;
  }
  ASSERT_LT(back, grid.size());
  const double intervals = static_cast<double>(back - step) / 2.0;
  std::cout << "[ figures ] through dtud: " << settledOnce / 2.0
            << " refresh interval(s) from the start to within " << band
            << " W of the target; after the load step to 1500 W, " << intervals
            << " interval(s) back" << std::endl;
  const auto computation = lastJson(root + "/plant/control/computation");
  EXPECT_EQ(computation["basis"], "meter") << computation.dump();
  EXPECT_EQ(probe.last(root + "/plant/control/zero_export"), "on");
  const auto writes = lastJson(root + "/plant/control/writes");
  ASSERT_EQ(writes.size(), 3u) << writes.dump();
  for (const auto& [serial, write] : writes.items()) {
    EXPECT_EQ(write["result"], "ok") << serial << ": " << write.dump();
  }
}

TEST_F(ServiceLoopTest, ACapByCommandHoldsAndAGarbageCapIsRefused) {
  start("3000", "[plant]\nmode = \"strict\"\nrated_power_per_port = 375\n");
  ASSERT_TRUE(probe.waitForValue(root + "/plant/control/target", "none"));
  // Uncapped at noon: the house's 3000 W are met and more.
  const auto free = readUntil([](double grid) { return grid < 0.0; }, 20);
  ASSERT_FALSE(free.empty());
  ASSERT_LT(free.back(), 0.0);

  probe.publish(root + "/plant/cmd/max_power", "800W");
  ASSERT_TRUE(probe.waitForCount(root + "/plant/cmd/max_power/result", 1));
  EXPECT_EQ(lastJson(root + "/plant/cmd/max_power/result")["result"], "ok");
  ASSERT_TRUE(probe.waitForValue(root + "/plant/control/target", "800 W"));
  // The plant delivers house load less grid power: at most 800 W once the
  // limits are in force.
  const auto capped = readUntil([](double grid) { return 3000.0 - grid <= 800.0; }, 20);
  ASSERT_FALSE(capped.empty());
  EXPECT_LE(3000.0 - capped.back(), 800.0);
  for (int i = 0; i < 4; ++i) {
    const auto reading = readingAfter(probe.size());
    ASSERT_TRUE(reading);
    EXPECT_LE(3000.0 - *reading, 800.0);
  }

  // Above the plant's 3600 W, bytes that are no text, and a payload far
  // longer than any cap.
  for (const std::string& garbage :
       {std::string("lots"), std::string("0W"), std::string("-5W"), std::string("101%"),
        std::string("5000W"), std::string{'\xff', '\xfe', 'W'}, std::string(5000, '8') + "W"}) {
    SCOPED_TRACE(garbage);
    const std::size_t before = probe.size();
    probe.publish(root + "/plant/cmd/max_power", garbage);
    ASSERT_TRUE(probe.waitForCount(root + "/plant/cmd/max_power/result", 1, before));
    const auto result = lastJson(root + "/plant/cmd/max_power/result");
    EXPECT_EQ(result["result"], "invalid") << result.dump();
    EXPECT_TRUE(result.contains("reason"));
    EXPECT_LT(result.dump().size(), 300u);
    EXPECT_EQ(probe.last(root + "/plant/control/target"), "800 W");
  }

  // Lifting the cap frees the plant again.
  probe.publish(root + "/plant/cmd/max_power", "none");
  ASSERT_TRUE(probe.waitForValue(root + "/plant/control/target", "none"));
  const auto freed = readUntil([](double grid) { return grid < 0.0; }, 20);
  ASSERT_FALSE(freed.empty());
  EXPECT_LT(freed.back(), 0.0);
}

TEST_F(ServiceLoopTest, AMeterThatRetainsItsReadingsIsHeard) {
  // dtu-sim's own meter goes elsewhere; this meter retains every reading.
  start("600",
        "[plant]\nrated_power_per_port = 375\n[zero_export]\nenabled = true\nmeter_topic = \"" +
            meterTopic + "\"\nmeter_timeout = 5\nfallback = \"10%\"\n",
        "1", "elsewhere/grid");
  bool heard = false;
  for (int i = 0; i < 40 && !heard; ++i) {
    probe.publish(meterTopic, "-250", true);
    std::this_thread::sleep_for(250ms);
    const auto computation = lastJson(root + "/plant/control/computation");
    heard =
        computation.value("basis", "") == "meter" && computation.value("grid_power", 0.0) == -250.0;
  }
  EXPECT_TRUE(heard) << lastJson(root + "/plant/control/computation").dump();
  probe.publish(meterTopic, "", true);  // no retained reading left behind
}

TEST_F(ServiceLoopTest, ASilentMeterBringsTheFallbackWithoutWaitingForARefresh) {
  // Refreshes 20 s apart and a meter time-out of 2 s; the test is the meter.
  start("600",
        "[plant]\nrated_power_per_port = 375\n[zero_export]\nenabled = true\nmeter_topic = \"" +
            meterTopic + "\"\nmeter_timeout = 2\nfallback = \"10%\"\n",
        "1", "elsewhere/grid", "20");
  const std::string computationTopic = root + "/plant/control/computation";
  const std::string writesTopic = root + "/plant/control/writes";
  nlohmann::json onMeter;
  std::size_t meterIndex = 0;
  for (int i = 0; i < 120 && onMeter.is_null(); ++i) {
    probe.publish(meterTopic, "-500");
    std::this_thread::sleep_for(500ms);
    const auto computations = probe.on(computationTopic);
    if (!computations.empty()) {
      const auto computation = nlohmann::json::parse(computations.back().payload);
      if (computation.value("basis", "") == "meter") {
        onMeter = computation;
        meterIndex = computations.back().index;
      }
    }
  }
  ASSERT_FALSE(onMeter.is_null()) << "dtud never acted on the meter";

  // Silent from here. The fallback comes on the plant of the refresh that
  // last heard the meter, not at the next one, 20 s later; and it is written
  // then, although that plant still shows the limits from before the last
  // computation's writes.
  nlohmann::json fallback;
  bool written = false;
  bool refreshedFirst = false;
  ASSERT_TRUE(probe.waitFor(
      [&](const std::vector<Seen>& seen) {
        for (const auto& message : seen) {
          if (message.index <= meterIndex) {
            continue;
          }
          if (message.topic == computationTopic) {
            const auto computation = nlohmann::json::parse(message.payload);
            if (computation["sequence"] > onMeter["sequence"]) {
              refreshedFirst = true;
              return true;
            }
            if (computation.value("basis", "") == "fallback") {
              fallback = computation;
            }
          } else if (message.topic == writesTopic && !fallback.is_null()) {
            const auto writes = nlohmann::json::parse(message.payload);
            int done = 0;
            for (const auto& write : writes) {
              done += write["percent"] == 10 && write["result"] == "ok" ? 1 : 0;
            }
            if (done == 3) {
              written = true;
              return true;
            }
          }
        }
        return false;
      },
      40s));
  EXPECT_FALSE(refreshedFirst) << "the fallback waited for the next refresh: "
                               << lastJson(computationTopic).dump();
  EXPECT_TRUE(written) << lastJson(writesTopic).dump();
  ASSERT_FALSE(fallback.is_null());
  for (const auto& limit : fallback["limits"]) {
    EXPECT_EQ(limit["percent"], 10) << fallback.dump();
  }
}

}  // namespace

// Plant control through dtud where the field fails it, in closed loop:
// dtu-sim's plant with microinverters that take 0.5 s to act on a write,
// a private broker, and dtud, all real processes. The truth is dtu-sim's
// record of what the plant delivered and every write that reached a status
// block, never what dtud says of itself; dtud's log is read where the
// issue is what it tells the owner.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "childProcess.h"
#include "mqttProbe.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string root = "dtu/site";
const std::string meterTopic = "house/grid";
const std::string thirdSerial = "106190000003";
constexpr double cap = 800.0;
// Above this the plant is above its cap (its tolerance: 1 %).
constexpr double capBound = cap * 1.01;

// dtu-sim's default plant, with the 2-port microinverter's way of taking
// limits and its restart count as given.
std::string plantFile(const std::string& thirdLimits, int firstRestarts = 0) {
  return R"({"microinverters": [
    {"serialNumber": "116190000001", "ports": 4, "series": "HM", "ratedPowerPerPort": 375,
     "restarts": )" +
         std::to_string(firstRestarts) + R"(},
    {"serialNumber": "116190000002", "ports": 4, "series": "HM", "ratedPowerPerPort": 375},
    {"serialNumber": "106190000003", "ports": 2, "series": "MI", "ratedPowerPerPort": 300,
     "limits": ")" +
         thirdLimits + R"("}]})";
}

struct Sample {
  double wall = 0.0;
  double plant = 0.0;
};
struct RecordedWrite {
  double wall = 0.0;
  std::string serial;
  int value = 0;
};

double wallNow() {
  const std::chrono::duration<double> since = std::chrono::system_clock::now().time_since_epoch();
  return since.count();
}

class PlantFaults : public testing::Test {
 protected:
  // dtu-sim at noon, its microinverters 0.5 s slow to act on a write; with
  // `plant` a plant file, and its own meter on `simulatorMeter` (the test
  // may be the meter on `meterTopic` instead).
  void startSimulator(const std::string& plant = "",
                      const std::string& simulatorMeter = "elsewhere/grid",
                      const std::string& houseLoad = "3000") {
    std::vector<std::string> arguments = {"--time",
                                          "12:00",
                                          "--seed",
                                          "3",
                                          "--lag",
                                          "0.5",
                                          "--record",
                                          recordPath,
                                          "--house-load",
                                          houseLoad,
                                          "--meter-broker",
                                          "127.0.0.1:" + std::to_string(broker.port()),
                                          "--meter-topic",
                                          simulatorMeter,
                                          "--meter-interval",
                                          "0.5"};
    if (!plant.empty()) {
      plantPath = scratch.write("plant.json", plant);
      arguments.insert(arguments.end(), {"--plant", plantPath});
    }
    simulator = std::make_unique<child::Background>(DTU_SIM_PATH, arguments);
    const auto line = simulator->readLine(10s);
    ASSERT_TRUE(line);
    device = *line;
  }

  // dtud refreshing every `interval` s, reading the status at every
  // `statusEvery`th, with `sections` for [plant] and beyond; its standard
  // error goes to a file the test reads.
  void startDtud(const std::string& sections, const std::string& interval = "1",
                 const std::string& discovery = "false", const std::string& statusEvery = "6") {
    configPath = scratch.write(
        "dtud.toml",
        "id = \"site\"\ndevice = \"" + device + "\"\ninterval = " + interval +
            "\nstatus_every = " + statusEvery +
            "\n[commands]\nlimit_interval = 0\n[mqtt]\nport = " + std::to_string(broker.port()) +
            "\n[homeassistant]\ndiscovery = " + discovery + "\n" + sections);
    service = std::make_unique<child::Background>(
        "/bin/sh", std::vector<std::string>{"-c", "exec '" DTUD_PATH "' --config '" + configPath +
                                                      "' --verbose 2>>'" + logPath + "'"});
  }

  // Stops dtud and waits for its end.
  void stopDtud() {
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(30s).status, 0) << log();
    service.reset();
  }

  std::string log() const {
    std::ifstream file(logPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::size_t logCount(const std::string& words) const {
    const std::string text = log();
    std::size_t count = 0;
    for (auto at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) {
      ++count;
    }
    return count;
  }

  std::vector<Json> record(const char* kind) const {
    std::vector<Json> found;
    std::ifstream file(recordPath);
    for (std::string line; std::getline(file, line);) {
      const Json entry = Json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.contains(kind)) {
        found.push_back(entry[kind]);
      }
    }
    return found;
  }
  std::vector<Sample> samples() const {
    std::vector<Sample> found;
    for (const auto& sample : record("sample")) {
      found.push_back({sample["wall"].get<double>(), sample["plant"].get<double>()});
    }
    return found;
  }
  std::vector<RecordedWrite> limitWrites() const {
    std::vector<RecordedWrite> found;
    for (const auto& write : record("write")) {
      if (write["register"] == "limitActivePower" && write["port"] == 1) {
        found.push_back({write["wall"].get<double>(), write["serial"].get<std::string>(),
                         write["value"].get<int>()});
      }
    }
    return found;
  }
  std::size_t writesTo(const std::string& serial, double from = 0.0) const {
    const auto writes = limitWrites();
    return static_cast<std::size_t>(std::count_if(writes.begin(), writes.end(), [&](const auto& w) {
      return w.serial == serial && w.wall >= from;
    }));
  }
  // The highest plant power the record shows from `from` on.
  double highestFrom(double from) const {
    double highest = 0.0;
    for (const auto& sample : samples()) {
      if (sample.wall >= from) {
        highest = std::max(highest, sample.plant);
      }
    }
    return highest;
  }
  // Waits until `holds` of the record, for at most `patience`.
  bool waitForRecord(const std::function<bool()>& holds, std::chrono::seconds patience = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // Waits until the plant has stayed within the cap for `seconds` of the
  // plant's own samples; the wall time from which it did.
  std::optional<double> waitUntilWithinCapFor(double seconds, double limit = capBound) {
    std::optional<double> since;
    const bool held = waitForRecord([&] {
      const auto all = samples();
      if (all.empty()) {
        return false;
      }
      since.reset();
      for (const auto& sample : all) {
        since = sample.plant > limit ? std::nullopt : since ? since : sample.wall;
      }
      return since && all.back().wall - *since >= seconds;
    });
    return held ? since : std::nullopt;
  }

  // The problems as last published, in what the probe has seen (the
  // probe's own lock is held while its waits look at that).
  static Json problemsIn(const std::vector<Seen>& seen) {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->topic == root + "/plant/control/problem") {
        return Json::parse(it->payload, nullptr, false)["problems"];
      }
    }
    return Json::array();
  }
  Json problems() { return problemsIn(probe.all()); }
  bool waitForProblem(const std::string& kind, const std::string& serial = "",
                      std::chrono::milliseconds patience = 30s) {
    return probe.waitFor(
        [&](const std::vector<Seen>& seen) {
          for (const auto& problem : problemsIn(seen)) {
            if (problem["kind"] == kind &&
                (serial.empty() || problem.value("serial", "") == serial)) {
              return true;
            }
          }
          return false;
        },
        patience);
  }
  // The last JSON object on `topic`; an empty one before any.
  Json lastJson(const std::string& topic) {
    const auto payload = probe.last(topic);
    const Json parsed = payload ? Json::parse(*payload, nullptr, false) : Json();
    return parsed.is_object() ? parsed : Json::object();
  }
  // The first result on `topic`'s result topic after `from`.
  Json resultAfter(const std::string& topic, std::size_t from) {
    if (!probe.waitForCount(topic + "/result", 1, from)) {
      return Json();
    }
    for (const auto& seen : probe.on(topic + "/result")) {
      if (seen.index >= from) {
        return Json::parse(seen.payload, nullptr, false);
      }
    }
    return Json();
  }

  ScratchDirectory scratch;
  Broker broker;
  MqttProbe probe{broker.port(), "#"};
  std::string recordPath = scratch.path() + "/plant.jsonl";
  std::string logPath = scratch.path() + "/dtud.log";
  std::string plantPath;
  std::string configPath;
  std::string device;
  std::unique_ptr<child::Background> simulator;
  std::unique_ptr<child::Background> service;
};

const std::string strictCap =
    "[plant]\nmax_power = \"800W\"\nmode = \"strict\"\nresponse_time = 2\n";

// 300 W a port configured, 375 W given: the limits add up to the cap, the
// plant delivers a quarter more. dtud finds out from the measured power,
// holds the cap, and says what is wrong until the configuration is mended.
TEST_F(PlantFaults, AStrictCapHoldsOnMeasuredPowerWhenARatingIsTooLow) {
  startSimulator();
  startDtud(strictCap + "rated_power_per_port = 300\n");
  ASSERT_TRUE(waitForProblem("rated_power", "116190000001")) << log();
  ASSERT_TRUE(waitForProblem("rated_power", "116190000002")) << log();
  const auto held = waitUntilWithinCapFor(3.0);
  ASSERT_TRUE(held) << "highest since the problem: " << highestFrom(wallNow() - 5) << "\n" << log();
  // Before it knew, the plant was above the cap: the fault was real.
  EXPECT_GT(highestFrom(0), capBound);
  EXPECT_EQ(logCount("its rated power is at least"), 2u) << log();  // once per microinverter
  EXPECT_EQ(lastJson(root + "/plant/control/problem")["problem"], true);
}

// A microinverter that acknowledges its limit and shows it, but goes on
// delivering all it can; and one whose status never shows it. Each is left
// alone after a bounded number of writes, counted at what it delivers, and
// the others take the cut.
class DisobeyingMicroinverter : public PlantFaults,
                                public testing::WithParamInterface<const char*> {};

TEST_P(DisobeyingMicroinverter, IsLeftAloneAndTheOthersTakeTheCut) {
  startSimulator(plantFile(GetParam()));
  startDtud(strictCap + "rated_power_per_port = 375\nrated_power = \"106190000003=600\"\n", "1",
            "false", "1");
  ASSERT_TRUE(waitForProblem("not_following", thirdSerial)) << log();
  const double judged = wallNow();
  ASSERT_TRUE(waitUntilWithinCapFor(3.0)) << "highest: " << highestFrom(judged) << "\n" << log();
  // Nothing more is written to it once it is judged: two writes it did not
  // follow beyond the first, at most.
  EXPECT_LE(writesTo(thirdSerial), 3u);
  EXPECT_EQ(writesTo(thirdSerial, judged + 0.5), 0u);
  EXPECT_EQ(logCount("does not"), 1u) << log();
  // The computation that goes with the problem is published just after it.
  const auto thirdIn = [](const Json& computation) {
    for (const auto& limit : computation.value("limits", Json::array())) {
      if (limit["serial"] == thirdSerial) {
        return limit;
      }
    }
    return Json::object();
  };
  const std::string computationTopic = root + "/plant/control/computation";
  EXPECT_TRUE(probe.waitFor(
      [&](const std::vector<Seen>& seen) {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
          if (it->topic == computationTopic) {
            const Json computation = Json::parse(it->payload, nullptr, false);
            return computation.is_object() && thirdIn(computation).value("writable", true) == false;
          }
        }
        return false;
      },
      10s))
      << lastJson(computationTopic).dump() << "\n"
      << log();
  const Json limit = thirdIn(lastJson(computationTopic));
  // At what it delivers, or at its limit in force where that is more.
  EXPECT_GT(std::max(limit.value("counted_at", 0.0), limit.value("watts", 0.0)), 400.0)
      << lastJson(computationTopic).dump();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DisobeyingMicroinverter, testing::Values("ignores", "keepsStatus"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// A cap set by command is kept in the state file: a restarted dtud holds it
// and says where it came from, until the configuration's own cap changes;
// a damaged file is reported and ignored.
TEST_F(PlantFaults, ACapSetByCommandOutlastsARestartUntilTheConfigurationChanges) {
  startSimulator();
  const std::string state = scratch.path() + "/plant-control.json";
  const std::string settings =
      "[plant]\nrated_power_per_port = 375\nstate_file = \"" + state + "\"\n";
  startDtud(settings);
  ASSERT_TRUE(probe.waitForValue(root + "/plant/control/target", "none"));
  std::size_t before = probe.size();
  probe.publish(root + "/plant/cmd/max_power", "700W");
  ASSERT_EQ(resultAfter(root + "/plant/cmd/max_power", before)["result"], "ok");
  stopDtud();

  // The microinverters forget nothing here; the plant is held at 700 W by
  // the restarted dtud's own decisions.
  before = probe.size();
  startDtud(settings);
  ASSERT_TRUE(probe.waitFor([&](const std::vector<Seen>& seen) {
    return std::any_of(seen.begin() + static_cast<long>(before), seen.end(), [](const Seen& s) {
      return s.topic == root + "/plant/control/computation" &&
             Json::parse(s.payload).value("allowed_total", 0.0) == 700.0;
    });
  })) << log();
  EXPECT_EQ(probe.last(root + "/plant/control/target"), "700 W");
  EXPECT_EQ(logCount("plant control: cap 700 W (command)"), 1u) << log();
  stopDtud();

  // The configuration says 900 W now: it wins, and the log says so.
  before = probe.size();
  startDtud(settings + "max_power = \"900W\"\n");
  ASSERT_TRUE(probe.waitForCount(root + "/plant/control/target", 1, before));
  EXPECT_TRUE(probe.waitForValue(root + "/plant/control/target", "900 W"));
  EXPECT_EQ(logCount("the configuration's cap (900 W) replaces the one set by command (700 W)"), 1u)
      << log();
  stopDtud();

  // A damaged file: reported, and the configuration's settings hold.
  std::ofstream(state) << "{\"cap\": {\"value\": ";
  startDtud(settings + "max_power = \"900W\"\n");
  EXPECT_TRUE(waitForRecord([&] { return logCount("is damaged") == 1; }, 10s)) << log();
  EXPECT_TRUE(
      waitForRecord([&] { return logCount("plant control: cap 900 W (configuration)") == 2; }, 10s))
      << log();
}

// A microinverter that restarts forgets its limit. dtud reads the status
// only once in a thousand refreshes here: the power it measures above the
// microinverter's share is what makes it read the status at once and write
// the limit again.
TEST_F(PlantFaults, AMicroinverterThatForgetsItsLimitIsWrittenAgainAtOnce) {
  startSimulator(plantFile("obeys"));
  startDtud(strictCap + "rated_power_per_port = 375\nrated_power = \"106190000003=600\"\n", "1",
            "false", "1000");
  ASSERT_TRUE(waitUntilWithinCapFor(2.0)) << log();
  ASSERT_TRUE(waitForRecord([&] { return writesTo("116190000001") == 1; }));
  std::ofstream(plantPath) << plantFile("obeys", 1);
  simulator->signal(SIGUSR1);
  ASSERT_TRUE(waitForRecord([&] { return !record("restart").empty(); }));
  const double restarted = record("restart").front()["wall"].get<double>();
  ASSERT_TRUE(waitForRecord([&] { return writesTo("116190000001", restarted) >= 1; }))
      << "no new write after the restart\n"
      << log();
  ASSERT_TRUE(waitUntilWithinCapFor(2.0));
  // It did pass the cap meanwhile: the fault was real.
  EXPECT_GT(highestFrom(restarted), capBound);
  double above = 0.0;
  const auto all = samples();
  for (std::size_t i = 1; i < all.size(); ++i) {
    above += all[i].wall > restarted && all[i].plant > capBound ? all[i].wall - all[i - 1].wall : 0;
  }
  std::cout << "[ figures ] a microinverter restarted: the plant above its cap for " << above
            << " s, refreshes 1 s apart, the microinverters 0.5 s slow" << std::endl;
}

// Under a strict cap nothing dtud writes may sum above it: a consumer's
// limit is refused with the reason, and --check-config refuses settings
// that cannot work together.
TEST_F(PlantFaults, UnderAStrictCapNoCommandOrSettingWritesAboveIt) {
  startSimulator();
  startDtud(strictCap + "rated_power_per_port = 375\nrated_power = \"106190000003=600\"\n");
  ASSERT_TRUE(waitUntilWithinCapFor(1.0)) << log();
  const double capped = wallNow();
  for (const std::string& topic : {root + "/116190000001/cmd/limit", root + "/plant/cmd/limit"}) {
    SCOPED_TRACE(topic);
    const std::size_t before = probe.size();
    probe.publish(topic, "100");
    const Json result = resultAfter(topic, before);
    EXPECT_EQ(result["result"], "refused") << result.dump();
    EXPECT_NE(result.value("reason", "").find("cap of 800 W is in force"), std::string::npos)
        << result.dump();
  }
  std::this_thread::sleep_for(2s);  // a refresh and the lag, for a write that came anyway
  for (const auto& write : limitWrites()) {
    EXPECT_FALSE(write.wall >= capped && write.value == 100) << write.serial;
  }
  EXPECT_LE(highestFrom(capped), capBound);

  struct Refused {
    std::string sections;
    std::string words;
  };
  const std::vector<Refused> cases = {
      {"[zero_export]\nenabled = true\nmeter_topic = \"m\"\n",
       "zero export needs every microinverter's rated power"},
      {"[plant]\nmax_power = \"800W\"\n", "a cap in W needs every microinverter's rated power"},
      {"[plant]\nmax_power = \"20%\"\nrated_power_per_port = 375\n[zero_export]\nenabled = "
       "true\nmeter_topic = \"m\"\nminimum_limit = 50\n",
       "50 % is above the cap of 20 %"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sections);
    const std::string file = scratch.write("check.toml", "id = \"site\"\n" + c.sections);
    const auto checked = child::run(DTUD_PATH, {"--check-config", file});
    EXPECT_EQ(checked.status, 2) << checked.err;
    EXPECT_NE(checked.err.find(c.words), std::string::npos) << checked.err;
  }
}

// Zero export acts on each meter reading, on the plant as last refreshed:
// with refreshes a minute apart, a kilowatt of export is cut before any
// refresh, by the decision on that very reading. (The test is the meter;
// the fallback before its first reading leaves the plant free.)
TEST_F(PlantFaults, ZeroExportActsOnEachMeterReadingBetweenRefreshes) {
  startSimulator();
  startDtud(
      "[plant]\nmode = \"strict\"\nrated_power_per_port = 375\nrated_power = "
      "\"106190000003=600\"\n[zero_export]\nenabled = true\nmeter_topic = \"" +
          meterTopic + "\"\ntarget = 0\nhysteresis = 20\nfallback = \"100%\"\n",
      "60");
  const std::string computations = root + "/plant/control/computation";
  Json balanced;
  for (int i = 0; i < 150; ++i) {
    probe.publish(meterTopic, "0");
    std::this_thread::sleep_for(200ms);
    balanced = lastJson(computations);
    if (balanced.is_object() && balanced.value("basis", "") == "meter" &&
        balanced.value("grid_power", 1.0) == 0.0) {
      break;
    }
  }
  ASSERT_EQ(balanced.value("basis", ""), "meter") << log();
  const std::size_t before = probe.size();
  const auto writesBefore = limitWrites().size();
  probe.publish(meterTopic, "-1000");
  Json cut;
  ASSERT_TRUE(probe.waitFor([&](const std::vector<Seen>& seen) {
    for (std::size_t i = before; i < seen.size(); ++i) {
      if (seen[i].topic == computations) {
        const Json computation = Json::parse(seen[i].payload);
        if (computation.value("grid_power", 0.0) == -1000.0) {
          cut = computation;
          return true;
        }
      }
    }
    return false;
  }));
  // Decided on the same refresh as before: the reading, not a refresh, did it.
  EXPECT_EQ(cut["sequence"], balanced["sequence"]);
  EXPECT_NEAR(cut["allowed_total"].get<double>(), balanced["allowed_total"].get<double>() - 1000,
              1.0);
  EXPECT_TRUE(waitForRecord([&] { return limitWrites().size() >= writesBefore + 3; }))
      << "the cut was not written\n"
      << log();
  EXPECT_EQ(lastJson(computations)["sequence"], balanced["sequence"]);
}

// In adaptive mode a microinverter that comes back (here: switched on
// again) never takes the plant above its cap: the share it handed to the
// others came back to it only as they let go of it.
TEST_F(PlantFaults, AdaptiveModeNeverPassesItsCapWhenAMicroinverterComesBack) {
  startSimulator();
  startDtud(
      "[plant]\nmax_power = \"800W\"\nmode = \"adaptive\"\nresponse_time = 2\n"
      "rated_power_per_port = 375\nrated_power = \"106190000003=600\"\n");
  ASSERT_TRUE(waitUntilWithinCapFor(2.0)) << log();
  const auto switched = [&](int value, double from) {
    return waitForRecord([&] {
      const auto writes = record("write");
      return std::any_of(writes.begin(), writes.end(), [&](const Json& w) {
        return w["register"] == "onOff" && w["value"] == value &&
               w["wall"].get<double>() >= from - 0.5;
      });
    });
  };
  const double off = wallNow();
  probe.publish(root + "/116190000001/cmd/power", "OFF");
  ASSERT_TRUE(switched(0, off)) << log();
  // Off, and the others take its share, but for the room it keeps to come
  // back (6 % of its rating): the plant is back near the cap without it.
  ASSERT_TRUE(waitForRecord([&] {
    const auto all = record("sample");
    return !all.empty() && all.back()["power"][0].get<double>() < 1.0 &&
           all.back()["plant"].get<double>() > 0.85 * cap;
  })) << "at "
      << samples().back().plant << " W\n"
      << log();
  ASSERT_TRUE(waitUntilWithinCapFor(2.0)) << log();
  const double on = wallNow();
  probe.publish(root + "/116190000001/cmd/power", "ON");
  ASSERT_TRUE(switched(1, on)) << log();
  std::this_thread::sleep_for(5s);  // its return, the others' cut and its rise, with their lags
  std::cout << "[ figures ] adaptive, a microinverter switched on again: at most "
            << highestFrom(on) << " W under a cap of " << cap << " W" << std::endl;
  EXPECT_LE(highestFrom(on), capBound) << log();
  const auto all = samples();
  EXPECT_GT(all.back().plant, 0.9 * cap);
}

// A silent meter and one that sends garbage are told once per outage, and
// shown as a problem until it is heard again.
TEST_F(PlantFaults, MeterTroubleIsToldOncePerOutageAndShown) {
  startSimulator();
  startDtud(
      "[plant]\nrated_power_per_port = 375\nrated_power = \"106190000003=600\"\n"
      "[zero_export]\nenabled = true\nmeter_topic = \"" +
      meterTopic + "\"\nmeter_timeout = 2\n");
  const auto speak = [&](const std::string& payload, int times) {
    for (int i = 0; i < times; ++i) {
      probe.publish(meterTopic, payload);
      std::this_thread::sleep_for(200ms);
    }
  };
  for (int i = 0; i < 150; ++i) {
    speak("0", 1);
    if (lastJson(root + "/plant/control/computation").value("basis", "") == "meter") {
      break;
    }
  }
  ASSERT_EQ(lastJson(root + "/plant/control/computation").value("basis", ""), "meter") << log();
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(outage);
    // Silent beyond its time-out.
    ASSERT_TRUE(waitForProblem("meter", "", 10s)) << log();
    EXPECT_TRUE(waitForRecord(
        [&] {
          return logCount("the grid meter has sent no reading for") ==
                 static_cast<std::size_t>(outage);
        },
        10s))
        << log();
    speak("0", 3);
    EXPECT_TRUE(probe.waitFor(
        [&](const std::vector<Seen>& seen) { return problemsIn(seen).empty(); }, 10s));
    EXPECT_TRUE(waitForRecord(
        [&] {
          return logCount("the grid meter is heard again") == static_cast<std::size_t>(outage);
        },
        10s))
        << log();
  }
  // Garbage, while the last reading is still young: a problem at once.
  speak("n/a", 1);
  ASSERT_TRUE(waitForProblem("meter", "", 10s));
  EXPECT_NE(problems()[0]["text"].get<std::string>().find("hold no reading"), std::string::npos)
      << problems().dump();
}

// Home Assistant reaches plant control through the entities dtud announces:
// each command goes to the topic and with the template its config names.
TEST_F(PlantFaults, HomeAssistantReachesPlantControlThroughItsEntities) {
  startSimulator();
  startDtud(
      "[plant]\nrated_power_per_port = 375\nrated_power = \"106190000003=600\"\n"
      "[zero_export]\nmeter_topic = \"" +
          meterTopic + "\"\nmeter_timeout = 2\n",
      "1", "true");
  const auto config = [&](const std::string& component, const std::string& object) {
    const std::string topic = "homeassistant/" + component + "/dtud_site/" + object + "/config";
    EXPECT_TRUE(probe.waitForCount(topic, 1)) << topic;
    return lastJson(topic);
  };
  const auto send = [&](const Json& entity, const std::string& value) {
    std::string payload = value;
    if (entity.contains("command_template")) {
      payload = entity["command_template"].get<std::string>();
      payload.replace(payload.find("{{ value }}"), 11, value);
    }
    probe.publish(entity["command_topic"].get<std::string>(), payload);
  };
  const auto stateOf = [](const Json& entity) { return entity["state_topic"].get<std::string>(); };
  const auto commandOf = [](const Json& entity) {
    return entity["command_topic"].get<std::string>();
  };
  const Json capNumber = config("number", "plant_max_power");
  const Json zeroSwitch = config("switch", "plant_zero_export");
  const Json plantSwitch = config("switch", "plant_on_off");
  const Json limitNumber = config("number", "plant_limit");
  const Json problem = config("binary_sensor", "plant_control_problem");
  EXPECT_EQ(capNumber["max"], 3600.0);

  send(capNumber, "800");
  EXPECT_TRUE(probe.waitForValue(stateOf(capNumber), "800"));
  EXPECT_EQ(probe.last(root + "/plant/control/target"), "800 W");
  // Under the cap the plant's own limit is refused, with the reason on its result.
  std::size_t before = probe.size();
  send(limitNumber, "100");
  EXPECT_EQ(resultAfter(commandOf(limitNumber), before)["result"], "refused");

  send(zeroSwitch, zeroSwitch["payload_on"].get<std::string>());
  EXPECT_TRUE(probe.waitForValue(stateOf(zeroSwitch), zeroSwitch["state_on"].get<std::string>()));
  // Without a meter reading, zero export is a problem soon; the binary
  // sensor's state topic says so.
  EXPECT_TRUE(waitForProblem("meter", "", 20s));
  EXPECT_EQ(lastJson(stateOf(problem))["problem"], true);
  send(zeroSwitch, zeroSwitch["payload_off"].get<std::string>());
  EXPECT_TRUE(probe.waitForValue(stateOf(zeroSwitch), zeroSwitch["state_off"].get<std::string>()));

  send(plantSwitch, plantSwitch["payload_off"].get<std::string>());
  EXPECT_TRUE(
      probe.waitForValue(stateOf(plantSwitch), plantSwitch["state_off"].get<std::string>()));
  send(capNumber, "3600");
  EXPECT_TRUE(probe.waitForValue(stateOf(capNumber), "3600"));
  before = probe.size();
  probe.publish(root + "/plant/cmd/max_power", "none");
  EXPECT_TRUE(probe.waitForValue(stateOf(capNumber), "None"));
  send(limitNumber, "40");
  EXPECT_EQ(resultAfter(commandOf(limitNumber), before)["result"], "ok");
  EXPECT_TRUE(probe.waitForValue(stateOf(limitNumber), "40"));
}

}  // namespace

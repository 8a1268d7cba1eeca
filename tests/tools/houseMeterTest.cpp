// dtu-sim's house and grid meter through a real mosquitto broker started by
// the test: the meter's readings follow the plant and the house's load.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "mqttBroker.h"
#include "toolPaths.h"

namespace {

using namespace std::chrono_literals;

const std::string topic = "house/grid/power";

// dtu-sim with its meter on the broker, and a subscriber to the meter.
class HouseMeterTest : public testing::Test {
 protected:
  void start(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--meter-broker", broker.address(), "--meter-topic", topic});
    simulator = std::make_unique<child::Background>(toolPath::dtuSim, arguments);
    const auto line = simulator->readLine(10s);
    ASSERT_TRUE(line) << "dtu-sim printed no device";
    devicePath = *line;
    subscriber = std::make_unique<child::Background>(
        toolPath::mosquittoSub,
        std::vector<std::string>{"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t",
                                 topic});
  }

  // The next reading published from now on.
  std::optional<std::string> nextMessage() {
    // Readings that came while the test did something else are old.
    while (subscriber->readLine(0ms)) {
    }
    return subscriber->readLine(10s);
  }

  std::optional<double> nextReading() {
    const auto message = nextMessage();
    if (!message) {
      return std::nullopt;
    }
    return std::stod(*message);
  }

  // What the plant delivers, as dtuctl reads it.
  double production() {
    const auto result = child::run(toolPath::dtuctl, {"--device", devicePath, "--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    double total = 0.0;
    if (result.status == 0) {
      const auto plant = nlohmann::json::parse(result.out);
      for (const auto& microinverter : plant["microinverters"]) {
        for (const auto& port : microinverter["ports"]) {
          total += port["pvPower"].get<double>();
        }
      }
    }
    return total;
  }

  MqttBroker broker;
  std::unique_ptr<child::Background> simulator;
  std::unique_ptr<child::Background> subscriber;
  std::string devicePath;
};

TEST_F(HouseMeterTest, ALimitWrittenLowersProductionAndRaisesImportByAsMuch) {
  const double load = 2500.0;
  start({"--time", "12:00", "--seed", "3", "--house-load", "2500"});

  // Readings as the plant stands: house load less the plant's production,
  // give or take what the clouds moved between two reads.
  auto measure = [&](double& produced, double& grid) {
    const double before = production();
    const auto reading = nextReading();
    const double after = production();
    ASSERT_TRUE(reading) << "no reading from the meter";
    produced = (before + after) / 2.0;
    grid = *reading;
    EXPECT_NEAR(grid, load - produced, std::abs(after - before) / 2.0 + 20.0)
        << "before " << before << " W, after " << after << " W";
  };
  double producedFree = 0.0;
  double gridFree = 0.0;
  measure(producedFree, gridFree);
  ASSERT_GT(producedFree, 2000.0);  // noon, 3600 W rated
  EXPECT_LT(gridFree, 0.0);         // exporting

  const auto limit = child::run(toolPath::dtuctl, {"--device", devicePath, "limit", "10"});
  ASSERT_EQ(limit.status, 0) << limit.err;
  // The plant takes the limit at its next update; a reading after that
  // shows import (10 % of 3600 W is at most 360 W).
  bool limited = false;
  for (int reading = 0; reading < 20 && !limited; ++reading) {
    const auto grid = nextReading();
    ASSERT_TRUE(grid);
    limited = *grid >= load - 360.0 - 1.0;
  }
  ASSERT_TRUE(limited);

  double producedLimited = 0.0;
  double gridLimited = 0.0;
  measure(producedLimited, gridLimited);
  EXPECT_LE(producedLimited, 360.0 + 0.5);
  const double productionDrop = producedFree - producedLimited;
  EXPECT_NEAR(gridLimited - gridFree, productionDrop, 50.0)
      << "production fell by " << productionDrop << " W";
}

TEST_F(HouseMeterTest, StepsOfTheLoadShowOnASpedUpClockAsJson) {
  // At night the plant delivers next to nothing, so the meter shows the
  // house: 500 W and 1500 W for a simulated minute each, a wall-clock
  // second at 60 times the speed, read four times a second.
  start({"--time", "02:00", "--speed", "60", "--house-load", "steps:60:500,1500", "--meter-field",
         "grid.power", "--meter-interval", "0.25"});
  const double nightProduction = production();
  ASSERT_LT(nightProduction, 50.0);
  std::vector<double> readings;
  for (int i = 0; i < 24; ++i) {
    const auto message = subscriber->readLine(10s);
    ASSERT_TRUE(message);
    const auto document = nlohmann::json::parse(*message);
    ASSERT_TRUE(document["grid"]["power"].is_number()) << *message;
    readings.push_back(document["grid"]["power"].get<double>());
  }
  int low = 0;
  int high = 0;
  for (double reading : readings) {
    SCOPED_TRACE(reading);
    const bool isLow = std::abs(reading - (500.0 - nightProduction)) < 30.0;
    const bool isHigh = std::abs(reading - (1500.0 - nightProduction)) < 30.0;
    EXPECT_TRUE(isLow || isHigh);
    low += isLow ? 1 : 0;
    high += isHigh ? 1 : 0;
  }
  // Six wall-clock seconds hold both loads, each more than once.
  EXPECT_GE(low, 4);
  EXPECT_GE(high, 4);
}

// A folder of the test's own under TMPDIR, removed at the end.
class RecordFolder {
 public:
  RecordFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dtu-sim-record-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
  }
  ~RecordFolder() {
    std::remove((path + "/plant.jsonl").c_str());
    std::remove(path.c_str());
  }
  RecordFolder(const RecordFolder&) = delete;
  RecordFolder& operator=(const RecordFolder&) = delete;

  std::string file() const { return path + "/plant.jsonl"; }

 private:
  std::string path;
};

// The record's documents of one kind ("sample", "write"), whole lines only.
std::vector<nlohmann::json> recorded(const std::string& file, const std::string& kind) {
  std::vector<nlohmann::json> found;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto document = nlohmann::json::parse(line, nullptr, false);
    if (!document.is_discarded() && document.contains(kind)) {
      found.push_back(document[kind]);
    }
  }
  return found;
}

TEST_F(HouseMeterTest, TheRecordHoldsThePlantTheHouseAndEveryStatusWrite) {
  RecordFolder folder;
  start({"--time", "12:00", "--seed", "3", "--house-load", "2500", "--record", folder.file()});
  ASSERT_TRUE(nextReading());
  const auto limit = child::run(
      toolPath::dtuctl, {"--device", devicePath, "limit", "30", "--serial", "116190000002"});
  ASSERT_EQ(limit.status, 0) << limit.err;
  const auto off =
      child::run(toolPath::dtuctl, {"--device", devicePath, "off", "--serial", "106190000003"});
  ASSERT_EQ(off.status, 0) << off.err;

  // Both writes are in the record within a few rounds; then a few more
  // rounds show what the plant did with them.
  std::vector<nlohmann::json> writes;
  for (int round = 0; round < 100 && writes.size() < 2; ++round) {
    std::this_thread::sleep_for(100ms);
    writes = recorded(folder.file(), "write");
  }
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["serial"], "116190000002");
  EXPECT_EQ(writes[0]["port"], 1);
  EXPECT_EQ(writes[0]["register"], "limitActivePower");
  EXPECT_EQ(writes[0]["value"], 30);
  EXPECT_EQ(writes[1]["serial"], "106190000003");
  EXPECT_EQ(writes[1]["register"], "onOff");
  EXPECT_EQ(writes[1]["value"], 0);
  const double writtenAt = writes[1]["wall"].get<double>();
  // The wall clock, so that the record lines up with a broker's times.
  EXPECT_NEAR(writtenAt, static_cast<double>(std::time(nullptr)), 60.0);
  std::vector<nlohmann::json> samples;
  for (int round = 0; round < 100; ++round) {
    samples = recorded(folder.file(), "sample");
    if (!samples.empty() && samples.back()["wall"].get<double>() > writtenAt + 1.0) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(samples.size(), 4u);

  int readings = 0;
  int obeyed = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& sample = samples[i];
    SCOPED_TRACE(sample.dump());
    double sum = 0.0;
    for (const auto& power : sample["power"]) {
      sum += power.get<double>();
    }
    ASSERT_EQ(sample["power"].size(), 3u);
    EXPECT_NEAR(sample["plant"].get<double>(), sum, 0.2);
    EXPECT_EQ(sample["load"], 2500.0);
    EXPECT_NEAR(sample["grid"].get<double>(), 2500.0 - sum, 0.2);
    if (sample.contains("reading")) {
      ++readings;
      EXPECT_EQ(sample["reading"], sample["grid"]);
    }
    if (i > 0) {
      EXPECT_GT(sample["time"].get<double>(), samples[i - 1]["time"].get<double>());
    }
    // From the round after the writes on, the plant obeys them.
    if (sample["wall"].get<double>() > writtenAt + 0.3) {
      ++obeyed;
      EXPECT_LE(sample["power"][1].get<double>(), 0.30 * 1500.0 + 0.5);
      EXPECT_EQ(sample["power"][2], 0.0);
    }
  }
  EXPECT_GT(obeyed, 0);
  // The meter publishes every second; the record says in which rounds.
  EXPECT_GT(readings, 0);
  EXPECT_LT(readings, static_cast<int>(samples.size()));
}

TEST_F(HouseMeterTest, AnOutageSilencesTheMeterForItsLengthAndThenItPublishesAgain) {
  RecordFolder folder;
  start({"--time", "12:00", "--meter-interval", "0.25", "--meter-outage", "2:3", "--record",
         folder.file()});
  std::vector<nlohmann::json> published;
  for (int round = 0; round < 150; ++round) {
    published.clear();
    for (const auto& sample : recorded(folder.file(), "sample")) {
      if (sample.contains("reading")) {
        published.push_back(sample);
      }
    }
    if (!published.empty() &&
        published.back()["wall"].get<double>() - published.front()["wall"].get<double>() > 6.0) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(published.size(), 2u);
  double longestGap = 0.0;
  for (std::size_t i = 1; i < published.size(); ++i) {
    longestGap = std::max(
        longestGap, published[i]["wall"].get<double>() - published[i - 1]["wall"].get<double>());
  }
  EXPECT_GE(longestGap, 3.0 - 0.3);
  EXPECT_TRUE(nextMessage()) << "no reading on the broker after the outage";
}

TEST(HouseMeterBrokerTest, AMeterStartedBeforeItsBrokerPublishesOnceTheBrokerIsThere) {
  const int port = MqttBroker::freePort();
  child::Background simulator(
      toolPath::dtuSim, {"--time", "12:00", "--meter-broker", "127.0.0.1:" + std::to_string(port),
                         "--meter-topic", topic});
  ASSERT_TRUE(simulator.readLine(10s));
  // The simulator has tried and failed at least once before the broker comes.
  std::this_thread::sleep_for(1500ms);
  MqttBroker broker(port);
  child::Background subscriber(toolPath::mosquittoSub,
                               {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic});
  const auto message = subscriber.readLine(15s);
  ASSERT_TRUE(message) << "no reading after the broker came";
  EXPECT_LT(std::stod(*message), 0.0) << *message;  // noon, 300 W house: export
}

TEST(HouseMeterOptionsTest, BadMeterSettingsAreRefusedWithStatusTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{"--house-load", "300"}, "--meter-broker"},
      {{"--meter-broker", "localhost"}, "HOST:PORT"},
      {{"--meter-broker", "127.0.0.1:70000"}, "HOST:PORT"},
      {{"--meter-broker", "127.0.0.1:1883", "--meter-topic", "a/#"}, "--meter-topic"},
      {{"--meter-broker", "127.0.0.1:1883", "--meter-field", "a..b"}, "--meter-field"},
      {{"--meter-broker", "127.0.0.1:1883", "--meter-field", "a\"b"}, "--meter-field"},
      {{"--meter-broker", "127.0.0.1:1883", "--meter-interval", "0"}, "--meter-interval"},
      {{"--meter-broker", "127.0.0.1:1883", "--house-load", "steps:x"}, "--house-load"},
      {{"--meter-outage", "2:3"}, "--meter-broker"},
      {{"--meter-broker", "127.0.0.1:1883", "--meter-outage", "3"}, "--meter-outage"},
      {{"--meter-broker", "127.0.0.1:1883", "--meter-outage", "a:3"}, "--meter-outage"},
      {{"--clouds", "stormy"}, "--clouds"},
      {{"--meter-broker", "127.0.0.1:1883", "--house-noise", "-5"}, "--house-noise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto result = child::run(toolPath::dtuSim, c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    const auto errors = child::lines(result.err);
    ASSERT_EQ(errors.size(), 1u) << result.err;
    EXPECT_NE(errors[0].find(c.words), std::string::npos) << errors[0];
  }
  // A record that cannot be written is a reason not to serve at all.
  const auto unwritable = child::run(toolPath::dtuSim, {"--record", "/nonexistent/plant.jsonl"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.out, "");
  const auto errors = child::lines(unwritable.err);
  ASSERT_EQ(errors.size(), 1u) << unwritable.err;
  EXPECT_NE(errors[0].find("/nonexistent/plant.jsonl"), std::string::npos) << errors[0];
}

}  // namespace

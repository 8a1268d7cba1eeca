#include "dtudFixture.h"

#include <algorithm>
#include <iostream>
#include <thread>

#include "simulator/dataBlock.h"
#include "simulator/statusBlock.h"

namespace plant {

void build(sim::SimulatedDtu& dtu) {
  // HM scale: 8.12 A; 30.1 V x 8.12 A = 244.4 W agrees with it.
  dtu.addPort(sim::DataBlock()
                  .serial("116100000001")
                  .portNumber(1)
                  .pvVoltage(30.1)
                  .currentRegister(812)
                  .gridVoltage(230.4)
                  .gridFrequency(50.01)
                  .pvPower(244.4)
                  .todayProduction(1200)
                  .totalProductionWords(3, 4567)
                  .temperature(41.2)
                  .operatingStatus(3)
                  .alarmCode(0)
                  .alarmCount(2)
                  .linkStatus(1));
  dtu.addPort(sim::DataBlock()
                  .serial("116100000001")
                  .portNumber(2)
                  .pvVoltage(31.5)
                  .currentRegister(790)
                  .gridVoltage(230.4)
                  .gridFrequency(50.01)
                  .pvPower(248.9)
                  .todayProduction(1250)
                  .totalProductionWords(3, 5000)
                  .temperature(41.2)
                  .operatingStatus(3)
                  .alarmCode(0)
                  .alarmCount(2)
                  .linkStatus(1),
              sim::StatusBlock().onOff(1).powerLimit(100));
  dtu.addPort(miBlock(3456), sim::StatusBlock().onOff(0).powerLimit(70));
}

sim::DataBlock miBlock(std::uint16_t totalLow) {
  // MI scale: 6.3 A; 28.0 V x 6.3 A = 176.4 W, below the 180 W served,
  // which the HM scale (0.63 A) could never reach.
  return sim::DataBlock()
      .serial("116200000002")
      .portNumber(1)
      .pvVoltage(28.0)
      .currentRegister(63)
      .gridVoltage(229.8)
      .gridFrequency(49.98)
      .pvPower(180.0)
      .todayProduction(800)
      .totalProductionWords(12, totalLow)
      .temperature(-3.5)
      .operatingStatus(5)
      .alarmCode(4)
      .alarmCount(1)
      .linkStatus(0);
}

// Keys lack the prefix that topic() adds. Values are compared as text, so decimals count: register
// 790 at HM scale is "7.90", while 63 at MI scale is "6.3". Sums run from port to microinverter to
// plant: 1200 + 1250 = 2450 for today's production, and 2450 + 800 = 3250 for the plant.
std::map<std::string, std::string> expectedState() {
  return {
      {"link", "up"},
      {"plant/power", "673.3"},
      {"plant/today_production", "3250"},
      {"plant/total_production", "193023"},  // 34567 + 35000 + 123456

      {"116100000001/available", "online"},
      {"116100000001/power", "493.3"},
      {"116100000001/today_production", "2450"},
      {"116100000001/total_production", "69567"},
      {"116100000001/grid_voltage", "230.4"},
      {"116100000001/grid_frequency", "50.01"},
      {"116100000001/temperature", "41.2"},
      {"116100000001/operating_status", "3"},
      {"116100000001/alarm_code", "0"},
      {"116100000001/alarm_count", "2"},
      {"116100000001/link_status", "1"},
      {"116100000001/data_age", "0"},
      {"116100000001/on_off", "ON"},
      {"116100000001/limit", "100"},
      {"116100000001/1/pv_voltage", "30.1"},
      {"116100000001/1/pv_current", "8.12"},
      {"116100000001/1/pv_power", "244.4"},
      {"116100000001/1/today_production", "1200"},
      {"116100000001/1/total_production", "34567"},
      {"116100000001/2/pv_voltage", "31.5"},
      {"116100000001/2/pv_current", "7.90"},
      {"116100000001/2/pv_power", "248.9"},
      {"116100000001/2/today_production", "1250"},
      {"116100000001/2/total_production", "35000"},

      {"116200000002/available", "online"},
      {"116200000002/power", "180.0"},
      {"116200000002/today_production", "800"},
      {"116200000002/total_production", "123456"},
      {"116200000002/grid_voltage", "229.8"},
      {"116200000002/grid_frequency", "49.98"},
      {"116200000002/temperature", "-3.5"},
      {"116200000002/operating_status", "5"},
      {"116200000002/alarm_code", "4"},
      {"116200000002/alarm_count", "1"},
      {"116200000002/link_status", "0"},
      {"116200000002/data_age", "0"},
      {"116200000002/on_off", "OFF"},
      {"116200000002/limit", "70"},
      {"116200000002/1/pv_voltage", "28.0"},
      {"116200000002/1/pv_current", "6.3"},
      {"116200000002/1/pv_power", "180.0"},
      {"116200000002/1/today_production", "800"},
      {"116200000002/1/total_production", "123456"},
  };
}

}  // namespace plant

// The probe connects before a test can start dtud, so it is already there for the first messages.
DtudTest::DtudTest() {
  plant::build(dtu);
  probe = std::make_unique<MqttProbe>(broker.port());
}

// Runs before the members are destroyed, so the broker and the simulated device still exist while
// dtud shuts down. A test that never started dtud skips this, and the log is printed only when the
// test failed.
DtudTest::~DtudTest() {
  if (dtud) {
    dtud->signal(SIGTERM);
    const child::Outcome outcome = dtud->wait(std::chrono::seconds(20));
    if (HasFailure()) {
      std::cerr << "dtud's log:\n" << outcome.err;
    }
  }
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<std::string> quickDtudArguments(const std::string& device, int mqttPort) {
  return {"--id", "test", "--device", device, "--mqtt-port", std::to_string(mqttPort), "--interval",
          "0.2", "--timeout", "0.05", "--byte-timeout", "0.05", "--mqtt-reconnect-max", "1",
          // The tests follow single values on their own topics.
          "--mqtt-value-topics"};
}

void DtudTest::startDtud(const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = quickDtudArguments(dtu.devicePath(), broker.port());
  // An interval or a time-out among `extra` replaces the usual one.
  for (const char* option : {"--interval", "--timeout"}) {
    if (std::find(extra.begin(), extra.end(), option) != extra.end()) {
      const auto usual = std::find(arguments.begin(), arguments.end(), option);
      arguments.erase(usual, usual + 2);
    }
  }
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  dtud = std::make_unique<child::Background>(DTUD_PATH, arguments);
}

// A failed ASSERT leaves only this function, not the test that called it. A test that must stop
// there has to check for the failure itself.
void DtudTest::waitUntilServed() {
  ASSERT_TRUE(probe->waitForValue(topic("116100000001/available"), "online"));
  ASSERT_TRUE(probe->waitForValue(topic("116200000002/available"), "online"));
}

// A test can pass the index it had reached before sending a command, so that results of earlier
// commands on the same topic are left out. Matches keep the order in which the probe lists them.
std::vector<Seen> DtudTest::resultsOn(const std::string& commandTopic, std::size_t from) const {
  std::vector<Seen> results;
  for (const auto& seen : probe->all()) {
    if (seen.index >= from && seen.topic == commandTopic + "/result") {
      results.push_back(seen);
    }
  }
  return results;
}

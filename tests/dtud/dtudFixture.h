// dtud as a user runs it: a child process on a simulated DTU (a pseudo-
// terminal served by this test) and a private mosquitto broker, watched
// through an MQTT probe.
#ifndef HOYMILES_TESTS_DTUD_DTUD_FIXTURE_H
#define HOYMILES_TESTS_DTUD_DTUD_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "childProcess.h"
#include "mqttProbe.h"
#include "simulator/dataBlock.h"
#include "simulator/simulatedDtu.h"

namespace plant {

// Two microinverters: an HM with two ports and an MI-scaled one-port one,
// each value chosen so that no two are alike.
constexpr long long hm = 116100000001;
constexpr long long mi = 116200000002;
constexpr std::uint16_t writeFunction = 0x06;
// The status block of the first port stands for its microinverter.
constexpr std::uint16_t hmOnOffRegister = 0xD006;
constexpr std::uint16_t hmLimitRegister = 0xD007;

void build(sim::SimulatedDtu& dtu);
// The MI's one data block (port index 2), with its lifetime total's low word
// (123456 Wh at 3456).
sim::DataBlock miBlock(std::uint16_t totalLow);

// Every state topic (below <base>/<id>/) and the payload the plant of
// build() must give, worked out by hand from the registers.
std::map<std::string, std::string> expectedState();

}  // namespace plant

// Waits until `done` holds, looking every 50 ms; false when it did not
// within `patience`.
bool eventually(const std::function<bool()>& done,
                std::chrono::seconds patience = std::chrono::seconds(30));

// The arguments of a test's dtud: quick refreshes and time-outs, quick
// reconnects, on `device` and the broker at `mqttPort`.
std::vector<std::string> quickDtudArguments(const std::string& device, int mqttPort);

class DtudTest : public testing::Test {
 protected:
  DtudTest();
  ~DtudTest() override;

  // Starts dtud with the usual test settings plus `extra` options.
  void startDtud(const std::vector<std::string>& extra = {});
  // Waits until every microinverter is published as available.
  void waitUntilServed();
  std::string topic(const std::string& below) const { return "dtu/test/" + below; }
  // Results on a command's result topic, from position `from` of the probe on.
  std::vector<Seen> resultsOn(const std::string& commandTopic, std::size_t from = 0) const;

  Broker broker;
  sim::SimulatedDtu dtu;
  std::unique_ptr<MqttProbe> probe;
  std::unique_ptr<child::Background> dtud;
};

#endif

// A whole plant on the simulated DTU: discovery, refresh, listing, a status write.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "plantFixture.h"

namespace {

// Two 4-port HM microinverters and one 2-port MI. The HM ports report 32.0 V, 8.50 A and
// 272.0 W; the MI ports 30.0 V, 1.5 A and 45.5 W.
void addPlant(sim::SimulatedDtu& simulated) {
  auto common = [](std::uint16_t middle, std::uint16_t port) {
    return plant::portOf(middle)
        .portNumber(port)
        .gridVoltage(230.5)
        .gridFrequency(50.01)
        .todayProduction(120)
        .totalProductionWords(3, 4567)
        .temperature(34.5)
        .operatingStatus(3)
        .linkStatus(1);
  };
  for (std::uint16_t middle : {0x0001, 0x0002}) {
    for (std::uint16_t port = 1; port <= 4; ++port) {
      simulated.addPort(common(middle, port).pvVoltage(32.0).currentRegister(850).pvPower(272.0));
    }
  }
  for (std::uint16_t port = 1; port <= 2; ++port) {
    simulated.addPort(common(0x0003, port).pvVoltage(30.0).currentRegister(15).pvPower(45.5));
  }
}

std::string hmLine(int port, int limit) {
  return "    | portNumber: " + std::to_string(port) +
         " | pvVoltage: 32.0V | pvCurrentHM: 8.50A | gridVoltage: 230.5V | gridFrequency: 50.01Hz"
         " | pvPower: 272.0W | todayProduction: 120Wh | totalProduction: 34567Wh"
         " | temperature: 34.5C | operatingStatus: 3 | alarmCode: 0 | alarmCount: 0"
         " | linkStatus: 1 | onOff: 1 | limitActivePower: " +
         std::to_string(limit) + "% |\n";
}

// The MI ports list the names that the HM ports filled in, then their own current reading.
std::string miLine(int port) {
  return "    | portNumber: " + std::to_string(port) +
         " | pvVoltage: 30.0V | gridVoltage: 230.5V | gridFrequency: 50.01Hz"
         " | pvPower: 45.5W | todayProduction: 120Wh | totalProduction: 34567Wh"
         " | temperature: 34.5C | operatingStatus: 3 | alarmCode: 0 | alarmCount: 0"
         " | linkStatus: 1 | pvCurrentMI: 1.5A | onOff: 1 | limitActivePower: 100% |\n";
}

std::string header(const char* serial, int ports) {
  return std::string("  Microinverter: ") + serial + "\n  Microinverter Data Age: 0\n" +
         "  TodayProduction: " + std::to_string(120 * ports) + "Wh\n" +
         "  TotalProduction: " + std::to_string(34567 * ports) + "Wh\n";
}

}  // namespace

TEST(EndToEnd, DiscoversRefreshesListsAndLimitsAPlant) {
  sim::SimulatedDtu simulated;
  addPlant(simulated);
  std::unique_ptr<Dtu> dtu;
  plant::stdoutOf([&] { dtu = std::make_unique<Dtu>(simulated.devicePath().c_str()); });
  ASSERT_EQ(dtu->getMicroinverters().size(), 3U);

  std::vector<std::string> names;
  std::vector<long long> all;
  auto refreshAndList = [&] {
    plant::stdoutOf([&] { dtu->updateMicroinverters(names, true, all); });
    return plant::stdoutOf([&] { dtu->printMicroinverters(names, true, all, false, true, true); });
  };

  std::string expected = header("116100016789", 4);
  for (int port = 1; port <= 4; ++port) expected += hmLine(port, 100);
  expected += "\n" + header("116100026789", 4);
  for (int port = 1; port <= 4; ++port) expected += hmLine(port, 100);
  expected += "\n" + header("116100036789", 2) + miLine(1) + miLine(2) + "\n";
  EXPECT_EQ(refreshAndList(), expected);

  std::vector<long long> second = {116100026789LL};
  simulated.clearRequests();
  plant::stdoutOf(
      [&] { EXPECT_TRUE(dtu->setStatusMicroinverters(50, "limitActivePower", second)); });
  // Its first port is block 4 of the DTU; the limit is word 1 of the status block.
  EXPECT_EQ(simulated.requests(), std::vector<sim::Request>{plant::write(0xD006 + 24 + 1, 50)});
  EXPECT_EQ(simulated.statusBlock(4).word(sim::statusWord::powerLimit), 50);

  const std::string after = refreshAndList();
  EXPECT_NE(after.find(header("116100026789", 4) + hmLine(1, 50) + hmLine(2, 100)),
            std::string::npos)
      << after;
}

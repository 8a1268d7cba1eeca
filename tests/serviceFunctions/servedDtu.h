// A plant on a simulated DTU in this process, with the Dtu that reads it
// and the builder that makes the service's snapshots of it: the input of
// every output the service renders.
#ifndef HOYMILES_TESTS_SERVICE_FUNCTIONS_SERVED_DTU_H
#define HOYMILES_TESTS_SERVICE_FUNCTIONS_SERVED_DTU_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hoymiles/dtu.h"
#include "service/snapshotBuilder.h"
#include "simulator/simulatedDtu.h"

// 116100000011 with two ports and a name, 106100000022 with one.
class ServedDtu : public testing::Test {
 protected:
  // Numbers here, as the lookups take them; the simulated blocks take the same serials as text.
  static constexpr long long first = 116100000011;
  static constexpr long long second = 106100000022;

  void SetUp() override {
    // Blocks are numbered in the order they are added: 0 and 1 belong to the first microinverter,
    // 2 to the second, and tests replace them by these numbers. The two words of the total count
    // as 3 * 10000 + 4567 = 34567.
    simulated.addPort(sim::DataBlock()
                          .serial(std::to_string(first))
                          .portNumber(1)
                          .pvVoltage(30.1)
                          .pvPower(45.2)
                          .todayProduction(120)
                          .totalProductionWords(3, 4567),
                      sim::StatusBlock().onOff(1).powerLimit(70));
    // The same serial number with another port number makes this a second port, not another
    // microinverter.
    simulated.addPort(sim::DataBlock()
                          .serial(std::to_string(first))
                          .portNumber(2)
                          .pvPower(12.1)
                          .todayProduction(80)
                          .totalProductionWords(0, 1000),
                      sim::StatusBlock().onOff(1).powerLimit(70));
    simulated.addPort(sim::DataBlock()
                          .serial(std::to_string(second))
                          .portNumber(1)
                          .pvPower(40.0)
                          .todayProduction(50)
                          .totalProductionWords(0, 2000),
                      sim::StatusBlock().onOff(1).powerLimit(70));
    DtuSettings settings;
    settings.trace = false;
    dtu = std::make_unique<Dtu>(simulated.devicePath().c_str(), settings);
    // A fatal failure in SetUp keeps the test body from running, so no test meets a missing
    // builder.
    ASSERT_EQ(dtu->getMicroinverters().size(), 2u);
    // The quotes make every output that shows the name escape it.
    names.set(first, "Garage \"roof\"");
    ratedPowers.setPerPort(400);
    // Made last, when names and rated powers are filled in.
    builder = std::make_unique<SnapshotBuilder>(simulated.devicePath(), ratedPowers, names);
  }

  // Reads the plant, then builds a snapshot stamped with the given time. One builder serves all
  // calls of a test, so a later snapshot can keep what an earlier one showed, such as the last
  // update.
  std::shared_ptr<PlantSnapshot> refreshed(WallClock::time_point at = WallClock::now()) {
    const RefreshOutcome refresh = dtu->updatePlant();
    return builder->make(dtu.get(), &refresh, at, LineCounters{});
  }

  // Declared before the Dtu, and so destroyed after it: the device the Dtu opened outlives it.
  sim::SimulatedDtu simulated;
  std::unique_ptr<Dtu> dtu;
  PlantNames names;
  plantControl::RatedPowers ratedPowers;
  std::unique_ptr<SnapshotBuilder> builder;
};

#endif

// One microinverter: batched reads, data age, totals, listing and status writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "hoymiles/microinverter.h"
#include "plantFixture.h"

namespace {

using plant::input;
using plant::write;

// A simulated DTU with one microinverter of `ports` ports from block 0, and
// the Microinverter that discovery would have built for it.
class OneMicroinverter {
 public:
  // The simulated ports are set up before the Microinverter is made, because its constructor
  // already talks to the line. Port n is switched on with limit n, so its status can be told from
  // its neighbours' as well.
  explicit OneMicroinverter(int ports) : context(simulated.devicePath()) {
    for (int n = 0; n < ports; ++n) {
      simulated.addPort(blockOf(n),
                        sim::StatusBlock().onOff(1).powerLimit(static_cast<uint16_t>(n)));
    }
    microinverter = std::make_unique<Microinverter>(context.get(), 0x4000, plant::serialOf(0x2345));
    for (int n = 0; n < ports; ++n) {
      // Data blocks lie 25 registers apart: 0x4000, 0x4019, 0x4032 and so on.
      microinverter->ports.emplace_back(0x4000 + 25 * n);
    }
    // Drops the SunSpec read that the constructor sent, so that tests compare only the traffic
    // they cause.
    simulated.clearRequests();
  }

  // Port n's block carries n in its port number and voltage words, so a
  // value in the wrong port shows.
  static sim::DataBlock blockOf(int n) {
    return plant::portOf(0x2345)
        .portNumber(static_cast<uint16_t>(n))
        .pvVoltage(10.0 + n)
        .currentRegister(10)
        .pvPower(1.0)
        .todayProduction(static_cast<uint16_t>(100 + n))
        .totalProductionWords(1, static_cast<uint16_t>(n));
  }

  // Looks among the data values first and then among the status values. The name must exist in one
  // of them, since the second lookup's found flag is not checked, and its value must be an
  // integer, since the integer member is read.
  long long valueOf(int port, const std::string& name) const {
    auto& p = microinverter->ports[static_cast<size_t>(port)];
    auto [parameter, found] = p.getParameterByName(name);
    if (!found) {
      parameter = p.getStatusByName(name).first;
    }
    return parameter->getValue().first.i;
  }
  float voltageOf(int port) const {
    return microinverter->ports[static_cast<size_t>(port)]
        .getParameterByName("pvVoltage")
        .first->getValue()
        .first.f;
  }

  // Declared before context, which is initialised from its device path; members are built in the
  // order of declaration.
  sim::SimulatedDtu simulated;
  plant::Context context;
  std::unique_ptr<Microinverter> microinverter;
  std::vector<std::string> names;
};

}  // namespace

TEST(Microinverter, BuildsItsSunspecBlockFirstAndDerivesItsStatusAddress) {
  sim::SimulatedDtu simulated;
  plant::Context context(simulated.devicePath());
  // Every 25 data registers correspond to 6 status registers: 0x4032 is block 2, so its status
  // starts at 0xD006 + 2 * 6 = 0xD012. An address just below the first block still gives 0xD006.
  const std::vector<std::pair<int, int>> cases = {
      {0x4000, 0xD006}, {0x4019, 0xD00C}, {0x4032, 0xD012}, {0x4000 - 1, 0xD006}};
  for (const auto& [data, status] : cases) {
    simulated.clearRequests();
    Microinverter microinverter(context.get(), data, 7);
    EXPECT_EQ(microinverter.firstStatusBlockAddress(), status) << data;
    EXPECT_EQ(microinverter.age, 0);
    EXPECT_TRUE(microinverter.ports.empty());
    EXPECT_EQ(simulated.requests(), std::vector<sim::Request>{plant::sunspecRead()});
  }
}

// A Modbus read carries at most 125 registers. Five data blocks of 25 fill that exactly, and
// twenty status blocks of 6 take 120, where one more would need 126.
TEST(Microinverter, ReadsItsPortsInBatchesOfFiveDataAndTwentyStatusBlocks) {
  struct Case {
    int ports;
    std::vector<sim::Request> data;
    std::vector<sim::Request> status;
  };
  // The port counts sit around the batch limits: 6 is one more than a data batch holds, and 21 is
  // one more than both a status batch and four full data batches hold.
  const std::vector<Case> cases = {
      {1, {input(0x4000, 25)}, {input(0xD006, 6)}},
      {4, {input(0x4000, 100)}, {input(0xD006, 24)}},
      {6, {input(0x4000, 125), input(0x4000 + 125, 25)}, {input(0xD006, 36)}},
      {21,
       {input(0x4000, 125), input(0x4000 + 125, 125), input(0x4000 + 250, 125),
        input(0x4000 + 375, 125), input(0x4000 + 500, 25)},
       {input(0xD006, 120), input(0xD006 + 120, 6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ports);
    OneMicroinverter plant(c.ports);
    plant.microinverter->updateParameters(plant.names, false);
    EXPECT_EQ(plant.simulated.requests(), c.data);
    plant.simulated.clearRequests();
    plant.microinverter->updateStatusParameters();
    EXPECT_EQ(plant.simulated.requests(), c.status);
    EXPECT_EQ(plant.microinverter->age, 0);
    for (int n = 0; n < c.ports; ++n) {
      EXPECT_EQ(plant.valueOf(n, "portNumber"), n);
      EXPECT_FLOAT_EQ(plant.voltageOf(n), 10.0F + static_cast<float>(n));
      EXPECT_EQ(plant.valueOf(n, "limitActivePower"), n);
      EXPECT_EQ(plant.valueOf(n, "onOff"), 1);
    }
  }
}

TEST(Microinverter, DataAgeCountsFailedBatchesUntilDataAndStatusAreReadAgain) {
  OneMicroinverter plant(6);
  // The count of 2 covers the next two requests: the first data batch and, since the read stops
  // there, the status read after it.
  plant.simulated.addFault(sim::FaultMatch::anyRequest(), sim::Fault::exception(0x04), 2);

  plant.microinverter->updateParameters(plant.names, false);  // fails at its first batch
  EXPECT_EQ(plant.microinverter->age, 1);
  // The second batch is not sent after the first has failed, and the whole read adds one to the
  // age, not one for each batch.
  EXPECT_EQ(plant.simulated.requests().size(), 1U);
  EXPECT_EQ(plant.valueOf(0, "portNumber"), 0);
  // Nothing was decoded, so the voltage is still its initial 0 and not the 10 V of port 0.
  EXPECT_FLOAT_EQ(plant.voltageOf(0), 0.0F);
  plant.microinverter->updateStatusParameters();  // fails too
  EXPECT_EQ(plant.microinverter->age, 2);
  EXPECT_EQ(plant.valueOf(1, "limitActivePower"), 0);

  // A good status read alone does not make the old data fresh.
  plant.microinverter->updateStatusParameters();
  EXPECT_EQ(plant.microinverter->age, 2);
  EXPECT_EQ(plant.valueOf(1, "limitActivePower"), 1);
  EXPECT_TRUE(plant.microinverter->updateParameters(plant.names, false));
  // Good data does not reset the age by itself. The reset comes with the good status read that
  // follows it, so callers must read data first and status second.
  EXPECT_EQ(plant.microinverter->age, 2);
  EXPECT_TRUE(plant.microinverter->updateStatusParameters());
  EXPECT_EQ(plant.microinverter->age, 0);

  // A second batch that fails: the first batch's ports are decoded, the rest keep their values.
  plant.simulated.clearRequests();
  plant.simulated.setDataBlock(4, OneMicroinverter::blockOf(4).pvVoltage(24.0));
  plant.simulated.setDataBlock(5, OneMicroinverter::blockOf(5).pvVoltage(25.0));
  plant.simulated.addFault(sim::FaultMatch::anyRequest().address(0x4000 + 125),
                           sim::Fault::silence());
  plant.microinverter->updateParameters(plant.names, false);
  EXPECT_EQ(plant.microinverter->age, 1);
  EXPECT_FLOAT_EQ(plant.voltageOf(4), 24.0F);
  // Port 5 starts at 0x4000 + 125, the batch that got no answer, so it keeps 10 + 5 = 15 V from
  // the earlier read while port 4 already shows the new 24 V.
  EXPECT_FLOAT_EQ(plant.voltageOf(5), 15.0F);
  // The silent batch is not tried again: one request for each batch.
  EXPECT_EQ(plant.simulated.requests().size(), 2U);
}

TEST(Microinverter, WithoutPortsItSendsNothingAndWritesNothing) {
  OneMicroinverter plant(0);
  plant.microinverter->updateParameters(plant.names, true);
  plant.microinverter->updateStatusParameters();
  // Having nothing to read is no failure, so the age stays 0.
  EXPECT_EQ(plant.microinverter->age, 0);
  EXPECT_EQ(plant.microinverter->getTodayProduction(), 0);
  EXPECT_EQ(plant.microinverter->getTotalProduction(), 0);
  // Before :: only namespaces and types are looked up, so plant::stdoutOf still finds the
  // namespace although the local variable plant hides its name.
  EXPECT_EQ(plant::stdoutOf([&] { plant.microinverter->printPorts(plant.names, true, false); }),
            "");
  // Nothing written is nothing acknowledged.
  EXPECT_FALSE(plant.microinverter->setStatusWholeMicroinverter(0, "onOff"));
  EXPECT_EQ(errno, EINVAL);
  const std::string errors = plant::stderrOf([&] {
    EXPECT_FALSE(plant.microinverter->setStatus({{0, 0}, {1, 1}}, "onOff"));
  });
  // The text is that of libstdc++'s range check in vector::at. One line for each pair shows that
  // the first bad index does not end the call.
  EXPECT_EQ(errors,
            "vector::_M_range_check: __n (which is 0) >= this->size() (which is 0)\n"
            "vector::_M_range_check: __n (which is 1) >= this->size() (which is 0)\n");
  EXPECT_TRUE(plant.simulated.requests().empty());
}

TEST(Microinverter, SumsTheProductionOfItsPorts) {
  OneMicroinverter plant(2);
  plant.microinverter->updateParameters(plant.names, false);
  plant.simulated.setDataBlock(0, OneMicroinverter::blockOf(0).todayProduction(120));
  plant.simulated.setDataBlock(1, OneMicroinverter::blockOf(1).todayProduction(80));
  // Changing the simulated blocks has no effect yet: the sum uses the decoded 100 and 101, and
  // only the next read brings 120 and 80.
  EXPECT_EQ(plant.microinverter->getTodayProduction(), 100 + 101);  // the last decode, no traffic
  plant.microinverter->updateParameters(plant.names, false);
  EXPECT_EQ(plant.microinverter->getTodayProduction(), 200);
  // The two words of a total count as decimal digits put side by side, so they give 10 and 11, not
  // 65536 and 65537.
  EXPECT_EQ(plant.microinverter->getTotalProduction(), 10 + 11);  // joined words 1,0 and 1,1
}

TEST(Microinverter, PrintsALineForEachPortWithTheListSharedBetweenThem) {
  OneMicroinverter plant(2);
  plant.microinverter->updateParameters(plant.names, false);
  plant.names = {"portNumber"};
  const std::string listing =
      plant::stdoutOf([&] { plant.microinverter->printPorts(plant.names, false, true); });
  // Both limits show 0% although port 1 is simulated with 1, because no status has been read.
  EXPECT_EQ(listing,
            "    | pN: 0 | of: 0 | lAP: 0% |\n"
            "    | pN: 1 | of: 0 | lAP: 0% |\n");
}

TEST(Microinverter, SetStatusWritesEachPairInOrderAndReportsBadIndexes) {
  OneMicroinverter plant(2);
  // The pairs with bad indexes were not written, so the call is not acknowledged.
  std::string errors = plant::stderrOf([&] {
    EXPECT_FALSE(plant.microinverter->setStatus({{1, 0}, {5, 0}, {0, 1}, {-1, 0}}, "onOff"));
  });
  // The pair with index 5 is skipped and the one after it is still written. Port 1 comes first
  // because the order of the pairs counts, not that of the ports.
  EXPECT_EQ(plant.simulated.requests(),
            (std::vector<sim::Request>{write(0xD00C, 0), write(0xD006, 1)}));
  // The index -1 becomes 2^64 - 1 when converted to the vector's unsigned size, so the same range
  // check catches it.
  EXPECT_EQ(errors,
            "vector::_M_range_check: __n (which is 5) >= this->size() (which is 2)\n"
            "vector::_M_range_check: __n (which is 18446744073709551615) >= this->size() "
            "(which is 2)\n");
  EXPECT_EQ(plant.simulated.statusBlock(1).word(sim::statusWord::onOff), 0);

  plant.simulated.clearRequests();
  // A name that is no status value: nothing sent, nothing acknowledged.
  errors = plant::stderrOf([&] {
    // pvPower exists, but as a data value; only status values can be written.
    EXPECT_FALSE(plant.microinverter->setStatus({{0, 1}}, "pvPower"));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(plant.microinverter->setStatusWholeMicroinverter(0, "pvPower"));
    EXPECT_EQ(errno, EINVAL);
  });
  EXPECT_EQ(errors, "");
  EXPECT_TRUE(plant.simulated.requests().empty());
  EXPECT_TRUE(plant.microinverter->setStatus({{0, 1}, {1, 1}}, "onOff"));
}

TEST(Microinverter, OneWriteStandsForTheWholeMicroinverter) {
  OneMicroinverter plant(4);
  EXPECT_TRUE(plant.microinverter->setStatusWholeMicroinverter(0, "onOff"));
  EXPECT_TRUE(plant.microinverter->setStatusWholeMicroinverter(50, "limitActivePower"));
  // Four ports, yet one request for each call, sent to the first port's status block: on/off at
  // 0xD006 and the limit in the next register.
  EXPECT_EQ(plant.simulated.requests(),
            (std::vector<sim::Request>{write(0xD006, 0), write(0xD007, 50)}));
}

TEST(Microinverter, ARefusedWriteReachesTheCaller) {
  OneMicroinverter plant(2);
  // Matches only function 6, the single-register write. The count of 0 keeps the fault in force
  // for each matching request until clearFaults.
  plant.simulated.addFault(sim::FaultMatch::anyRequest().function(0x06),
                           sim::Fault::exception(0x04), 0);
  EXPECT_FALSE(plant.microinverter->setStatusWholeMicroinverter(50, "limitActivePower"));
  EXPECT_FALSE(plant.microinverter->setStatus({{0, 50}, {1, 50}}, "limitActivePower"));
  plant.simulated.clearFaults();
  // 0xD00D is port 1's limit register, so port 0's write succeeds and port 1's gets no answer.
  plant.simulated.addFault(sim::FaultMatch::anyRequest().address(0xD00D), sim::Fault::silence());
  EXPECT_FALSE(plant.microinverter->setStatus({{0, 50}, {1, 50}}, "limitActivePower"));
  // A partly failed call is not undone: port 0 keeps its new limit of 50 although the call
  // returned false.
  EXPECT_EQ(plant.simulated.statusBlock(0).word(sim::statusWord::powerLimit), 50);
  // The silence was used up by one request, so the same pairs now go through.
  EXPECT_TRUE(plant.microinverter->setStatus({{0, 60}, {1, 60}}, "limitActivePower"));
}

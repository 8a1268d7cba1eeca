// The plant-wide refresh: runs of consecutive blocks across microinverters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "plantFixture.h"

namespace {

using namespace std::chrono_literals;
using plant::input;
using plant::portOf;
using plant::serialOf;

// Refreshes whole simulated plants and checks what was sent, what was decoded and how each
// microinverter's age moved. Building a Dtu already runs discovery, so ports are added to the
// simulator before it; blocks changed afterwards can only be seen through a refresh. A refresh
// merges neighbouring data blocks and then neighbouring status blocks into large reads, and
// reports in a RefreshOutcome what was read and why it stopped. The later tests narrow it to a
// selection or to data only, and start from a plant known beforehand.
std::unique_ptr<Dtu> quietDtu(const sim::SimulatedDtu& simulated) {
  DtuSettings settings;
  settings.trace = false;
  settings.responseTimeout = 400ms;
  return std::make_unique<Dtu>(simulated.devicePath().c_str(), settings);
}

float voltageOf(const Port& port) {
  return port.getParameterByName("pvVoltage").first->getValue().first.f;
}
// The middle serial word of microinverter n: its decimal digits as hex digits.
std::uint16_t middleOf(int n) {
  // For 37 this gives 0x1037, which serialOf prints as the decimal digits 1037. It works for n up
  // to 99; beyond that n / 10 would no longer be a single decimal digit.
  return static_cast<std::uint16_t>(0x1000 + (n / 10) * 16 + n % 10);
}

long long limitOf(const Port& port) {
  return port.getStatusByName("limitActivePower").first->getValue().first.i;
}

}  // namespace

// No status reply can pass for another status request's: each status run
// follows the data runs of its blocks, so two status requests never come
// one after the other.
TEST(PlantRefresh, FiftySinglePortMicroinvertersTakeThirteenRequests) {
  sim::SimulatedDtu simulated;
  for (std::uint16_t n = 0; n < 50; ++n) {
    simulated.addPort(portOf(middleOf(n)).pvVoltage(n), sim::StatusBlock().powerLimit(n));
  }
  auto dtu = quietDtu(simulated);
  ASSERT_EQ(dtu->getMicroinverters().size(), 50U);
  simulated.clearRequests();

  dtu->updatePlant();

  std::vector<sim::Request> expected;
  for (int run = 0; run < 10; ++run) {
    expected.push_back(input(static_cast<std::uint16_t>(0x4000 + 125 * run), 125));
    if (run == 3 || run == 7) {
      expected.push_back(input(static_cast<std::uint16_t>(0xD006 + 30 * (run - 3)), 120));
    }
  }
  expected.push_back(input(0xD006 + 240, 60));
  EXPECT_EQ(simulated.requests(), expected);
  for (std::uint16_t n = 0; n < 50; ++n) {
    const auto& microinverter = dtu->getMicroinverters()[n];
    EXPECT_EQ(microinverter.serialNumber, serialOf(middleOf(n)));
    EXPECT_FLOAT_EQ(voltageOf(microinverter.ports[0]), static_cast<float>(n));
    EXPECT_EQ(limitOf(microinverter.ports[0]), n);
    EXPECT_EQ(microinverter.age, 0);
  }
}

TEST(PlantRefresh, PortsThatAreNotConsecutiveGetTheirOwnBlocks) {
  // A B A: A's ports lie apart, B's block between them.
  constexpr std::uint16_t A = 0x1111, B = 0x2222;
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A).portNumber(1).pvVoltage(1.0), sim::StatusBlock().powerLimit(1));
  simulated.addPort(portOf(B).portNumber(1).pvVoltage(2.0), sim::StatusBlock().powerLimit(2));
  simulated.addPort(portOf(A).portNumber(2).pvVoltage(3.0), sim::StatusBlock().powerLimit(3));
  auto dtu = quietDtu(simulated);
  // New voltages after discovery, so that 40, 50 and 60 can only have come from the refresh.
  simulated.setDataBlock(0, portOf(A).portNumber(1).pvVoltage(40.0));
  simulated.setDataBlock(1, portOf(B).portNumber(1).pvVoltage(50.0));
  simulated.setDataBlock(2, portOf(A).portNumber(2).pvVoltage(60.0));
  simulated.clearRequests();

  dtu->updatePlant();

  // Runs follow addresses, not owners: three adjacent blocks are read at once, 3 * 25 and 3 * 6
  // registers, although two microinverters share them.
  EXPECT_EQ(simulated.requests(),
            (std::vector<sim::Request>{input(0x4000, 75), input(0xD006, 18)}));
  auto* a = dtu->getMicroinverterBySerialNumber(serialOf(A)).first;
  auto* b = dtu->getMicroinverterBySerialNumber(serialOf(B)).first;
  EXPECT_FLOAT_EQ(voltageOf(a->ports[0]), 40.0F);
  // The second port of A must get the third block of the run, not the one next to its first.
  EXPECT_FLOAT_EQ(voltageOf(a->ports[1]), 60.0F);
  EXPECT_FLOAT_EQ(voltageOf(b->ports[0]), 50.0F);
  EXPECT_EQ(limitOf(a->ports[1]), 3);
  EXPECT_EQ(a->age, 0);
  EXPECT_EQ(b->age, 0);
}

TEST(PlantRefresh, DataAgeCountsFailedReadsUntilDataAndStatusAreBothRead) {
  // Seven one-port microinverters: data runs of 5 + 2 blocks, one status run of 7.
  sim::SimulatedDtu simulated;
  for (std::uint16_t n = 0; n < 7; ++n) {
    simulated.addPort(portOf(middleOf(n)).pvVoltage(1.0));
  }
  auto dtu = quietDtu(simulated);
  ASSERT_TRUE(dtu->updatePlant().allFresh());
  for (std::uint16_t n = 0; n < 7; ++n) {
    simulated.setDataBlock(n, portOf(middleOf(n)).pvVoltage(2.0));
  }
  auto ages = [&] {
    std::vector<int> result;
    for (const auto& microinverter : dtu->getMicroinverters()) result.push_back(microinverter.age);
    return result;
  };

  // The second data run fails and the status run too: the last two age by 2, the rest by 1.
  simulated.addFault(sim::FaultMatch::anyRequest().address(0x4000 + 125), sim::Fault::silence());
  simulated.addFault(sim::FaultMatch::anyRequest().address(0xD006), sim::Fault::exception(0x04));
  dtu->updatePlant();
  EXPECT_EQ(ages(), (std::vector<int>{1, 1, 1, 1, 1, 2, 2}));
  EXPECT_FLOAT_EQ(voltageOf(dtu->getMicroinverters()[4].ports[0]), 2.0F);
  EXPECT_FLOAT_EQ(voltageOf(dtu->getMicroinverters()[5].ports[0]), 1.0F);

  // A good status read does not make data fresh that failed to read.
  simulated.addFault(sim::FaultMatch::anyRequest().address(0x4000), sim::Fault::exception(0x04));
  dtu->updatePlant();
  EXPECT_EQ(ages(), (std::vector<int>{2, 2, 2, 2, 2, 0, 0}));
  EXPECT_FLOAT_EQ(voltageOf(dtu->getMicroinverters()[5].ports[0]), 2.0F);

  // A block of another microinverter where this one's should be counts as a failed read.
  simulated.setDataBlock(2, portOf(0x1000));
  simulated.addFault(sim::FaultMatch::anyRequest().address(0xD006), sim::Fault::silence());
  dtu->updatePlant();
  EXPECT_EQ(ages(), (std::vector<int>{3, 3, 4, 3, 3, 1, 1}));

  // Both read: fresh again.
  simulated.setDataBlock(2, portOf(middleOf(2)).pvVoltage(2.0));
  EXPECT_TRUE(dtu->updatePlant().allFresh());
  EXPECT_EQ(ages(), (std::vector<int>(7, 0)));
}

TEST(PlantRefresh, WithoutALinkOrPortsNothingIsSent) {
  sim::SimulatedDtu simulated;
  auto dtu = quietDtu(simulated);
  simulated.clearRequests();
  dtu->updatePlant();
  EXPECT_TRUE(simulated.requests().empty());

  DtuSettings settings;
  settings.trace = false;
  std::unique_ptr<Dtu> unconnected;
  plant::stderrOf([&] { unconnected = std::make_unique<Dtu>("/nonexistent/tty", settings); });
  // All three ways to refresh report EBADF when the line was never opened, so callers can tell
  // this from a time-out.
  EXPECT_EQ(unconnected->updatePlant().error, EBADF);
  EXPECT_EQ(unconnected->updatePlant({serialOf(0x1111)}).error, EBADF);
  std::vector<std::string> names;
  std::vector<long long> selection;
  EXPECT_EQ(unconnected->updateMicroinverters(names, false, selection).error, EBADF);
  EXPECT_TRUE(unconnected->empty());
  std::vector<long long> everyone;
  // Unlike a write to a microinverter without ports, a write without a link must not count as
  // done.
  EXPECT_FALSE(unconnected->setStatusMicroinverters(0, "onOff", everyone));
  EXPECT_TRUE(unconnected->writeStatusMicroinverters(0, "onOff", everyone).microinverters.empty());
}

namespace {

// Twelve one-port microinverters: data runs of 5, 5 and 2 blocks, then one
// status run of 12.
struct TwelveMicroinverters {
  TwelveMicroinverters() {
    for (std::uint16_t n = 0; n < 12; ++n) {
      simulated.addPort(portOf(middleOf(n)).portNumber(1).pvVoltage(1.0));
    }
    // Created only once the ports exist, since discovery runs in the constructor; its requests are
    // then dropped.
    dtu = quietDtu(simulated);
    simulated.clearRequests();
  }
  std::vector<int> ages() const {
    std::vector<int> result;
    for (const auto& microinverter : dtu->getMicroinverters()) result.push_back(microinverter.age);
    return result;
  }

  // Declared before the Dtu so that it is destroyed after it.
  sim::SimulatedDtu simulated;
  std::unique_ptr<Dtu> dtu;
};

// Addresses advance by 125 registers: 0x407D is 0x4000 + 125 and 0x40FA is 0x4000 + 250. The last
// data run holds 2 * 25 registers and the status run 12 * 6. Tests compare against the start of
// this list when a refresh stops early.
const std::vector<sim::Request> wholeRefresh = {input(0x4000, 125), input(0x407D, 125),
                                                input(0x40FA, 50), input(0xD006, 72)};

}  // namespace

TEST(PlantRefresh, ADeadLineStopsTheRefreshAndEveryMicroinverterNotReadAges) {
  struct Case {
    const char* what;
    std::vector<std::size_t> silentRequests;  // by position in the refresh
    std::size_t sent;
    bool lineSilent;
  };
  // A line is dead only after two silent requests in a row; one lost reply
  // costs the microinverters of its own run.
  const std::vector<Case> cases = {
      {"a line silent from the first request", {0, 1, 2, 3}, 2, true},
      {"a line that dies after the first request", {1, 2, 3}, 3, false},
      {"the first reply lost", {0}, 4, false},
      {"one silent run on a line that answers", {1}, 4, false},
      {"two silent runs apart", {0, 2}, 4, false},
      {"a line that answers", {}, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TwelveMicroinverters plant;
    for (std::size_t position : c.silentRequests) {
      plant.simulated.addFault(sim::FaultMatch::requestAt(position), sim::Fault::silence());
    }
    const RefreshOutcome outcome = plant.dtu->updatePlant();
    EXPECT_EQ(plant.simulated.requests(),
              std::vector<sim::Request>(wholeRefresh.begin(), wholeRefresh.begin() + c.sent));
    EXPECT_EQ(outcome.lineSilent, c.lineSilent);
    EXPECT_EQ(outcome.error, c.silentRequests.empty() ? 0 : ETIMEDOUT);
    ASSERT_EQ(outcome.microinverters.size(), 12U);
    // Each microinverter ages by one for each of its reads that failed or was not sent.
    const bool statusRead =
        c.sent == 4 &&
        std::find(c.silentRequests.begin(), c.silentRequests.end(), 3) == c.silentRequests.end();
    for (std::size_t m = 0; m < 12; ++m) {
      const std::size_t run = m / 5;
      const bool dataRead =
          run < c.sent && std::find(c.silentRequests.begin(), c.silentRequests.end(), run) ==
                              c.silentRequests.end();
      EXPECT_EQ(outcome.microinverters[m].dataRead, dataRead) << "microinverter " << m;
      EXPECT_EQ(outcome.microinverters[m].statusRead, statusRead) << "microinverter " << m;
      EXPECT_EQ(plant.ages()[m], (dataRead ? 0 : 1) + (statusRead ? 0 : 1))
          << "microinverter " << m;
    }
  }
}

TEST(PlantRefresh, ADeadLineStopsARefreshOfEachMicroinverterInTurnAsAWhole) {
  TwelveMicroinverters plant;
  plant.simulated.addFault(sim::FaultMatch::anyRequest(), sim::Fault::silence(), 0);
  std::vector<std::string> names;
  std::vector<long long> selection;
  const RefreshOutcome outcome = plant.dtu->updateMicroinverters(names, false, selection);
  EXPECT_EQ(plant.simulated.requests(),
            (std::vector<sim::Request>{input(0x4000, 25), input(0xD006, 6)}));
  EXPECT_TRUE(outcome.lineSilent);
  EXPECT_FALSE(outcome.anyFresh());
  EXPECT_EQ(plant.ages(), std::vector<int>(12, 2));
}

TEST(PlantRefresh, ABlockOfAnotherPortOfTheSameMicroinverterIsNotDecoded) {
  for (const bool wholePlant : {true, false}) {
    SCOPED_TRACE(wholePlant ? "updatePlant" : "updateMicroinverters");
    sim::SimulatedDtu simulated;
    simulated.addPort(portOf(0x1111).portNumber(1).pvVoltage(11.0));
    simulated.addPort(portOf(0x1111).portNumber(2).pvVoltage(12.0));
    auto dtu = quietDtu(simulated);
    ASSERT_TRUE(dtu->updatePlant().allFresh());
    // The DTU's map moved: port 1's block now sits where port 2's was.
    simulated.setDataBlock(0, portOf(0x1111).portNumber(1).pvVoltage(21.0));
    simulated.setDataBlock(1, portOf(0x1111).portNumber(1).pvVoltage(99.0));
    std::vector<std::string> names;
    std::vector<long long> selection;
    const RefreshOutcome outcome =
        wholePlant ? dtu->updatePlant() : dtu->updateMicroinverters(names, false, selection);
    const Microinverter& microinverter = dtu->getMicroinverters().front();
    EXPECT_TRUE(outcome.foreignBlock);
    EXPECT_EQ(outcome.error, EMBBADDATA);
    ASSERT_EQ(outcome.microinverters.size(), 1U);
    EXPECT_FALSE(outcome.microinverters[0].dataRead);
    EXPECT_TRUE(outcome.microinverters[0].statusRead);
    EXPECT_EQ(microinverter.age, 1);
    // Port 1's own block is still decoded, and port 2 keeps its old reading.
    EXPECT_FLOAT_EQ(voltageOf(microinverter.ports[0]), 21.0F);
    EXPECT_FLOAT_EQ(voltageOf(microinverter.ports[1]), 12.0F);
  }
}

TEST(PlantRefresh, OnAClosedLineARefreshSendsNothingAndCountsAsFailed) {
  TwelveMicroinverters plant;
  plant.dtu->closeLine();
  for (int refresh = 1; refresh <= 2; ++refresh) {
    const RefreshOutcome outcome = plant.dtu->updatePlant();
    EXPECT_FALSE(outcome.anyFresh());
    // Nothing was asked, so the line cannot be called silent; EBADF tells the two cases apart.
    EXPECT_FALSE(outcome.lineSilent);
    EXPECT_EQ(outcome.error, EBADF);
    // Each refresh adds 2, one for data and one for status: 2 after the first and 4 after the
    // second.
    EXPECT_EQ(plant.ages(), std::vector<int>(12, 2 * refresh));
  }
  EXPECT_TRUE(plant.simulated.requests().empty());
}

TEST(PlantRefresh, ASelectionReadsOnlyItsOwnBlocksInMergedRuns) {
  // Microinverters 0 to 11, one port each; 3 4 5 6 7 and 9 are chosen (with
  // one unknown serial number), 8 is not.
  TwelveMicroinverters plant;
  for (std::uint16_t n = 0; n < 12; ++n) {
    plant.simulated.setDataBlock(n, portOf(middleOf(n)).portNumber(1).pvVoltage(7.0));
  }
  std::vector<long long> chosen = {serialOf(0x9999)};
  for (int n : {9, 3, 4, 5, 6, 7}) {
    chosen.push_back(serialOf(middleOf(n)));
  }
  const RefreshOutcome outcome = plant.dtu->updatePlant(chosen);

  EXPECT_EQ(plant.simulated.requests(),
            (std::vector<sim::Request>{input(0x4000 + 3 * 25, 125), input(0xD006 + 3 * 6, 30),
                                       input(0x4000 + 9 * 25, 25), input(0xD006 + 9 * 6, 6)}));
  ASSERT_EQ(outcome.microinverters.size(), 6U);
  EXPECT_TRUE(outcome.allFresh());
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(outcome.microinverters[k].serialNumber, serialOf(middleOf(k < 5 ? 3 + k : 9)));
  }
  const auto& microinverters = plant.dtu->getMicroinverters();
  for (std::size_t n = 0; n < 12; ++n) {
    const bool read = (n >= 3 && n <= 7) || n == 9;
    const auto voltage = microinverters[n].ports[0].getParameterByName("pvVoltage").first;
    EXPECT_EQ(voltage->hasValue(), read) << n;
    EXPECT_FLOAT_EQ(voltageOf(microinverters[n].ports[0]), read ? 7.0F : 0.0F) << n;
  }

  // Only the chosen ones age when the line is dead.
  plant.simulated.addFault(sim::FaultMatch::anyRequest(), sim::Fault::silence(), 0);
  EXPECT_TRUE(plant.dtu->updatePlant(chosen).lineSilent);
  EXPECT_EQ(plant.ages(), (std::vector<int>{0, 0, 0, 2, 2, 2, 2, 2, 0, 2, 0, 0}));
}

TEST(PlantRefresh, ADataOnlyRefreshNeitherAgesAFreshPlantNorFreshensFailedData) {
  // Two one-port microinverters: one data run of 2 blocks, one status run of 2.
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(middleOf(0)));
  simulated.addPort(portOf(middleOf(1)));
  auto dtu = quietDtu(simulated);
  // An empty selection means the whole plant.
  const std::vector<long long> all;
  auto ages = [&] {
    std::vector<int> result;
    for (const auto& microinverter : dtu->getMicroinverters()) result.push_back(microinverter.age);
    return result;
  };
  struct Step {
    const char* what;
    RefreshScope scope;
    bool dataFails;
    bool statusFails;
    std::vector<sim::Request> traffic;
    std::vector<int> ages;
    bool allFresh;
  };
  const auto data = input(0x4000, 50);
  const auto status = input(0xD006, 12);
  // The steps build on each other: they run in order on one Dtu, and each starts from the ages and
  // the last status result that the one before it left. A row cannot be moved or removed without
  // checking those that follow.
  const std::vector<Step> steps = {
      // Before any status read, data alone is not all: not fresh, not aged.
      {"data only first", RefreshScope::dataOnly, false, false, {data}, {0, 0}, false},
      {"both", RefreshScope::dataAndStatus, false, false, {data, status}, {0, 0}, true},
      {"data only, read", RefreshScope::dataOnly, false, false, {data}, {0, 0}, true},
      {"data only, failed", RefreshScope::dataOnly, true, false, {data}, {1, 1}, false},
      // The status read of the last full refresh stands: read data is fresh.
      {"data only, read again", RefreshScope::dataOnly, false, false, {data}, {0, 0}, true},
      {"status failed", RefreshScope::dataAndStatus, false, true, {data, status}, {1, 1}, false},
      // Data read after a failed status read: no fresher than that status.
      {"data only after it", RefreshScope::dataOnly, false, false, {data}, {1, 1}, false},
      {"both again", RefreshScope::dataAndStatus, false, false, {data, status}, {0, 0}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    simulated.clearRequests();
    // Each fault covers a single request, so it is used up within its own step and the next one
    // starts on a working line.
    if (step.dataFails) {
      simulated.addFault(sim::FaultMatch::anyRequest().address(0x4000),
                         sim::Fault::exception(0x04));
    }
    if (step.statusFails) {
      simulated.addFault(sim::FaultMatch::anyRequest().address(0xD006),
                         sim::Fault::exception(0x04));
    }
    const RefreshOutcome outcome = dtu->updatePlant(all, step.scope);
    EXPECT_EQ(simulated.requests(), step.traffic);
    EXPECT_EQ(ages(), step.ages);
    // Age 0 and allFresh are not the same: the first step leaves the ages at 0, yet the plant is
    // not all fresh because no status has been read.
    EXPECT_EQ(outcome.allFresh(), step.allFresh);
  }
}

TEST(PlantRefresh, ADtuBuiltFromAKnownPlantSendsNothingUntilItsFirstRefreshChecksIt) {
  sim::SimulatedDtu simulated;
  // 45 W at 30 V is 1.5 A, and the register's 150 is that current in hundredths. The figures must
  // agree for the choice of current checked below to be final.
  simulated.addMicroinverter(portOf(middleOf(0)).pvVoltage(30.0).currentRegister(150).pvPower(45.0),
                             2);
  simulated.addPort(portOf(middleOf(1)).portNumber(1));
  // The Dtu is a temporary that is gone after this statement, so the line is free again, and the
  // plant is kept as a copy that outlives it.
  const KnownPlant plant = quietDtu(simulated)->knownPlant();
  ASSERT_EQ(plant.microinverters.size(), 2u);
  EXPECT_EQ(plant.microinverters[0].ports.size(), 2u);
  EXPECT_EQ(plant.microinverters[0].ports[1].dataBlockAddress, 0x4019);
  EXPECT_EQ(plant.microinverters[0].ports[1].portNumber, 2);
  EXPECT_EQ(plant.microinverters[0].ports[0].currentKept, "pvCurrentHM");
  EXPECT_TRUE(plant.microinverters[0].ports[0].currentFinal);

  DtuSettings settings;
  settings.trace = false;
  settings.responseTimeout = 400ms;
  struct Case {
    const char* what;
    std::function<void()> change;
    KnownPlantCheck check;
  };
  // Each change is made after the new Dtu is built, so only its first refresh can notice it. A
  // silent line proves nothing about the plant, which is why the answer there is unknown and not
  // changed.
  const std::vector<Case> cases = {
      {"unchanged", [] {}, KnownPlantCheck::holds},
      {"a port of another number",
       [&] { simulated.setDataBlock(1, portOf(middleOf(0)).portNumber(7)); },
       KnownPlantCheck::changed},
      {"another microinverter", [&] { simulated.setDataBlock(2, portOf(middleOf(5))); },
       KnownPlantCheck::changed},
      {"a silent line",
       [&] { simulated.addFault(sim::FaultMatch::anyRequest(), sim::Fault::silence(), 0); },
       KnownPlantCheck::unknown},
      // Last: the simulator keeps the port it gains.
      {"a block past the last", [&] { simulated.addPort(portOf(middleOf(6))); },
       KnownPlantCheck::changed},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    // Puts the simulator back to the known plant before each case. The silent line in particular
    // has no limit and would otherwise carry over into the next one.
    simulated.clearFaults();
    simulated.setDataBlock(0, portOf(middleOf(0)).portNumber(1));
    simulated.setDataBlock(1, portOf(middleOf(0)).portNumber(2));
    simulated.setDataBlock(2, portOf(middleOf(1)).portNumber(1));
    simulated.clearRequests();
    Dtu known(simulated.devicePath().c_str(), settings, plant);
    EXPECT_TRUE(simulated.requests().empty());
    ASSERT_EQ(known.getMicroinverters().size(), 2u);
    // The restored blocks set no current or power and nothing has been read yet, so this choice
    // can only come from the known plant.
    EXPECT_EQ(known.getMicroinverters()[0].ports[0].currentKept(), "pvCurrentHM");
    testCase.change();
    // The check takes the outcome of this refresh, so the refresh has to come first.
    const RefreshOutcome first = known.updatePlant();
    EXPECT_EQ(known.checkKnownPlant(first), testCase.check);
  }
}

// Status blocks carry no serial or port number. On 40 ports the two status
// runs expect replies of the same length, so a reply of the first that
// comes late, twice, or in answer to the next request must never be
// decoded as the second's: each status run follows the data runs of its
// blocks, whose replies are of another length.
TEST(PlantRefresh, AStatusReplyIsNeverTakenForAnotherStatusRunsAnswer) {
  const auto firstStatus = sim::FaultMatch::anyRequest().function(0x04).address(0xD006);
  const auto secondStatus = sim::FaultMatch::anyRequest().function(0x04).address(0xD006 + 120);
  struct Case {
    const char* what;
    sim::FaultMatch match;
    sim::Fault fault;
  };
  const std::vector<Case> cases = {
      // Later than the time-out and the settle after it.
      {"the first status reply 2.4 time-outs late", firstStatus, sim::Fault::delay(960ms)},
      {"the first status reply sent again 0.3 s later", firstStatus,
       sim::Fault::replySentTwice(300ms)},
      {"the second status run answered with the previous request's reply", secondStatus,
       sim::Fault::replyToPreviousRequest()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimulatedDtu simulated;
    for (std::uint16_t m = 0; m < 10; ++m) {
      for (std::uint16_t p = 1; p <= 4; ++p) {
        simulated.addPort(portOf(middleOf(m)).portNumber(p),
                          sim::StatusBlock().powerLimit(static_cast<std::uint16_t>(m * 4 + p)));
      }
    }
    auto dtu = quietDtu(simulated);
    ASSERT_EQ(dtu->getMicroinverters().size(), 10U);
    simulated.addFault(c.match, c.fault);
    const RefreshOutcome outcome = dtu->updatePlant();
    ASSERT_EQ(outcome.microinverters.size(), 10U);
    std::size_t statusRead = 0;
    for (std::uint16_t m = 0; m < 10; ++m) {
      const Microinverter& microinverter = dtu->getMicroinverters()[m];
      if (!outcome.microinverters[m].statusRead) {
        continue;
      }
      ++statusRead;
      for (std::uint16_t p = 0; p < 4; ++p) {
        EXPECT_EQ(limitOf(microinverter.ports[p]), m * 4 + p + 1)
            << "microinverter " << m << " port " << p + 1;
      }
    }
    // The runs the fault did not touch were read.
    EXPECT_GE(statusRead, 5U);
  }
}

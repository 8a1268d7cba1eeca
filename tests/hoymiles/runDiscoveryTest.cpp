// Discovery in runs of input registers: the plant's first refresh, its way
// to the end of the DTU's map, its fallbacks, and the walk's rules it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "plantFixture.h"
#include "simulator/rtuFrame.h"

namespace {

using plant::holding;
using plant::input;
using plant::portOf;
using plant::serialOf;
using plant::sunspecRead;

// Checks discovery by its traffic: a test fills a simulated DTU with data blocks, lets a Dtu
// discover it, and compares the simulator's request log with the exact reads expected, in order.
// Small helpers turn block numbers into those requests, and others reduce the discovered plant to
// serial numbers, port counts and integer values. Ports, faults and the out-of-map policy have to
// be set before the Dtu is constructed, because the constructor does the whole discovery. The log
// belongs to the simulator and goes on growing, so a test that looks at later traffic clears it
// first.
constexpr std::uint16_t A = 0x2345;
// The hex digits of these serial words stay within 0 to 9, because discovery stops at a block
// whose serial number is not decimal; 0x2A45 further down is chosen to break that rule.
constexpr std::uint16_t B = 0x5405;

// Data blocks lie 25 registers apart, so block 1 starts at 0x4019 and block 2 at 0x4032, the
// addresses that the stop cases below expect.
std::uint16_t dataAt(int block) { return static_cast<std::uint16_t>(0x4000 + 25 * block); }
// Status blocks lie 6 registers apart and share the numbering of the data blocks: block 20 starts
// at 0xD006 + 120 = 0xD07E.
std::uint16_t statusAt(int block) { return static_cast<std::uint16_t>(0xD006 + 6 * block); }
// A run of `blocks` data blocks from block `first`, and the walk's read of one.
sim::Request run(int first, int blocks) {
  // Five blocks are 125 registers, the most that one Modbus read may ask for, which is why no
  // expected run is longer.
  return input(dataAt(first), static_cast<std::uint16_t>(25 * blocks));
}
sim::Request statusRun(int first, int blocks) {
  // Twenty blocks take 120 registers; a 21st would make 126 and pass the limit of one read.
  return input(statusAt(first), static_cast<std::uint16_t>(6 * blocks));
}
// The walk reads holding registers, one block at a time, and only the first 19 of a block's 25.
sim::Request walkRead(int block) { return holding(dataAt(block), 19); }

// The Dtu comes back with its discovery finished, so the request log can be compared at once. It
// is held by pointer so that a test can destroy it early and free the device for another.
std::unique_ptr<Dtu> discoverInRuns(const sim::SimulatedDtu& simulated) {
  DtuSettings settings;
  settings.trace = false;
  // A silent DTU costs this wait on each try, so it is kept short for the cases that inject
  // silence.
  settings.responseTimeout = std::chrono::milliseconds(400);
  settings.byteTimeout = std::chrono::milliseconds(100);
  return std::make_unique<Dtu>(simulated.devicePath().c_str(), settings, Discovery::inRuns);
}

// Serial and port count of each microinverter found, in order.
std::vector<std::pair<long long, std::size_t>> shapeOf(const Dtu& dtu) {
  std::vector<std::pair<long long, std::size_t>> shape;
  for (const auto& microinverter : dtu.getMicroinverters()) {
    shape.emplace_back(microinverter.serialNumber, microinverter.ports.size());
  }
  return shape;
}

long long valueOf(const Port& port, const std::string& name) {
  // The name must be one that the port has and its value an integer: the lookup result is
  // dereferenced without a check and read through the integer member.
  return port.getParameterByName(name).first->getValue().first.i;
}

// Ports numbered from `first` on.
void addPorts(sim::SimulatedDtu& simulated, std::uint16_t serial, int ports, int first = 1) {
  for (int n = first; n < first + ports; ++n) {
    simulated.addPort(portOf(serial).portNumber(static_cast<std::uint16_t>(n)));
  }
}

}  // namespace

// Each case names the plant, what the simulator does past its map, and the full list of reads. A
// refused run is halved, rounding down, and a refusal also bounds the search: no later run reaches
// beyond the blocks already refused.
TEST(RunDiscovery, ReadsTheRefreshsRunsAndFindsTheEndOfTheMapWithShortRefusals) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint16_t, int>> plant;  // (serial, ports) in map order
    sim::OutOfMapPolicy policy;
    std::vector<sim::Request> traffic;
  };
  // With 4 ports, the run of blocks 0 to 4 is refused, then 0 to 1 and 2 to 3 succeed. Only block
  // 4 is left of the refused range, so the next run has length 1, and its refusal marks the end.
  // With no port, not even a single block was ever served, so the walk's own read is tried before
  // the plant is taken as empty.
  const std::vector<Case> cases = {
      {"4 ports, a DTU that refuses a read past its map: halves, then a refused single block",
       {{A, 4}},
       sim::OutOfMapPolicy::exception,
       {run(0, 5), run(0, 2), run(2, 2), run(4, 1), statusRun(0, 4), sunspecRead()}},
      {"4 ports, a DTU whose map reads as zeros past its end: the first block without marker",
       {{A, 4}},
       sim::OutOfMapPolicy::zeros,
       {run(0, 5), statusRun(0, 4), sunspecRead()}},
      {"A B A: one SunSpec read for every microinverter",
       {{A, 1}, {B, 1}, {A, 1}},
       sim::OutOfMapPolicy::exception,
       {run(0, 5), run(0, 2), run(2, 2), run(2, 1), run(3, 1), statusRun(0, 3), sunspecRead()}},
      {"22 ports: the first status run right after the data run of its last block",
       {{A, 4}, {B, 4}, {0x0001, 4}, {0x0002, 4}, {0x0003, 4}, {0x0004, 2}},
       sim::OutOfMapPolicy::exception,
       {run(0, 5), run(5, 5), run(10, 5), run(15, 5), statusRun(0, 20), run(20, 5), run(20, 2),
        run(22, 2), run(22, 1), statusRun(20, 2), sunspecRead()}},
      {"no port at all",
       {},
       sim::OutOfMapPolicy::exception,
       {run(0, 5), run(0, 2), run(0, 1), walkRead(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimulatedDtu simulated;
    simulated.setOutOfMapPolicy(c.policy);
    std::vector<std::pair<long long, std::size_t>> expected;
    for (const auto& [serial, ports] : c.plant) {
      // A serial number that comes back later in the map belongs to the microinverter already
      // found, so A B A is expected as A with 2 ports and B with 1.
      auto known = std::find_if(expected.begin(), expected.end(),
                                [&](const auto& entry) { return entry.first == serialOf(serial); });
      if (known == expected.end()) {
        // The insertion may move the vector's storage, so the iterator is taken anew from its
        // result.
        known = expected.insert(expected.end(), {serialOf(serial), 0});
      }
      // Port numbers go on from those the microinverter already has: the second A block gets
      // number 0 + 1 + 1 = 2. Starting again at 1 would look like a repeated port.
      addPorts(simulated, serial, ports, static_cast<int>(known->second) + 1);
      known->second += static_cast<std::size_t>(ports);
    }
    auto dtu = discoverInRuns(simulated);
    EXPECT_EQ(simulated.requests(), c.traffic);
    EXPECT_EQ(shapeOf(*dtu), expected);
    EXPECT_TRUE(dtu->discoveryOutcome().complete) << dtu->discoveryOutcome().cause;
    // An empty plant is a complete discovery but has no refresh to report, and the pointer is null
    // then.
    ASSERT_EQ(dtu->discoveryRefresh() != nullptr, !expected.empty());
    if (!expected.empty()) {
      EXPECT_TRUE(dtu->discoveryRefresh()->allFresh());
      EXPECT_EQ(dtu->discoveryRefresh()->microinverters.size(), expected.size());
    }
  }
}

// Gives the input and holding registers different values for the same blocks, so that the decoded
// number tells which of them discovery used.
TEST(RunDiscovery, IsThePlantsFirstRefreshWithValuesFromTheInputRegisters) {
  sim::SimulatedDtu simulated;
  addPorts(simulated, A, 2);
  addPorts(simulated, B, 1);
  for (std::size_t n = 0; n < 3; ++n) {
    const auto shift = static_cast<std::uint16_t>(n);
    simulated.setDataBlock(n, simulated.dataBlock(n).todayProduction(100 + shift));
    // Holding registers that say otherwise, as a DTU may keep them.
    simulated.setHoldingDataBlock(n, simulated.dataBlock(n).todayProduction(7));
    simulated.setStatusBlock(n, sim::StatusBlock().powerLimit(60 + shift));
  }
  std::vector<std::uint16_t> sunspec(20, 0);
  // The manufacturer text starts at word 4, high byte first, so 0x4142 must show as "65 66 ".
  sunspec[4] = 0x4142;
  simulated.setSunspecRegisters(sunspec);
  auto dtu = discoverInRuns(simulated);

  const RefreshOutcome* refresh = dtu->discoveryRefresh();
  ASSERT_NE(refresh, nullptr);
  EXPECT_TRUE(refresh->allFresh());
  ASSERT_EQ(dtu->getMicroinverters().size(), 2U);
  // Counts on across microinverters, as the map does: blocks 0 and 1 are A's ports and block 2 is
  // B's, giving 100, 101 and 102.
  int n = 0;
  for (const auto& microinverter : dtu->getMicroinverters()) {
    EXPECT_EQ(microinverter.age, 0);
    EXPECT_TRUE(microinverter.dataReadLatest());
    EXPECT_TRUE(microinverter.statusReadLatest());
    EXPECT_EQ(microinverter.sunspecBlock().manufacturerText().rfind("65 66 ", 0), 0U);
    for (const auto& port : microinverter.ports) {
      EXPECT_EQ(valueOf(port, "todayProduction"), 100 + n);
      EXPECT_EQ(port.getStatusByName("limitActivePower").first->getValue().first.i, 60 + n);
      ++n;
    }
  }
  // The refresh after it reads the same blocks the same way.
  simulated.clearRequests();
  EXPECT_TRUE(dtu->updatePlant().allFresh());
  // The number of blocks is known by now, so a single run of 3 is enough and nothing probes for
  // the end of the map.
  EXPECT_EQ(simulated.requests(), (std::vector<sim::Request>{run(0, 3), statusRun(0, 3)}));

  // The object model's walk keeps its traffic and gives no values.
  dtu.reset();
  simulated.clearRequests();
  DtuSettings settings;
  settings.trace = false;
  Dtu walked(simulated.devicePath().c_str(), settings);
  // The walk reads SunSpec once for each microinverter, right after its first block, and finds the
  // end with the refused read of block 3.
  EXPECT_EQ(simulated.requests(),
            (std::vector<sim::Request>{walkRead(0), sunspecRead(), walkRead(1), walkRead(2),
                                       sunspecRead(), walkRead(3)}));
  EXPECT_EQ(walked.discoveryRefresh(), nullptr);
  EXPECT_FALSE(walked.getMicroinverters()[0]
                   .ports[0]
                   .getParameterByName("todayProduction")
                   .first->hasValue());
}

// Sets a plant of 2 ports against faults on the runs. A refusal, a lost reply and a damaged one
// each lead to different next reads, and the expected traffic pins down which.
TEST(RunDiscovery, FallsBackToShorterRunsAndToTheWalksRead) {
  struct Case {
    const char* what;
    sim::FaultMatch match;
    sim::Fault fault;
    unsigned times;
    std::vector<sim::Request> traffic;
    bool values;    // every port decoded from input registers: the first refresh
    int stoppedAt;  // 0 for a whole walk
  };
  // The count after the fault is how often it strikes: 1 for once, 0 for as long as the test runs.
  // After a lost reply the length goes back to 5 at block 2, because silence, unlike a refusal,
  // says nothing about where the map ends. The cut frame announces 250 data bytes but carries 2.
  const std::vector<Case> cases = {
      {"a DTU that serves the walk's read alone",
       sim::FaultMatch::anyRequest().function(0x04),
       sim::Fault::exception(1),
       0,
       {run(0, 5), run(0, 2), run(0, 1), walkRead(0), walkRead(1), walkRead(2), statusRun(0, 2),
        sunspecRead()},
       false,
       0},
      {"a run lost once: read again at half its length",
       sim::FaultMatch::anyRequest().address(dataAt(0)),
       sim::Fault::silence(),
       1,
       {run(0, 5), run(0, 2), run(2, 5), run(2, 2), run(2, 1), statusRun(0, 2), sunspecRead()},
       true,
       0},
      {"runs cut twice: the third try is the walk's read, which goes on",
       sim::FaultMatch::anyRequest().function(0x04).addressBelow(0xD006),
       sim::Fault::garbage({101, 0x04, 250, 0, 12}),
       0,
       {run(0, 5), run(0, 2), walkRead(0), walkRead(1), walkRead(2), statusRun(0, 2),
        sunspecRead()},
       false,
       0},
      {"no reply at all: three tries, then nothing more",
       sim::FaultMatch::anyRequest(),
       sim::Fault::silence(),
       0,
       {run(0, 5), run(0, 2), walkRead(0)},
       false,
       0x4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimulatedDtu simulated;
    addPorts(simulated, A, 2);
    simulated.addFault(c.match, c.fault, c.times);
    auto dtu = discoverInRuns(simulated);
    EXPECT_EQ(simulated.requests(), c.traffic);
    const DiscoveryOutcome& outcome = dtu->discoveryOutcome();
    EXPECT_EQ(outcome.complete, c.stoppedAt == 0) << outcome.cause;
    EXPECT_EQ(outcome.stoppedAt, c.stoppedAt);
    // Falling back to the walk's read still finds the ports, but holding registers give no values,
    // so there is no first refresh.
    EXPECT_EQ(dtu->discoveryRefresh() != nullptr, c.values);
    if (c.stoppedAt == 0) {
      EXPECT_EQ(shapeOf(*dtu), (std::vector<std::pair<long long, std::size_t>>{{serialOf(A), 2}}));
    } else {
      // With nothing heard, the failure is reported at the first block, 0x4000, with the timeout
      // as its error and no microinverter kept.
      EXPECT_TRUE(dtu->empty());
      EXPECT_EQ(outcome.error, ETIMEDOUT);
    }
  }
}

// Both cases stop early, keep the ports found before the stop, and report the register and the
// reason.
TEST(RunDiscovery, KeepsTheWalksRulesForABlock) {
  struct Case {
    const char* what;
    std::vector<sim::DataBlock> blocks;
    sim::OutOfMapPolicy policy;
    std::size_t portsFound;
    int stoppedAt;  // 0 for a whole walk
    std::string cause;
  };
  // The first case stops at block 1, 0x4000 + 25 = 0x4019, so the good block behind it is not
  // counted. In the second, block 2 at 0x4032 shows port 2 of A again, which is accepted as
  // neither a new port nor the end of the map.
  const std::vector<Case> cases = {
      {"a serial number that is not made of decimal digits ends the walk there",
       {portOf(A).portNumber(1), portOf(0x2A45), portOf(A).portNumber(2)},
       sim::OutOfMapPolicy::exception,
       1,
       0x4019,
       "the serial number words of the data block at register 0x4019 are not decimal digits"},
      {"a DTU that repeats its last block everywhere has no phantom ports",
       {portOf(A).portNumber(1), portOf(A).portNumber(2)},
       sim::OutOfMapPolicy::answerEveryAddress,
       2,
       0x4032,
       "the data block at register 0x4032 repeats port 2 of microinverter " +
           std::to_string(serialOf(A)) + " after 3 tries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimulatedDtu simulated;
    simulated.setOutOfMapPolicy(c.policy);
    for (const auto& block : c.blocks) {
      simulated.addPort(block);
    }
    auto dtu = discoverInRuns(simulated);
    const DiscoveryOutcome& outcome = dtu->discoveryOutcome();
    EXPECT_FALSE(outcome.complete);
    EXPECT_EQ(outcome.stoppedAt, c.stoppedAt);
    EXPECT_EQ(outcome.cause, c.cause);
    ASSERT_EQ(dtu->getMicroinverters().size(), 1U);
    EXPECT_EQ(dtu->getMicroinverters()[0].ports.size(), c.portsFound);
  }
}

// The late reply has the unit, function and length that the second run expects, so only its
// contents, ports 1 to 5 once more, can give it away.
TEST(RunDiscovery, TakesAReplyToAnEarlierRunForNoNewPort) {
  // Ten ports of A; the reply to the first run comes again where the second's is due.
  sim::SimulatedDtu simulated;
  addPorts(simulated, A, 10);
  std::vector<std::uint16_t> words;
  for (std::size_t n = 0; n < 5; ++n) {
    // A copy: the words of a temporary block would not outlive this line.
    const sim::DataBlock block = simulated.dataBlock(n);
    words.insert(words.end(), block.words().begin(), block.words().end());
  }
  // Blocks 0 to 4 make 125 words, just what the run at block 5 asks for.
  simulated.addFault(sim::FaultMatch::anyRequest().address(dataAt(5)),
                     sim::Fault::garbage(sim::buildReadReply(plant::dtuUnit, 0x04, words)));
  auto dtu = discoverInRuns(simulated);

  EXPECT_TRUE(dtu->discoveryOutcome().complete);
  EXPECT_EQ(shapeOf(*dtu), (std::vector<std::pair<long long, std::size_t>>{{serialOf(A), 10}}));
  const auto requests = simulated.requests();
  ASSERT_GE(requests.size(), 3U);
  // The stale reply is dropped whole and block 5 is asked for again at half the length, 5 / 2 = 2.
  EXPECT_EQ(requests[1], run(5, 5));
  EXPECT_EQ(requests[2], run(5, 2));
  ASSERT_NE(dtu->discoveryRefresh(), nullptr);
  EXPECT_TRUE(dtu->discoveryRefresh()->allFresh());
  int port = 1;
  for (const auto& entry : dtu->getMicroinverters()[0].ports) {
    // Numbers 1 to 10 in order prove that no port of the stale reply was taken in or put in place
    // of another.
    EXPECT_EQ(valueOf(entry, "portNumber"), port++);
  }
}

// The map fills the register space, so no refused read can mark its end; discovery has to stop by
// the address alone and still count as complete.
TEST(RunDiscovery, NeverReadsPastTheTopOfTheRegisterSpace) {
  // Blocks 0 to 1965: the last starts at 0xFFE5 and ends at 0xFFFD; one more would pass 0xFFFF.
  sim::SimulatedDtu simulated;
  // 1966 is 393 runs of 5 and one block more, so the last run starts at block 1965 and has room
  // for that block only.
  for (std::uint16_t n = 0; n < 1966; ++n) {
    simulated.addPort(portOf(A).portNumber(n));
  }
  DtuSettings quiet;
  quiet.trace = false;
  quiet.baudRate = 115200;
  // Hundreds of replies in a row: a busy machine must not turn one late reply into a retry.
  quiet.responseTimeout = std::chrono::seconds(5);
  Dtu dtu(simulated.devicePath().c_str(), quiet, Discovery::inRuns);

  EXPECT_TRUE(dtu.discoveryOutcome().complete);
  ASSERT_EQ(dtu.getMicroinverters().size(), 1U);
  EXPECT_EQ(dtu.getMicroinverters()[0].ports.size(), 1966U);
  // 0x4000 + 25 * 1965 = 0xFFE5.
  EXPECT_EQ(dtu.getMicroinverters()[0].ports.back().portStartAddress, 0xFFE5);
  for (const auto& request : simulated.requests()) {
    // This is the last register that a read touches; for the last block it is 0xFFE5 + 25 - 1 =
    // 0xFFFD.
    ASSERT_LE(request.address + request.value - 1, 0xFFFF);
    // The SunSpec read goes to another unit and uses holding registers, so it is left out of the
    // check on the function code.
    if (request.unit == plant::dtuUnit) {
      EXPECT_EQ(request.function, 0x04) << "the walk's read at " << request.address;
    }
  }
}

// Data and status are judged apart: the ports are found and their data counts as read, while the
// refused status run makes the microinverter one refresh old. Discovery itself is still complete,
// since the map was walked to its end.
TEST(RunDiscovery, AStatusRunThatFailsLeavesItsMicroinvertersStale) {
  sim::SimulatedDtu simulated;
  addPorts(simulated, A, 2);
  simulated.addFault(sim::FaultMatch::anyRequest().address(statusAt(0)), sim::Fault::exception(4));
  auto dtu = discoverInRuns(simulated);

  const RefreshOutcome* refresh = dtu->discoveryRefresh();
  ASSERT_NE(refresh, nullptr);
  ASSERT_EQ(refresh->microinverters.size(), 1U);
  EXPECT_TRUE(refresh->microinverters[0].dataRead);
  EXPECT_FALSE(refresh->microinverters[0].statusRead);
  // Exception 4 reaches the caller as libmodbus's own error number for a failed device.
  EXPECT_EQ(refresh->microinverters[0].error, EMBXSFAIL);
  EXPECT_EQ(dtu->getMicroinverters()[0].age, 1);
  EXPECT_TRUE(dtu->discoveryOutcome().complete);
}

// Discovery: the walk over the DTU's data blocks and the grouping by serial number.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "plantFixture.h"
#include "simulator/rtuFrame.h"

namespace {

using plant::discoveryRead;
using plant::portOf;
using plant::serialOf;
using plant::sunspecRead;

// The four hex digits are read as decimal digits of a serial number, so they must stay within 0 to
// 9; 0x2A45 in later tests breaks that rule on purpose.
constexpr std::uint16_t A = 0x2345;
constexpr std::uint16_t B = 0x5405;

// Builds a Dtu the way dtu-discover does, keeping the library's trace out of the test log.
std::unique_ptr<Dtu> discover(const sim::SimulatedDtu& simulated) {
  std::unique_ptr<Dtu> dtu;
  // The Dtu constructor does the whole walk, so it has to run inside the capture. The pointer is
  // declared outside the lambda to outlive it, and the captured text is dropped.
  plant::stdoutOf([&] { dtu = std::make_unique<Dtu>(simulated.devicePath().c_str()); });
  return dtu;
}

struct Found {
  long long serial;
  int startAddress;
  std::vector<int> portAddresses;
};

// Flattens the object model into plain values in the order the Dtu holds them, so the comparison
// also checks the order in which microinverters and ports were found.
std::vector<Found> foundIn(const Dtu& dtu) {
  std::vector<Found> found;
  for (const auto& microinverter : dtu.getMicroinverters()) {
    Found entry{microinverter.serialNumber, microinverter.firstDataBlockAddress(), {}};
    for (const auto& port : microinverter.ports) {
      entry.portAddresses.push_back(port.portStartAddress);
    }
    found.push_back(entry);
  }
  return found;
}

void expectFound(const Dtu& dtu, const std::vector<Found>& expected) {
  // A size mismatch must end the comparison here, since the loop indexes both vectors by the
  // expected size. ASSERT_EQ returns from this helper alone; the calling test goes on with its own
  // checks.
  const auto found = foundIn(dtu);
  ASSERT_EQ(found.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(found[k].serial, expected[k].serial) << "microinverter " << k;
    EXPECT_EQ(found[k].startAddress, expected[k].startAddress) << "microinverter " << k;
    EXPECT_EQ(found[k].portAddresses, expected[k].portAddresses) << "microinverter " << k;
  }
}

}  // namespace

// Blocks lie 25 (0x19) registers apart, so block 3 starts at 0x4000 + 75 = 0x404B. Block 4 is read
// as well, because its missing marker is what tells the walk to stop.
TEST(Discovery, FourBlocksOfOneSerialThenNoMarkerMakeOneMicroinverter) {
  sim::SimulatedDtu simulated;
  for (int n = 0; n < 4; ++n) {
    simulated.addPort(portOf(A).portNumber(static_cast<uint16_t>(n + 1)));
  }
  // Same serial number as the ports before it, so the marker alone keeps this block from becoming
  // a fifth port.
  simulated.addPort(portOf(A).marker(0));
  auto dtu = discover(simulated);

  expectFound(*dtu, {{serialOf(A), 0x4000, {0x4000, 0x4019, 0x4032, 0x404B}}});
  EXPECT_EQ(simulated.requests(),
            (std::vector<sim::Request>{discoveryRead(0), sunspecRead(), discoveryRead(1),
                                       discoveryRead(2), discoveryRead(3), discoveryRead(4)}));
  // The stored ports carry what discovery decoded.
  auto& port = dtu->getMicroinverters()[0].ports[3];
  EXPECT_EQ(port.getParameterByName("portNumber").first->getValue().first.i, 4);
}

TEST(Discovery, GroupsPortsBySerialNumberWhereverTheirBlocksLie) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> blocks;
    std::vector<Found> expected;
    std::vector<sim::Request> traffic;
  };
  // The traffic shows two rules: a SunSpec read follows the first block of a serial number not
  // seen before, and one read goes past the last port to find the end. In "A B A" block 2 returns
  // to a known serial number, so no third SunSpec read appears.
  const std::vector<Case> cases = {
      {"A A B B",
       {A, A, B, B},
       {{serialOf(A), 0x4000, {0x4000, 0x4019}}, {serialOf(B), 0x4032, {0x4032, 0x404B}}},
       {discoveryRead(0), sunspecRead(), discoveryRead(1), discoveryRead(2), sunspecRead(),
        discoveryRead(3), discoveryRead(4)}},
      {"A B A",
       {A, B, A},
       {{serialOf(A), 0x4000, {0x4000, 0x4032}}, {serialOf(B), 0x4019, {0x4019}}},
       {discoveryRead(0), sunspecRead(), discoveryRead(1), sunspecRead(), discoveryRead(2),
        discoveryRead(3)}},
      {"A B: each SunSpec read follows the microinverter's first block",
       {A, B},
       {{serialOf(A), 0x4000, {0x4000}}, {serialOf(B), 0x4019, {0x4019}}},
       {discoveryRead(0), sunspecRead(), discoveryRead(1), sunspecRead(), discoveryRead(2)}},
      {"no port: the first read fails", {}, {}, {discoveryRead(0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimulatedDtu simulated;
    std::uint16_t portNumber = 0;
    for (auto serial : c.blocks) {
      // The numbers run on across both serial numbers, so no two blocks of a case share serial and
      // port number, the pair by which the walk names a repeated block.
      simulated.addPort(portOf(serial).portNumber(++portNumber));
    }
    auto dtu = discover(simulated);
    expectFound(*dtu, c.expected);
    EXPECT_EQ(dtu->empty(), c.expected.empty());
    EXPECT_EQ(simulated.requests(), c.traffic);
  }
}

// The third block is a valid port of A, yet it is neither read nor listed: the walk can't tell
// whose port block 1 is and ends there. What was found before it is kept.
TEST(Discovery, StopsAtABlockWhoseSerialNumberCannotBeDecoded) {
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A).portNumber(1));
  simulated.addPort(portOf(0x2A45));
  simulated.addPort(portOf(A).portNumber(2));
  std::unique_ptr<Dtu> dtu;
  // Two captures nest here: discover() takes stdout and this one takes stderr. The failure has to
  // reach the caller through discoveryOutcome(), with nothing printed to stderr.
  const std::string errors = plant::stderrOf([&] { dtu = discover(simulated); });

  expectFound(*dtu, {{serialOf(A), 0x4000, {0x4000}}});
  EXPECT_EQ(simulated.requests(),
            (std::vector<sim::Request>{discoveryRead(0), sunspecRead(), discoveryRead(1)}));
  EXPECT_FALSE(dtu->discoveryOutcome().complete);
  EXPECT_EQ(dtu->discoveryOutcome().stoppedAt, 0x4019);
  EXPECT_NE(dtu->discoveryOutcome().cause.find("0x4019"), std::string::npos);
  EXPECT_EQ(errors, "");
}

TEST(Discovery, NeverWalksPastTheTopOfTheRegisterSpace) {
  // Blocks 0 to 1965: the last starts at 0xFFE5 and ends at 0xFFFD; one more would pass 0xFFFF.
  sim::SimulatedDtu simulated;
  // Block 1965 starts at 0x4000 + 1965 * 25 = 0xFFE5, so 1966 ports fill every whole block up to
  // the top. The port numbers all differ, so no block looks like a repeat of another.
  for (std::uint16_t n = 0; n < 1966; ++n) {
    simulated.addPort(portOf(A).portNumber(n));
  }
  DtuSettings quiet;
  quiet.trace = false;
  quiet.baudRate = 115200;  // the shortest silence between two thousand frames
  // Two thousand replies in a row: a busy machine must not turn one late reply into a retry.
  quiet.responseTimeout = std::chrono::seconds(5);
  Dtu dtu(simulated.devicePath().c_str(), quiet);

  ASSERT_EQ(dtu.getMicroinverters().size(), 1U);
  const auto& ports = dtu.getMicroinverters()[0].ports;
  ASSERT_EQ(ports.size(), 1966U);
  EXPECT_EQ(ports.back().portStartAddress, 0xFFE5);
  const auto requests = simulated.requests();
  // 1966 discovery reads plus one SunSpec read for the single serial number. A read of block 1966
  // would make it 1968.
  ASSERT_EQ(requests.size(), 1967U);
  EXPECT_EQ(requests.back(), plant::holding(0xFFE5, 19));
  // Running out of register space counts as a normal end of the walk, just like an exception reply
  // or a block without marker.
  EXPECT_TRUE(dtu.discoveryOutcome().complete);
}

// Past the last port this DTU gives neither an exception nor a missing marker, so the walk has to
// recognise the repeated block by its content. Block 2 is read three times before it gives up, and
// the two real ports stay.
TEST(Discovery, ADtuThatRepeatsItsLastBlockEverywhereHasNoPhantomPorts) {
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A).portNumber(1));
  simulated.addPort(portOf(A).portNumber(2));
  simulated.setOutOfMapPolicy(sim::OutOfMapPolicy::answerEveryAddress);
  auto dtu = discover(simulated);

  expectFound(*dtu, {{serialOf(A), 0x4000, {0x4000, 0x4019}}});
  EXPECT_EQ(simulated.requests(),
            (std::vector<sim::Request>{discoveryRead(0), sunspecRead(), discoveryRead(1),
                                       discoveryRead(2), discoveryRead(2), discoveryRead(2)}));
  const DiscoveryOutcome& outcome = dtu->discoveryOutcome();
  EXPECT_FALSE(outcome.complete);
  EXPECT_EQ(outcome.stoppedAt, 0x4032);
  // The replies themselves arrive intact, so the error reports bad data instead of a time-out.
  EXPECT_EQ(outcome.error, EMBBADDATA);
  EXPECT_NE(outcome.cause.find("repeats port 2 of microinverter " + std::to_string(serialOf(A))),
            std::string::npos)
      << outcome.cause;
}

TEST(Discovery, LooksMicroinvertersUpBySerialNumber) {
  sim::SimulatedDtu empty;
  auto none = discover(empty);
  EXPECT_FALSE(none->getMicroinverterBySerialNumber(serialOf(A)).second);

  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A));
  simulated.addPort(portOf(B));
  auto dtu = discover(simulated);
  // The lookup returns a pointer and a flag, and the flag has to be checked before the pointer is
  // used. The pointer leads into the Dtu's own vector, not to a copy, as the comparison with the
  // address of element 0 shows.
  auto [a, foundA] = dtu->getMicroinverterBySerialNumber(serialOf(A));
  auto [b, foundB] = dtu->getMicroinverterBySerialNumber(serialOf(B));
  auto [missing, foundMissing] = dtu->getMicroinverterBySerialNumber(serialOf(0x9999));
  ASSERT_TRUE(foundA);
  ASSERT_TRUE(foundB);
  EXPECT_EQ(a, &dtu->getMicroinverters()[0]);
  EXPECT_EQ(b->serialNumber, serialOf(B));
  EXPECT_FALSE(foundMissing);
  // With two microinverters, data() + 2 is one past the last element: a non-null pointer that must
  // not be dereferenced.
  EXPECT_EQ(missing, dtu->getMicroinverters().data() + 2);
}

namespace {

// For tests that provoke missing replies: three silent tries at 400 ms each cost about 1.2 s. With
// the trace off, no stdout capture is needed, unlike in discover().
std::unique_ptr<Dtu> discoverQuickly(const sim::SimulatedDtu& simulated) {
  DtuSettings settings;
  settings.trace = false;
  settings.responseTimeout = std::chrono::milliseconds(400);
  settings.byteTimeout = std::chrono::milliseconds(100);
  return std::make_unique<Dtu>(simulated.devicePath().c_str(), settings);
}

// The reply that block 0's discovery read gets from this plant.
std::vector<std::uint8_t> replyOfBlock0(const sim::SimulatedDtu& simulated) {
  // A discovery read asks for the first 19 words of the 25-register block, so the reply is cut to
  // that length. A Modbus read reply doesn't carry the register address, so a well-formed reply
  // for the wrong block can be told apart only by its content.
  const auto words = simulated.dataBlock(0).words();
  return sim::buildReadReply(plant::dtuUnit, 0x03,
                             std::vector<std::uint16_t>(words.begin(), words.begin() + 19));
}

}  // namespace

TEST(Discovery, ABlockThatFailsWithoutAnExceptionIsTriedTwiceMore) {
  struct Case {
    const char* what;
    sim::Fault fault;
    unsigned times;  // consecutive reads of block 1 that meet it
    int error;       // of an incomplete walk, 0 for a complete one
  };
  const std::vector<Case> cases = {
      {"no reply once", sim::Fault::silence(), 1, 0},
      {"no reply twice", sim::Fault::silence(), 2, 0},
      {"no reply three times", sim::Fault::silence(), 3, ETIMEDOUT},
      {"a bad CRC", sim::Fault::badCrc(), 1, 0},
      {"a short reply", sim::Fault::fewerRegisters(2), 2, 0},
      {"a reply from another unit", sim::Fault::replyFromUnit(7), 1, 0},
      {"a reply cut short, three times", sim::Fault::garbage({101, 0x03, 38, 0, 12}), 3, ETIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimulatedDtu simulated;
    for (std::uint16_t n = 1; n <= 3; ++n) {
      simulated.addPort(portOf(A).portNumber(n));
    }
    // 0x4019 is block 1, so block 0 has already produced a microinverter when the fault strikes.
    // That is why front() below has an element even in the cases that fail.
    simulated.addFault(sim::FaultMatch::anyRequest().address(0x4019), c.fault, c.times);
    auto dtu = discoverQuickly(simulated);

    const bool complete = c.error == 0;
    std::vector<sim::Request> traffic = {discoveryRead(0), sunspecRead()};
    // The bad reads plus the good one, at most three tries: a fault met once gives 2 reads, met
    // twice gives 3. Met three times, it uses up all the tries and the walk stops with 3 reads.
    traffic.insert(traffic.end(), complete ? c.times + 1 : 3, discoveryRead(1));
    if (complete) {
      // Block 2 is the last port and block 3 the read that finds the end. A walk that gave up on
      // block 1 sends neither.
      traffic.insert(traffic.end(), {discoveryRead(2), discoveryRead(3)});
    }
    EXPECT_EQ(simulated.requests(), traffic);
    const auto& outcome = dtu->discoveryOutcome();
    EXPECT_EQ(outcome.complete, complete);
    EXPECT_EQ(outcome.error, c.error);
    // An incomplete walk keeps the port of block 0 and doesn't skip over the failed block to reach
    // block 2.
    EXPECT_EQ(dtu->getMicroinverters().front().ports.size(), complete ? 3U : 1U);
    if (!complete) {
      EXPECT_EQ(outcome.stoppedAt, 0x4019);
      EXPECT_NE(outcome.cause.find("0x4019"), std::string::npos) << outcome.cause;
    }
  }
}

TEST(Discovery, TheReplyToAnEarlierBlockIsNotANewPort) {
  sim::SimulatedDtu simulated;
  for (std::uint16_t n = 1; n <= 3; ++n) {
    simulated.addPort(portOf(A).portNumber(n));
  }
  // Block 0's reply once more, where block 1's is due.
  simulated.addFault(sim::FaultMatch::anyRequest().address(0x4019),
                     sim::Fault::garbage(replyOfBlock0(simulated)));
  // The default fault strikes once, so the second read of block 1 gets its own reply and the walk
  // goes on. Accepting the first reply would have listed port 1 twice, the second time at block
  // 1's address.
  auto dtu = discoverQuickly(simulated);

  expectFound(*dtu, {{serialOf(A), 0x4000, {0x4000, 0x4019, 0x4032}}});
  EXPECT_EQ(simulated.requests(),
            (std::vector<sim::Request>{discoveryRead(0), sunspecRead(), discoveryRead(1),
                                       discoveryRead(1), discoveryRead(2), discoveryRead(3)}));
  EXPECT_TRUE(dtu->discoveryOutcome().complete);

  // Three times over: the walk ends there, naming the port that came back.
  sim::SimulatedDtu again;
  for (std::uint16_t n = 1; n <= 3; ++n) {
    again.addPort(portOf(A).portNumber(n));
  }
  again.addFault(sim::FaultMatch::anyRequest().address(0x4032),
                 sim::Fault::garbage(replyOfBlock0(again)), 3);
  auto stopped = discoverQuickly(again);
  // Block 2 got block 0's reply on all three tries. Blocks 0 and 1 stay listed, and the cause
  // names port 1, the port whose data came back, not the one that was due.
  expectFound(*stopped, {{serialOf(A), 0x4000, {0x4000, 0x4019}}});
  EXPECT_FALSE(stopped->discoveryOutcome().complete);
  EXPECT_EQ(stopped->discoveryOutcome().stoppedAt, 0x4032);
  EXPECT_EQ(stopped->discoveryOutcome().cause,
            "the data block at register 0x4032 repeats port 1 of microinverter " +
                std::to_string(serialOf(A)) + " after 3 tries");
}

TEST(Discovery, TheWalkEndsCompleteAtAnExceptionOrABlockWithoutMarker) {
  // With one port, the read of block 1 falls outside the map and draws an exception; with the
  // second block, the same read succeeds but finds no marker. Both give the same traffic and an
  // empty cause, and neither is retried.
  for (const bool exception : {true, false}) {
    SCOPED_TRACE(exception ? "an exception reply" : "no marker");
    sim::SimulatedDtu simulated;
    simulated.addPort(portOf(A).portNumber(1));
    if (!exception) {
      simulated.addPort(portOf(A).portNumber(2).marker(0));
    }
    auto dtu = discoverQuickly(simulated);
    EXPECT_EQ(simulated.requests(),
              (std::vector<sim::Request>{discoveryRead(0), sunspecRead(), discoveryRead(1)}));
    EXPECT_TRUE(dtu->discoveryOutcome().complete);
    EXPECT_EQ(dtu->discoveryOutcome().cause, "");
  }
}

TEST(Discovery, AFirstBlockWithoutASerialNumberSaysSo) {
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(0x2A45));
  auto dtu = discoverQuickly(simulated);
  EXPECT_TRUE(dtu->empty());
  const auto& outcome = dtu->discoveryOutcome();
  EXPECT_FALSE(outcome.complete);
  EXPECT_EQ(outcome.stoppedAt, 0x4000);
  // Zero because the read itself succeeded; only the decoding failed. A reply that arrives intact
  // but holds a bad serial number isn't asked for again, so a single request is expected below.
  EXPECT_EQ(outcome.error, 0);
  EXPECT_NE(outcome.cause.find("not decimal digits"), std::string::npos) << outcome.cause;
  EXPECT_NE(outcome.cause.find("no microinverter"), std::string::npos) << outcome.cause;
  EXPECT_EQ(simulated.requests(), std::vector<sim::Request>{discoveryRead(0)});
}

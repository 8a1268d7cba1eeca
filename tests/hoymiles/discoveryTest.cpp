// Discovery: the walk over the DTU's data blocks and the grouping by serial number.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dtu.h"
#include "plantFixture.h"

namespace {

using plant::discoveryRead;
using plant::portOf;
using plant::serialOf;
using plant::sunspecRead;

constexpr std::uint16_t A = 0x2345;
constexpr std::uint16_t B = 0x5405;

// Builds a Dtu the way dtu-discover does, keeping the library's trace out of the test log.
std::unique_ptr<Dtu> discover(const sim::SimulatedDtu& simulated) {
  std::unique_ptr<Dtu> dtu;
  plant::stdoutOf([&] { dtu = std::make_unique<Dtu>(simulated.devicePath().c_str()); });
  return dtu;
}

struct Found {
  long long serial;
  int startAddress;
  std::vector<int> portAddresses;
};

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
  const auto found = foundIn(dtu);
  ASSERT_EQ(found.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(found[k].serial, expected[k].serial) << "microinverter " << k;
    EXPECT_EQ(found[k].startAddress, expected[k].startAddress) << "microinverter " << k;
    EXPECT_EQ(found[k].portAddresses, expected[k].portAddresses) << "microinverter " << k;
  }
}

}  // namespace

TEST(Discovery, FourBlocksOfOneSerialThenNoMarkerMakeOneMicroinverter) {
  sim::SimulatedDtu simulated;
  for (int n = 0; n < 4; ++n) {
    simulated.addPort(portOf(A).portNumber(static_cast<uint16_t>(n + 1)));
  }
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
    for (auto serial : c.blocks) {
      simulated.addPort(portOf(serial));
    }
    auto dtu = discover(simulated);
    expectFound(*dtu, c.expected);
    EXPECT_EQ(dtu->empty(), c.expected.empty());
    EXPECT_EQ(simulated.requests(), c.traffic);
  }
}

TEST(Discovery, StopsAtABlockWhoseSerialNumberCannotBeDecoded) {
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A));
  simulated.addPort(portOf(0x2A45));
  simulated.addPort(portOf(A));
  std::unique_ptr<Dtu> dtu;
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
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A));
  simulated.setOutOfMapPolicy(sim::OutOfMapPolicy::answerEveryAddress);
  DtuSettings quiet;
  quiet.trace = false;
  Dtu dtu(simulated.devicePath().c_str(), quiet);

  // Blocks 0 to 1965: the last starts at 0xFFE5 and ends at 0xFFFD; one more would pass 0xFFFF.
  ASSERT_EQ(dtu.getMicroinverters().size(), 1U);
  const auto& ports = dtu.getMicroinverters()[0].ports;
  ASSERT_EQ(ports.size(), 1966U);
  EXPECT_EQ(ports.back().portStartAddress, 0xFFE5);
  const auto requests = simulated.requests();
  ASSERT_EQ(requests.size(), 1967U);
  EXPECT_EQ(requests.back(), plant::holding(0xFFE5, 19));
}

TEST(Discovery, LooksMicroinvertersUpBySerialNumber) {
  sim::SimulatedDtu empty;
  auto none = discover(empty);
  EXPECT_FALSE(none->getMicroinverterBySerialNumber(serialOf(A)).second);

  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A));
  simulated.addPort(portOf(B));
  auto dtu = discover(simulated);
  auto [a, foundA] = dtu->getMicroinverterBySerialNumber(serialOf(A));
  auto [b, foundB] = dtu->getMicroinverterBySerialNumber(serialOf(B));
  auto [missing, foundMissing] = dtu->getMicroinverterBySerialNumber(serialOf(0x9999));
  ASSERT_TRUE(foundA);
  ASSERT_TRUE(foundB);
  EXPECT_EQ(a, &dtu->getMicroinverters()[0]);
  EXPECT_EQ(b->serialNumber, serialOf(B));
  EXPECT_FALSE(foundMissing);
  EXPECT_EQ(missing, dtu->getMicroinverters().data() + 2);
}

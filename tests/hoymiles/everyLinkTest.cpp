// The object model over each way a DTU can be reached: a serial line,
// Modbus TCP, and a serial server (the serial line carried over TCP and
// linked to a local pseudo-terminal by socat) give the same discovery,
// traffic, values, writes and ages.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "plantFixture.h"
#include "serialServer.h"

namespace {

using namespace std::chrono_literals;
using plant::discoveryRead;
using plant::input;
using plant::portOf;
using plant::serialOf;
using plant::sunspecRead;

enum class Link { serialLine, modbusTcp, serialServer };

// GoogleTest puts this name behind the test's name, so it must be unique among the links and made
// of letters, digits or underscores.
std::string nameOf(const testing::TestParamInfo<Link>& info) {
  switch (info.param) {
    case Link::serialLine:
      return "SerialLine";
    case Link::modbusTcp:
      return "ModbusTcp";
    case Link::serialServer:
      return "SerialServer";
  }
  return "";
}

// Long enough for two socat hops on a busy machine.
constexpr auto responseTimeout = 1000ms;

// Middle digits of the two serial numbers, 116100016789 and 116100026789.
constexpr std::uint16_t hm = 0x0001, mi = 0x0002;

// Port 0 lets the system choose a free port. A test that restarts the simulator passes the earlier
// port, so that the address held by a Dtu stays good.
sim::DtuOptions servingTcp(std::uint16_t port = 0) {
  sim::DtuOptions options;
  options.tcp = sim::TcpEndpoint{"127.0.0.1", port};
  return options;
}

// One 4-port HM and one 2-port MI microinverter, ports numbered from 1 and
// each port's power 10 W above the one before.
void addPlant(sim::SimulatedDtu& simulated) {
  for (std::uint16_t port = 1; port <= 6; ++port) {
    const bool isHm = port <= 4;
    // Blocks 5 and 6 become ports 1 and 2 of the second microinverter. The current registers
    // differ in scale: 150 means 1.50 A on an HM port, and 15 means 1.5 A on an MI port.
    simulated.addPort(portOf(isHm ? hm : mi)
                          .portNumber(isHm ? port : static_cast<std::uint16_t>(port - 4))
                          .pvVoltage(30.0)
                          .currentRegister(isHm ? 150 : 15)
                          .pvPower(40.0 + 10 * port));
  }
}

DtuSettings quiet() {
  DtuSettings settings;
  settings.trace = false;
  settings.responseTimeout = responseTimeout;
  return settings;
}

// `port` is an index from 0, not the port number. With addPlant's values, index 0 of hm gives 50 W
// and index 3 gives 80 W. The serial number must belong to a discovered microinverter, since the
// pointer is used at once.
double pvPower(Dtu& dtu, std::uint16_t middle, std::size_t port) {
  Microinverter* microinverter = dtu.getMicroinverterBySerialNumber(serialOf(middle)).first;
  return microinverter->ports.at(port).getParameterByName("pvPower").first->getValue().first.f;
}

std::vector<int> agesOf(Dtu& dtu) {
  std::vector<int> ages;
  for (const auto& microinverter : dtu.getMicroinverters()) {
    ages.push_back(microinverter.age);
  }
  return ages;
}

// Runs the same tests over each link against one kind of simulator, which always serves both its
// serial device and TCP. Only the address given to the Dtu differs. The plant must be added before
// the Dtu is built, because the constructor does the discovery.
class EveryLink : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    addPlant(simulated);
    std::string address = simulated.devicePath();
    if (GetParam() == Link::modbusTcp) {
      address = simulated.tcpAddress();
    } else if (GetParam() == Link::serialServer) {
      server = std::make_unique<plant::SerialServer>(simulated.devicePath());
      address = server->path();
    }
    dtu = std::make_unique<Dtu>(address.c_str(), quiet());
    // Every test reads the two microinverters.
    ASSERT_EQ(dtu->getMicroinverters().size(), 2u);
  }

  // Members are destroyed in reverse order, so the Dtu goes first, then the serial server, and
  // last the simulator that both depend on.
  sim::SimulatedDtu simulated{servingTcp()};
  std::unique_ptr<plant::SerialServer> server;
  std::unique_ptr<Dtu> dtu;
};

TEST_P(EveryLink, DiscoveryFindsThePlantWithTheSameTraffic) {
  ASSERT_TRUE(dtu->isConnected());
  ASSERT_EQ(dtu->getMicroinverters().size(), 2u);
  EXPECT_EQ(dtu->getMicroinverters()[0].serialNumber, serialOf(hm));
  EXPECT_EQ(dtu->getMicroinverters()[0].ports.size(), 4u);
  EXPECT_EQ(dtu->getMicroinverters()[1].ports.size(), 2u);
  // The second SunSpec read follows block 4, the first one with the other serial number. Block 6
  // does not exist, and its read ends the walk.
  const std::vector<sim::Request> expected = {discoveryRead(0), sunspecRead(),    discoveryRead(1),
                                              discoveryRead(2), discoveryRead(3), discoveryRead(4),
                                              sunspecRead(),    discoveryRead(5), discoveryRead(6)};
  EXPECT_EQ(simulated.requests(), expected);
}

TEST_P(EveryLink, APlantRefreshReadsFreshValuesInTheSameMergedRuns) {
  simulated.setDataBlock(5, simulated.dataBlock(5).pvPower(12.5));
  simulated.clearRequests();
  dtu->updatePlant();
  EXPECT_FLOAT_EQ(pvPower(*dtu, mi, 1), 12.5f);
  EXPECT_FLOAT_EQ(pvPower(*dtu, hm, 0), 50.0f);
  EXPECT_EQ(agesOf(*dtu), (std::vector<int>{0, 0}));
  // Six data blocks of 25 registers make 150, more than the 125 that one Modbus read may ask for,
  // hence 125 and 25. The status blocks have 6 registers each, so a single read of 36 covers them.
  const std::vector<sim::Request> expected = {input(0x4000, 125), input(0x4000 + 125, 25),
                                              input(0xD006, 36)};
  EXPECT_EQ(simulated.requests(), expected);
}

TEST_P(EveryLink, WritesLandAndARefusedOneIsReported) {
  std::vector<long long> all;
  EXPECT_TRUE(dtu->setStatusMicroinverters(50, "limitActivePower", all));
  // An empty list of serial numbers selects the whole plant. Blocks 0 and 4 hold the first ports
  // of the two microinverters, where the limit is written.
  EXPECT_EQ(simulated.statusBlock(0).word(sim::statusWord::powerLimit), 50);
  EXPECT_EQ(simulated.statusBlock(4).word(sim::statusWord::powerLimit), 50);

  // Function 0x06 is the write of a single register, so only the command is refused. The status
  // word checked below must keep its old value of 1.
  simulated.addFault(sim::FaultMatch::anyRequest().function(0x06), sim::Fault::exception(0x04));
  std::vector<long long> first{serialOf(hm)};
  EXPECT_FALSE(dtu->setStatusMicroinverters(0, "onOff", first));
  EXPECT_EQ(simulated.statusBlock(0).word(sim::statusWord::onOff), 1);
}

TEST_P(EveryLink, ASilentDtuRaisesTheAgesAndItsAnswerResetsThem) {
  // A count of 0 keeps the fault in place until clearFaults(), so every request of the refresh
  // goes unanswered, however many are made.
  simulated.addFault(sim::FaultMatch::anyRequest(), sim::Fault::silence(), 0);
  const RefreshOutcome silent = dtu->updatePlant();
  EXPECT_EQ(silent.error, ETIMEDOUT) << modbus_strerror(silent.error);
  EXPECT_FALSE(silent.anyFresh());
  EXPECT_GT(agesOf(*dtu)[0], 0);
  EXPECT_GT(agesOf(*dtu)[1], 0);
  simulated.clearFaults();
  simulated.setDataBlock(0, simulated.dataBlock(0).pvPower(7.0));
  dtu->updatePlant();
  EXPECT_EQ(agesOf(*dtu), (std::vector<int>{0, 0}));
  EXPECT_FLOAT_EQ(pvPower(*dtu, hm, 0), 7.0f);
}

TEST_P(EveryLink, ALateReplyIsNotTakenForTheNextAnswer) {
  // The status reply comes after the time-out; the refresh after it must
  // show each port's own limit, whichever link carried the late bytes.
  for (std::size_t port = 0; port < 6; ++port) {
    simulated.setStatusBlock(port,
                             sim::StatusBlock().powerLimit(static_cast<std::uint16_t>(90 - port)));
  }
  // The reply comes 1500 ms after the request, half a second after the Dtu has given up on it, and
  // may then still be waiting on the link when the next request goes out.
  simulated.addFault(sim::FaultMatch::anyRequest().address(0xD006),
                     sim::Fault::delay(responseTimeout * 3 / 2));
  dtu->updatePlant();
  // The data runs were answered, but a failed status run is enough to age both microinverters.
  EXPECT_EQ(agesOf(*dtu), (std::vector<int>{1, 1}));
  dtu->updatePlant();
  EXPECT_EQ(agesOf(*dtu), (std::vector<int>{0, 0}));
  const auto& microinverters = dtu->getMicroinverters();
  for (std::size_t m = 0; m < 2; ++m) {
    for (std::size_t p = 0; p < microinverters[m].ports.size(); ++p) {
      const auto limit = microinverters[m].ports[p].getStatusByName("limitActivePower").first;
      // The limits fall from 90 at block 0 to 85 at block 5. The first microinverter has four
      // ports, so port p of microinverter m is block m * 4 + p: the last port of the second is
      // block 5 and must show 85.
      EXPECT_EQ(limit->getValue().first.i, 90 - static_cast<int>(m * 4 + p));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, EveryLink,
                         testing::Values(Link::serialLine, Link::modbusTcp, Link::serialServer),
                         nameOf);

// What only a network link does: drop, come back, and carry transaction ids.
class TcpLink : public testing::Test {
 protected:
  TcpLink() { start(0); }
  // The new simulator is built before the old one is released by the assignment. To restart on the
  // same port, a test must therefore reset `simulated` first.
  void start(std::uint16_t port) {
    simulated = std::make_unique<sim::SimulatedDtu>(servingTcp(port));
    addPlant(*simulated);
  }
  void connect() {
    dtu = std::make_unique<Dtu>(simulated->tcpAddress().c_str(), quiet());
    // A failure here only leaves connect(), so tests call it inside ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_EQ(dtu->getMicroinverters().size(), 2u);
  }

  std::unique_ptr<sim::SimulatedDtu> simulated;
  std::unique_ptr<Dtu> dtu;
};

TEST_F(TcpLink, HostileRepliesFailOneRefreshAndTheNextOneAnswers) {
  struct Case {
    const char* name;
    sim::Fault fault;
  };
  const std::vector<Case> cases = {
      {"another transaction id", sim::Fault::otherTransactionId()},
      {"a dropped connection", sim::Fault::closeLine()},
      {"a connection dropped in the middle of a reply", sim::Fault::cutReply()},
      {"a late reply", sim::Fault::delay(responseTimeout * 3 / 2)},
      {"a reply from another unit", sim::Fault::replyFromUnit(7)},
  };
  ASSERT_NO_FATAL_FAILURE(connect());
  for (const Case& c : cases) {
    // On the status run, whose failure every age rule shows.
    simulated->addFault(sim::FaultMatch::anyRequest().address(0xD006), c.fault);
    // The fault strikes once, and the refresh that meets it reports the failure. Recovery is left
    // to the next refresh, which must work without a new Dtu.
    const RefreshOutcome spoiled = dtu->updatePlant();
    EXPECT_FALSE(spoiled.anyFresh()) << c.name;
    EXPECT_NE(spoiled.error, 0) << c.name;
    EXPECT_NE(agesOf(*dtu), (std::vector<int>{0, 0})) << c.name;
    simulated->setDataBlock(3, simulated->dataBlock(3).pvPower(1.5));
    EXPECT_TRUE(dtu->updatePlant().allFresh()) << c.name;
    EXPECT_EQ(agesOf(*dtu), (std::vector<int>{0, 0})) << c.name;
    EXPECT_FLOAT_EQ(pvPower(*dtu, hm, 3), 1.5f) << c.name;
    // Back to the 80 W that addPlant gave block 3, so that the 1.5 W of the next case is again a
    // change that only a fresh read can show.
    simulated->setDataBlock(3, simulated->dataBlock(3).pvPower(80.0));
  }
  // Two faults above dropped the connection; each was made again once.
  EXPECT_EQ(simulated->tcpConnectionsAccepted(), 3u);
}

// libmodbus 3.1.6 does not look at the unit of a Modbus TCP reply: only the
// link's own check keeps an echo from another unit from acknowledging a write.
TEST_F(TcpLink, AWriteEchoFromAnotherUnitAcknowledgesNothing) {
  ASSERT_NO_FATAL_FAILURE(connect());
  simulated->addFault(sim::FaultMatch::anyRequest().function(0x06), sim::Fault::replyFromUnit(7));
  std::vector<long long> first = {serialOf(hm)};
  const FleetWriteOutcome outcome = dtu->writeStatusMicroinverters(0, "onOff", first);
  ASSERT_EQ(outcome.microinverters.size(), 1u);
  EXPECT_FALSE(outcome.microinverters[0].acknowledged);
  EXPECT_EQ(outcome.microinverters[0].error, EMBBADSLAVE);
  // The same write with its own echo is acknowledged.
  EXPECT_TRUE(dtu->writeStatusMicroinverters(0, "onOff", first).allAcknowledged());
}

TEST_F(TcpLink, ADtuThatRestartsIsReconnectedByTheNextRefresh) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // The port has to be read before the simulator is destroyed, as the Dtu will look for the
  // restarted one at the same address.
  const std::uint16_t port = simulated->tcpPort();
  simulated.reset();
  // Down: the refresh says so, and the next one tries again.
  for (int refresh = 0; refresh < 2; ++refresh) {
    const RefreshOutcome down = dtu->updatePlant();
    EXPECT_FALSE(down.anyFresh());
    EXPECT_NE(down.error, 0) << modbus_strerror(down.error);
  }
  // Each failed refresh adds to the age, so two of them bring it to at least 2.
  EXPECT_GE(agesOf(*dtu)[0], 2);
  EXPECT_GE(agesOf(*dtu)[1], 2);

  start(port);
  simulated->setDataBlock(0, simulated->dataBlock(0).pvPower(3.5));
  EXPECT_TRUE(dtu->updatePlant().allFresh());
  EXPECT_EQ(agesOf(*dtu), (std::vector<int>{0, 0}));
  EXPECT_FLOAT_EQ(pvPower(*dtu, hm, 0), 3.5f);
  // The restarted simulator counts from zero: one connection was enough for the whole refresh.
  EXPECT_EQ(simulated->tcpConnectionsAccepted(), 1u);

  // And writes reconnect too.
  simulated->dropTcpConnections();
  std::vector<long long> all;
  // The simulator is still running here and only the connection is gone. The write has to notice
  // that, connect again and still succeed within this one call.
  EXPECT_TRUE(dtu->setStatusMicroinverters(0, "onOff", all));
  EXPECT_EQ(simulated->statusBlock(4).word(sim::statusWord::onOff), 0);
}

TEST_F(TcpLink, ARefusedPortIsNotConnected) {
  const std::string address = simulated->tcpAddress();
  simulated.reset();
  // Nothing listens on the port any more. The constructor still returns an object, so callers
  // learn of the failure from isConnected() and find no microinverters in it.
  Dtu dtu(address.c_str(), quiet());
  EXPECT_FALSE(dtu.isConnected());
  EXPECT_TRUE(dtu.empty());
}

}  // namespace

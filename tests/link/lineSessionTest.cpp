// A program's line to a DTU through the session: the discovery serves as the
// first refresh, turns nest and keep other programs out, the check before a
// write, a serial line that goes away, and a network DTU's turns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "addressLock/addressLock.h"
#include "hoymiles/dtu.h"
#include "link/lineSession.h"
#include "plantFixture.h"
#include "simulator/simulatedDtu.h"

using namespace std::chrono_literals;

namespace {

// Discovers the plant in runs every time the line opens.
class Discovering : public PlantSource {
 public:
  std::unique_ptr<Dtu> plantFor(const LineSessionSettings& line, const Dtu* before,
                                std::string& problem) override {
    ++calls;
    hadPlantBefore = before != nullptr;
    auto dtu = std::make_unique<Dtu>(line.device.c_str(), line.link, Discovery::inRuns);
    if (!dtu->isConnected() || dtu->empty()) {
      problem = "no plant there";
      return nullptr;
    }
    return dtu;
  }
  int calls = 0;
  bool hadPlantBefore = false;
};

void buildPlant(sim::SimulatedDtu& dtu) {
  dtu.addMicroinverter(plant::portOf(0x0001), 2);
  dtu.addMicroinverter(plant::portOf(0x0002), 1);
}

LineSessionSettings settingsFor(const std::string& device) {
  LineSessionSettings settings;
  settings.device = device;
  settings.link.trace = false;
  settings.link.responseTimeout = 200ms;
  // Long enough for no turn to fail on a busy machine, short enough for a
  // turn that must fail to come back soon.
  settings.lockPatience = 300ms;
  return settings;
}

std::size_t writesIn(const std::vector<sim::Request>& requests) {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(),
                    [](const sim::Request& request) { return request.function == 0x06; }));
}

std::string scratchPath(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "." +
         std::to_string(getpid());
}

}  // namespace

// A session opened on a simulated DTU's pseudo-terminal.
class LineSessionTest : public ::testing::Test {
 protected:
  LineSessionTest() : session(settingsFor(simulated.devicePath())) {}
  void SetUp() override {
    buildPlant(simulated);
    ASSERT_FALSE(session.open(source).any());
  }

  sim::SimulatedDtu simulated;
  LineSession session;
  Discovering source;
};

TEST_F(LineSessionTest, TheDiscoveryIsTheFirstRefreshAndTurnsNestAndKeepOthersOut) {
  ASSERT_TRUE(session.isOpen());
  ASSERT_NE(session.dtu(), nullptr);
  EXPECT_EQ(session.dtu()->getMicroinverters().size(), 2u);

  ASSERT_TRUE(simulated.waitUntilIdle(10s));
  const std::size_t afterDiscovery = simulated.requests().size();
  const SessionRefresh first = session.refresh({}, RefreshScope::dataAndStatus);
  EXPECT_TRUE(first.sent);
  EXPECT_TRUE(first.fromDiscovery);
  EXPECT_TRUE(first.outcome.allFresh());
  EXPECT_EQ(simulated.requests().size(), afterDiscovery)
      << "the discovery's refresh went out again";
  const SessionRefresh second = session.refresh({}, RefreshScope::dataOnly);
  EXPECT_TRUE(second.sent);
  EXPECT_FALSE(second.fromDiscovery);
  EXPECT_TRUE(second.outcome.allFresh());
  EXPECT_GT(simulated.requests().size(), afterDiscovery);

  LineSession other(settingsFor(simulated.devicePath()));
  Discovering otherSource;
  {
    LineSession::Turn whole(session);
    ASSERT_TRUE(whole.taken());
    // Another program meanwhile waits out its patience and is told who holds the line.
    const LineProblem busy = other.open(otherSource);
    EXPECT_EQ(busy.kind, LineProblem::Kind::busy);
    EXPECT_NE(busy.holder.find("pid " + std::to_string(getpid())), std::string::npos)
        << busy.holder;
    EXPECT_EQ(otherSource.calls, 0);
    // A write inside the turn takes no second lock, which would wait for ever on the first.
    const SessionWrite off = session.write(plant::serialOf(0x0001), StatusSetting::onOff, 0, true);
    EXPECT_TRUE(off.sent);
    EXPECT_TRUE(off.acknowledged) << off.error;
    EXPECT_EQ(simulated.statusBlock(0).word(sim::statusWord::onOff), 0);
  }
  // The turn over, the other program gets its own.
  EXPECT_FALSE(other.open(otherSource).any());
  EXPECT_EQ(otherSource.calls, 1);
}

TEST_F(LineSessionTest, AWriteWhoseBlocksCarryAnotherMicroinverterNowIsNotSent) {
  // Another microinverter in the first one's place.
  simulated.setDataBlock(0, plant::portOf(0x0003).portNumber(1));
  simulated.setDataBlock(1, plant::portOf(0x0003).portNumber(2));
  const SessionWrite write =
      session.write(plant::serialOf(0x0001), StatusSetting::limitActivePower, 50, true);
  EXPECT_TRUE(write.checkFailed);
  EXPECT_FALSE(write.sent);
  EXPECT_FALSE(write.acknowledged);
  EXPECT_EQ(write.error, ESTALE);
  ASSERT_TRUE(simulated.waitUntilIdle(10s));
  EXPECT_EQ(writesIn(simulated.requests()), 0u);
  EXPECT_EQ(simulated.statusBlock(0).word(sim::statusWord::powerLimit), 100);

  session.close();
  const SessionWrite closed = session.write(plant::serialOf(0x0002), StatusSetting::onOff, 0, true);
  EXPECT_FALSE(closed.sent);
  EXPECT_EQ(closed.error, ENOTCONN);
  EXPECT_EQ(closed.problem.kind, LineProblem::Kind::notOpen);
}

TEST(LineSessionOnAGoingLine, ASerialLineThatGoesIsClosedAndOpenedAgainOnTheDeviceThatComesBack) {
  const std::string link = scratchPath("lineSessionDevice");
  unlink(link.c_str());
  auto simulated = std::make_unique<sim::SimulatedDtu>();
  buildPlant(*simulated);
  ASSERT_EQ(symlink(simulated->devicePath().c_str(), link.c_str()), 0);
  LineSession session(settingsFor(link));
  Discovering source;
  ASSERT_FALSE(session.open(source).any());
  EXPECT_FALSE(source.hadPlantBefore);
  EXPECT_TRUE(session.deviceSeen());
  session.refresh({}, RefreshScope::dataAndStatus);  // the discovery's

  // Pulled out: the line fails, the device's name goes.
  simulated->addFault(sim::FaultMatch::anyRequest(), sim::Fault::closeLine());
  const SessionRefresh failed = session.refresh({}, RefreshScope::dataOnly);
  ASSERT_TRUE(failed.sent);
  EXPECT_FALSE(failed.outcome.anyFresh());
  EXPECT_TRUE(failed.lineClosed);
  EXPECT_FALSE(session.isOpen());
  simulated.reset();
  ASSERT_EQ(unlink(link.c_str()), 0);
  EXPECT_TRUE(session.deviceIsGone());
  EXPECT_EQ(session.whyNoAnswer(EIO), "the device is gone");
  const LineProblem absent = session.open(source);
  EXPECT_EQ(absent.kind, LineProblem::Kind::cannotOpen);
  EXPECT_EQ(absent.error, ENOENT);
  // Meanwhile the plant known before stays, ageing.
  ASSERT_NE(session.dtu(), nullptr);
  EXPECT_EQ(session.refresh({}, RefreshScope::dataOnly).problem.kind, LineProblem::Kind::notOpen);

  // Plugged in again under the same name.
  sim::SimulatedDtu back;
  buildPlant(back);
  ASSERT_EQ(symlink(back.devicePath().c_str(), link.c_str()), 0);
  EXPECT_FALSE(session.open(source).any());
  EXPECT_TRUE(source.hadPlantBefore);
  EXPECT_TRUE(session.refresh({}, RefreshScope::dataAndStatus).outcome.allFresh());
  unlink(link.c_str());
}

TEST(LineSessionOverTcp, ANetworkDtusTurnEndsWithItsConnectionClosedAndKeepsOthersOut) {
  sim::DtuOptions options;
  options.tcp = sim::TcpEndpoint{};
  options.tcp->maxClients = 1;
  sim::SimulatedDtu simulated(options);
  buildPlant(simulated);
  const std::string address = simulated.tcpAddress();
  const std::string lockFile = AddressLock::lockFileFor(address);
  LineSession session(settingsFor(address));
  Discovering source;
  ASSERT_FALSE(session.open(source).any());
  EXPECT_TRUE(session.isNetwork());
  auto connectionsClose = [&simulated] {
    // However slow the machine, the device sees a closed connection long before this.
    for (int i = 0; i < 1000 && simulated.tcpConnectionsOpen() > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return simulated.tcpConnectionsOpen() == 0;
  };
  EXPECT_TRUE(connectionsClose()) << "the opening turn left its connection open";
  EXPECT_TRUE(session.refresh({}, RefreshScope::dataAndStatus).fromDiscovery);

  LineSession other(settingsFor(address));
  Discovering otherSource;
  {
    LineSession::Turn turn(session);
    ASSERT_TRUE(turn.taken());
    EXPECT_TRUE(session.refresh({}, RefreshScope::dataOnly).outcome.allFresh());
    EXPECT_EQ(simulated.tcpConnectionsOpen(), 1u);
    const LineProblem busy = other.open(otherSource);
    EXPECT_EQ(busy.kind, LineProblem::Kind::busy);
    EXPECT_EQ(busy.lockFile, lockFile);
    EXPECT_EQ(busy.holder, "process " + std::to_string(getpid()));
  }
  EXPECT_TRUE(connectionsClose());
  // A dropped connection is made again by the next turn, without a new discovery.
  simulated.dropTcpConnections();
  EXPECT_TRUE(session.refresh({}, RefreshScope::dataOnly).outcome.allFresh());
  EXPECT_TRUE(session.isOpen());
  EXPECT_EQ(source.calls, 1);
  EXPECT_EQ(simulated.tcpConnectionsRefused(), 0u);
  unlink(lockFile.c_str());
}

// dtuctl as a child process over each link a DTU can be reached by: the
// same listings and writes over the serial line and Modbus TCP, one clear
// message for a network address that leads nowhere, the line lock shared
// with other programs, and a watch that gets through a dropped connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "addressLock/addressLock.h"
#include "childProcess.h"
#include "simulator/request.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"
#include "toolPaths.h"

namespace {

using namespace std::chrono_literals;

const std::string hmSerial = "116100000011";
const std::string miSerial = "106100000022";
// Long enough for a loaded machine to answer what is meant to be answered.
const std::string timeout = "0.2";

// Port 0 lets the system pick a free TCP port, so tests do not compete for a fixed one; a test
// that restarts the DTU passes the old port instead. The order of the addPort calls gives the
// first serial number the port indices 0 and 1 and the second one index 2.
std::unique_ptr<sim::SimulatedDtu> servingBothLinks(std::uint16_t port = 0) {
  sim::DtuOptions options;
  options.tcp = sim::TcpEndpoint{"127.0.0.1", port};
  auto dtu = std::make_unique<sim::SimulatedDtu>(options);
  // This port counts the microinverter's own ports from 1 and hides the parameter of the same
  // name, which options has already taken.
  for (std::uint16_t port = 1; port <= 2; ++port) {
    dtu->addPort(sim::DataBlock()
                     .serial(hmSerial)
                     .portNumber(port)
                     .pvVoltage(30.0)
                     .currentRegister(150)
                     .pvPower(45.0)
                     .todayProduction(120));
  }
  dtu->addPort(sim::DataBlock()
                   .serial(miSerial)
                   .portNumber(1)
                   .pvVoltage(32.0)
                   .currentRegister(12)
                   .pvPower(40.0)
                   .todayProduction(55));
  return dtu;
}

// dtuctl leaves the lock file of each network address it used, as every
// program that shares a DTU must; a test removes the ones it caused.
class LockFileRemoval {
 public:
  // The file names are worked out here, from the addresses alone, so the removal still works after
  // the DTU is gone.
  explicit LockFileRemoval(std::vector<std::string> addresses) {
    for (const auto& address : addresses) {
      files.push_back(AddressLock::lockFileFor(address));
    }
  }
  // A destructor also runs when an ASSERT leaves the test early. The result of unlink is ignored,
  // because a program that stopped before it took the lock may have left no file.
  ~LockFileRemoval() {
    for (const auto& file : files) {
      unlink(file.c_str());
    }
  }
  // A copy would delete the same files a second time, and too early if it went out of scope first.
  LockFileRemoval(const LockFileRemoval&) = delete;
  LockFileRemoval& operator=(const LockFileRemoval&) = delete;

 private:
  std::vector<std::string> files;
};

// Picks out the lines that begin with the tool's own prefix, in their order, so that other text on
// standard error does not disturb the comparison.
std::vector<std::string> dtuctlErrorLines(const std::string& err) {
  std::vector<std::string> found;
  for (const auto& line : child::lines(err)) {
    if (line.rfind("dtuctl: ", 0) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

TEST(DtuctlOverTcp, ListsAndWritesAsOnTheSerialLine) {
  auto dtu = servingBothLinks();
  const LockFileRemoval removal({dtu->tcpAddress()});
  const std::vector<std::string> list = {"--timeout", timeout, "list", "--today", "--total"};
  auto withDevice = [](const std::string& device, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--device", device});
    return arguments;
  };
  const auto serial = child::run(toolPath::dtuctl, withDevice(dtu->devicePath(), list));
  const auto tcp = child::run(toolPath::dtuctl, withDevice(dtu->tcpAddress(), list));
  ASSERT_EQ(serial.status, 0) << serial.err;
  ASSERT_EQ(tcp.status, 0) << tcp.err;
  // The same listing but for its first line, the time of each run, which
  // may lie in the next second on a busy machine.
  const auto afterTime = [](const std::string& out) { return out.substr(out.find('\n') + 1); };
  EXPECT_EQ(afterTime(tcp.out), afterTime(serial.out));
  EXPECT_NE(tcp.out.find("Microinverter: " + hmSerial), std::string::npos) << tcp.out;
  EXPECT_NE(tcp.out.find("TodayProduction: 240Wh"), std::string::npos) << tcp.out;
  EXPECT_EQ(tcp.err, "");

  const auto limited = child::run(
      toolPath::dtuctl,
      withDevice(dtu->tcpAddress(), {"--timeout", timeout, "limit", "40", "--serial", miSerial}));
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(dtu->statusBlock(2).word(sim::statusWord::powerLimit), 40);
  EXPECT_EQ(dtu->statusBlock(0).word(sim::statusWord::powerLimit), 100);

  dtu->addFault(sim::FaultMatch::anyRequest().function(sim::functionCode::writeSingleRegister),
                sim::Fault::exception(sim::exceptionCode::illegalDataAddress));
  const auto refused =
      child::run(toolPath::dtuctl, withDevice(dtu->tcpAddress(), {"--timeout", timeout, "off"}));
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_EQ(dtu->statusBlock(0).word(sim::statusWord::onOff), 1);
}

TEST(DtuctlOverTcp, AnAddressThatLeadsNowhereGetsOneLineAndItsStatus) {
  // A port that was free a moment ago: nothing listens there any more.
  std::string refusedAddress;
  {
    // The DTU lives for this block alone; its destruction closes the port, and just the address is
    // kept.
    auto gone = servingBothLinks();
    refusedAddress = gone->tcpAddress();
  }
  // The second address carries port 502, the standard one for Modbus TCP, because the lock file is
  // named for the full address even when the command line leaves the port out. Names under
  // .invalid are reserved and do not resolve.
  const LockFileRemoval removal({refusedAddress, "tcp://no-such-dtu.invalid:502"});
  struct Case {
    std::string address;
    int status;
    std::string says;
  };
  // Status 2 goes with an address that is malformed as text, status 1 with a well-formed one that
  // cannot be reached.
  const std::vector<Case> cases = {
      {"tcp://", 2, "names no host"},
      {"tcp://127.0.0.1:99999", 2, "is not a number from 1 to 65535"},
      {"tcp://[::1", 2, "no closing ]"},
      {"tcp://no-such-dtu.invalid", 1, "cannot find the host no-such-dtu.invalid"},
      {refusedAddress, 1, "cannot connect to " + refusedAddress + ": Connection refused"},
  };
  for (const Case& c : cases) {
    const auto outcome =
        child::run(toolPath::dtuctl, {"--device", c.address, "--timeout", timeout, "list"});
    EXPECT_EQ(outcome.status, c.status) << c.address << ": " << outcome.err;
    const auto lines = child::lines(outcome.err);
    // This counts all lines of standard error, not just those with the tool's prefix, so a stray
    // message from a library would fail here too.
    ASSERT_EQ(lines.size(), 1u) << c.address << ": " << outcome.err;
    EXPECT_EQ(lines[0].rfind("dtuctl: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_EQ(outcome.out, "") << c.address;
  }
}

TEST(DtuctlOverTcp, WaitsForTheLockThatAnotherProgramHolds) {
  auto dtu = servingBothLinks();
  const LockFileRemoval removal({dtu->tcpAddress()});
  // The lock must be taken before the child starts, or dtuctl could get to the DTU first.
  AddressLock other(AddressLock::lockFileFor(dtu->tcpAddress()));
  ASSERT_TRUE(other.acquire(0ms));

  child::Background list(toolPath::dtuctl,
                         {"--device", dtu->tcpAddress(), "--timeout", timeout, "list", "--json"});
  // While the lock is held, dtuctl does not say a word to the DTU.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(dtu->requests().empty());
  // Not even a connection may be opened while waiting, since a DTU that serves few clients would
  // already be blocked by it.
  EXPECT_EQ(dtu->tcpConnectionsAccepted(), 0u);
  other.release();

  // The release lets the waiting child go on, and its listing must then succeed as if nothing had
  // been in the way.
  const auto outcome = list.wait(20s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find(hmSerial), std::string::npos);
  EXPECT_FALSE(dtu->requests().empty());
}

TEST(DtuctlOverTcp, GivesUpOnALockHeldTooLongAndNamesItsHolder) {
  auto dtu = servingBothLinks();
  const LockFileRemoval removal({dtu->tcpAddress()});
  AddressLock other(AddressLock::lockFileFor(dtu->tcpAddress()));
  ASSERT_TRUE(other.acquire(0ms));
  // The lock stays held for the whole run, so the child can end only by giving up on its own.
  const auto outcome = child::run(toolPath::dtuctl, {"--device", dtu->tcpAddress(), "list"});
  EXPECT_EQ(outcome.status, 1);
  // The holder is this test process, which is why the message must contain getpid().
  EXPECT_EQ(
      dtuctlErrorLines(outcome.err),
      std::vector<std::string>{"dtuctl: the DTU at " + dtu->tcpAddress() +
                               " is in use by process " + std::to_string(getpid()) +
                               " (lock file " + other.path() + "); try again when it is done"});
  EXPECT_TRUE(dtu->requests().empty());
}

TEST(DtuctlOverTcp, WatchGetsThroughADroppedConnection) {
  auto dtu = servingBothLinks();
  const LockFileRemoval removal({dtu->tcpAddress()});
  child::Background watch(
      toolPath::dtuctl, {"--device", dtu->tcpAddress(), "--timeout", timeout, "watch", "--interval",
                         "0.05", "--count", "6", "--json"});
  // A first listing proves that the connection is up before it gets dropped.
  ASSERT_TRUE(watch.readLine(10s));
  // The DTU restarts: the next refresh finds the connection gone.
  dtu->dropTcpConnections();
  std::vector<std::string> listings;
  // The loop ends when readLine has no more lines to give, which happens once the child has
  // finished its count.
  while (auto line = watch.readLine(10s)) {
    listings.push_back(*line);
  }
  const auto outcome = watch.wait(10s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Six refreshes were asked for and one listing was read above. Five more means that the drop did
  // not cost a listing.
  ASSERT_EQ(listings.size(), 5u) << outcome.err;
  EXPECT_NE(listings.back().find("\"dataAge\":0"), std::string::npos) << listings.back();
  // Besides the first connection, at least one more after the drop.
  EXPECT_GE(dtu->tcpConnectionsAccepted(), 2u);
}

TEST(DtuctlOverTcp, ProgramsTakeTurnsOnADtuThatServesOneClientAtATime) {
  sim::DtuOptions options;
  // The third value is the number of clients served at a time, and the test depends on it being 1.
  options.tcp = sim::TcpEndpoint{"127.0.0.1", 0, 1};
  sim::SimulatedDtu dtu(options);
  dtu.addPort(sim::DataBlock().serial(hmSerial).portNumber(1).pvPower(45.0));
  const std::string address = dtu.tcpAddress();
  const LockFileRemoval removal({address});

  // Without --count the watch goes on until it gets a signal, so it competes for the DTU during
  // all the runs below.
  child::Background watch(toolPath::dtuctl, {"--device", address, "--timeout", "0.5", "watch",
                                             "--interval", "0.05", "--json"});
  ASSERT_TRUE(watch.readLine(10s));
  // Between its refreshes the watch leaves the DTU to others.
  for (int run = 0; run < 3; ++run) {
    const auto list =
        child::run(toolPath::dtuctl, {"--device", address, "--timeout", "0.5", "list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(hmSerial), std::string::npos);
    // The limit differs in each run, 50, 51 and 52, so the check below cannot be met by the value
    // of the run before.
    const auto limit = child::run(toolPath::dtuctl, {"--device", address, "--timeout", "0.5",
                                                     "limit", std::to_string(50 + run)});
    EXPECT_EQ(limit.status, 0) << limit.err;
    EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::powerLimit), 50 + run);
  }
  watch.signal(SIGTERM);
  const auto outcome = watch.wait(10s);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(dtuctlErrorLines(outcome.err), std::vector<std::string>{}) << outcome.err;
  // With room for one client, a single overlap would have been counted as a refused connection.
  // Zero shows that the watch also closes its connection between refreshes.
  EXPECT_EQ(dtu.tcpConnectionsRefused(), 0u);
}

// The first microinverter's data age in one line of watch --json.
int firstAge(const std::string& line) {
  // at() throws when a key or the first entry is missing, so an incomplete line fails the test
  // instead of giving an age.
  return nlohmann::json::parse(line).at("microinverters").at(0).at("dataAge").get<int>();
}

TEST(DtuctlOverTcp, WatchWaitsForADtuThatRestartsAndSaysWhenItAnswersAgain) {
  auto dtu = servingBothLinks();
  const std::uint16_t port = dtu->tcpPort();
  const std::string address = dtu->tcpAddress();
  const LockFileRemoval removal({address});
  child::Background watch(toolPath::dtuctl, {"--device", address, "--timeout", timeout, "watch",
                                             "--interval", "0.05", "--json"});
  auto line = watch.readLine(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(firstAge(*line), 0);

  dtu.reset();  // down: nothing listens on the port any more
  bool sawOutage = false;
  for (int i = 0; i < 200 && !sawOutage && (line = watch.readLine(10s)); ++i) {
    sawOutage = firstAge(*line) > 0;
  }
  ASSERT_TRUE(sawOutage);

  dtu = servingBothLinks(port);  // back, on the same port
  bool sawAnswer = false;
  for (int i = 0; i < 200 && !sawAnswer && (line = watch.readLine(10s)); ++i) {
    sawAnswer = firstAge(*line) == 0;
  }
  EXPECT_TRUE(sawAnswer);
  watch.signal(SIGTERM);
  const auto outcome = watch.wait(10s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0) << outcome.err;

  const auto said = dtuctlErrorLines(outcome.err);
  ASSERT_GE(said.size(), 2u) << outcome.err;
  EXPECT_EQ(said.front().rfind("dtuctl: the DTU stopped answering on " + address + ": ", 0), 0u)
      << said.front();
  EXPECT_NE(said.front().find("a new one fails (Connection refused)"), std::string::npos)
      << said.front();
  EXPECT_NE(said.front().find("(check the network and the DTU's power)"), std::string::npos)
      << said.front();
  EXPECT_EQ(said.back().rfind("dtuctl: the DTU on " + address + " is answering again after ", 0),
            0u)
      << said.back();

  // A network DTU is connected to again on the plant known, without a new
  // discovery: what the DTU back on its port was asked is the refresh of
  // the three known blocks (0x4000 on) and their status, never a read past
  // them nor the SunSpec block that a discovery reads.
  EXPECT_EQ(said.back().find("reopened the line"), std::string::npos) << said.back();
  const auto asked = dtu->requests();
  ASSERT_FALSE(asked.empty());
  for (const sim::Request& request : asked) {
    EXPECT_EQ(request.unit, 101) << testing::PrintToString(request);
    if (request.address >= 0x4000 && request.address < 0x5000) {
      EXPECT_LE(request.address + request.value, 0x4000 + 3 * 25)
          << testing::PrintToString(request);
    }
  }
}

}  // namespace

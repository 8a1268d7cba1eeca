// The simulated DTU over Modbus TCP, as the real libmodbus TCP client sees
// it: the same registers, request log and faults as on its serial line.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "modbusClient.h"
#include "plant.h"
#include "simulator/simulatedDtu.h"

namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultMatch;
using simtest::dataWords;
using simtest::ModbusClient;
using simtest::ModbusResult;
using simtest::TcpPeer;

constexpr std::uint16_t dataBase = 0x4000;
constexpr std::uint16_t statusBase = 0xD006;

// Uses the endpoint's defaults, so a test learns the port from tcpPort() once the DTU is running.
sim::DtuOptions withTcp() {
  sim::DtuOptions options;
  options.tcp = sim::TcpEndpoint{};
  return options;
}

// True once the client's socket has bytes to read, within a bound.
bool waitForBytes(modbus_t* context) {
  // The wait is bounded at 5000 ms; poll() returns 0 when that runs out, which reads as false.
  pollfd fd{modbus_get_socket(context), POLLIN, 0};
  return poll(&fd, 1, 5000) == 1;
}

class TcpLink : public ::testing::Test {
 protected:
  TcpLink() {
    dtu.addPort(simtest::portBlock(0), simtest::portStatus(0));
    dtu.addPort(simtest::portBlock(1), simtest::portStatus(1));
  }
  TcpPeer peer() const { return {"127.0.0.1", dtu.tcpPort()}; }

  // Has to stay above client: peer() asks dtu for its port while client is being initialised. The
  // ports are added in the constructor body, after both members exist.
  sim::SimulatedDtu dtu{withTcp()};
  ModbusClient client{peer(), 101};
};

TEST_F(TcpLink, ServesTheSameRegistersAsTheSerialLine) {
  // A second client on the pty of the same DTU, so both links are in use during the test.
  ModbusClient serial(dtu.devicePath(), 101);
  EXPECT_EQ(client.readInput(dataBase, 50).words, simtest::join({dataWords(0), dataWords(1)}));
  EXPECT_EQ(client.readHolding(dataBase + 25, 19).words, dataWords(1, 0, 19));
  EXPECT_EQ(client.readInput(dataBase, 50).words, serial.readInput(dataBase, 50).words);

  // A write over one link shows on the other: one register model.
  EXPECT_EQ(client.writeRegister(statusBase + 6 + 1, 37).rc, 1);
  EXPECT_EQ(serial.readInput(statusBase + 6, 6).words[1], 37);
  EXPECT_EQ(dtu.statusBlock(1).word(sim::statusWord::powerLimit), 37);

  client.setUnit(102);
  EXPECT_EQ(client.readHolding(0, 20).words, simtest::zeros(20));

  // Requests from both links share one log, in order of arrival. The third and fourth entries are
  // the two reads compared with each other above; C++ may evaluate them in either order, but the
  // entries are equal, so the list holds both ways.
  const std::vector<sim::Request> expected{
      {101, 0x04, dataBase, 50}, {101, 0x03, dataBase + 25, 19},  {101, 0x04, dataBase, 50},
      {101, 0x04, dataBase, 50}, {101, 0x06, statusBase + 7, 37}, {101, 0x04, statusBase + 6, 6},
      {102, 0x03, 0, 20}};
  EXPECT_EQ(dtu.requests(), expected);
  EXPECT_EQ(dtu.tcpAddress(), "tcp://127.0.0.1:" + std::to_string(dtu.tcpPort()));
}

TEST_F(TcpLink, ServesSeveralConnectionsAtOnce) {
  ModbusClient second(peer(), 101);
  EXPECT_EQ(client.readInput(statusBase, 6).words, simtest::statusWords(0));
  EXPECT_EQ(second.readInput(statusBase + 6, 6).words, simtest::statusWords(1));
  // Both clients have had an answer by now, so both connections have been accepted and counted.
  EXPECT_EQ(dtu.tcpConnectionsAccepted(), 2u);
}

// One fault, the errno it causes in the client, and what it does to the connection.
struct TcpFaultCase {
  const char* name;
  Fault fault;
  int error;  // errno of the failed read
  // Whether the connection is gone afterwards: the next read then fails at
  // once and only a new connection answers.
  bool dropsConnection;
};

std::ostream& operator<<(std::ostream& out, const TcpFaultCase& c) { return out << c.name; }

class TcpFault : public TcpLink, public ::testing::WithParamInterface<TcpFaultCase> {};

TEST_P(TcpFault, FailsTheReadAsOnTheWireAndLeavesTheNextOneRight) {
  const TcpFaultCase& c = GetParam();
  // The fault is used up by the first request it matches. The count of 1 below and the correct
  // read at the end both depend on that.
  dtu.addFault(FaultMatch::anyRequest(), c.fault);
  const ModbusResult failed = client.readInput(dataBase, 25);
  EXPECT_FALSE(failed.ok()) << failed;
  EXPECT_EQ(failed.error, c.error) << modbus_strerror(failed.error);
  EXPECT_EQ(dtu.faultCounts().of(c.fault.kind), 1u);

  if (c.dropsConnection) {
    // Nothing is injected for this read. It fails because the connection is gone, and it stays
    // gone until reconnect().
    const ModbusResult after = client.readInput(dataBase, 25);
    EXPECT_FALSE(after.ok()) << after;
    ASSERT_TRUE(client.reconnect()) << modbus_strerror(errno);
  } else {
    // Whatever is left of a spoiled reply must not pass for the next one.
    modbus_flush(client.context());
  }
  EXPECT_EQ(client.readInput(dataBase + 25, 25).words, dataWords(1)) << c.name;
  // Counted once served: accept() may come after the client's connect().
  EXPECT_EQ(dtu.tcpConnectionsAccepted(), c.dropsConnection ? 2u : 1u);
}

// A reply with a foreign transaction id or too few registers arrives but is rejected as
// EMBBADDATA, while one that never comes is a timeout. Closing the connection, before or within a
// reply, makes libmodbus report ECONNRESET.
INSTANTIATE_TEST_SUITE_P(
    Faults, TcpFault,
    ::testing::Values(
        TcpFaultCase{"silence", Fault::silence(), ETIMEDOUT, false},
        TcpFaultCase{"exception", Fault::exception(0x02), EMBXILADD, false},
        TcpFaultCase{"otherTransactionId", Fault::otherTransactionId(), EMBBADDATA, false},
        TcpFaultCase{"fewerRegisters", Fault::fewerRegisters(2), EMBBADDATA, false},
        TcpFaultCase{"droppedConnection", Fault::closeLine(), ECONNRESET, true},
        TcpFaultCase{"droppedInTheMiddleOfAReply", Fault::cutReply(), ECONNRESET, true}),
    [](const ::testing::TestParamInfo<TcpFaultCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(TcpLink, AReplyFromAnotherUnitGoesOutUnderThatUnit) {
  dtu.addFault(FaultMatch::anyRequest(), Fault::replyFromUnit(7));
  std::vector<std::uint8_t> reply;
  const ModbusResult result = client.rawRequest({101, 0x04, 0x40, 0x00, 0x00, 0x19}, reply);
  ASSERT_TRUE(result.ok()) << result;
  // The TCP header takes 7 bytes and ends with the unit, hence reply[6]. Then come function and
  // byte count, and 25 registers of 2 bytes: 59 in all.
  ASSERT_EQ(reply.size(), 7u + 2 + 50);
  EXPECT_EQ(reply[6], 7);
  EXPECT_EQ(reply[7], 0x04);
  // libmodbus 3.1.6 checks a TCP reply's transaction id but not its unit.
  dtu.addFault(FaultMatch::anyRequest(), Fault::replyFromUnit(7));
  EXPECT_EQ(client.readInput(dataBase, 25).words, dataWords(0));
}

TEST_F(TcpLink, ALateReplyIsToldApartByItsTransactionId) {
  // The late reply reaches the client before the answer to its next
  // request; on a serial line it would pass for that answer, here its id
  // gives it away.
  dtu.addFault(FaultMatch::requestAt(0), Fault::delay(100ms));
  const ModbusResult late = client.readInput(dataBase, 25);
  EXPECT_EQ(late.error, ETIMEDOUT) << late;
  ASSERT_TRUE(waitForBytes(client.context()));
  // This read takes in the late reply, sees the wrong transaction id and fails. Its own answer is
  // then still to come.
  const ModbusResult next = client.readInput(dataBase + 25, 25);
  EXPECT_EQ(next.error, EMBBADDATA) << next;

  // Wait for that answer before flushing. Flushed too early, it would arrive afterwards and spoil
  // the last read in the same way.
  ASSERT_TRUE(waitForBytes(client.context()));
  modbus_flush(client.context());
  EXPECT_EQ(client.readInput(dataBase + 25, 25).words, dataWords(1));
}

TEST_F(TcpLink, ADroppedConnectionIsAcceptedAgainAsADeviceThatRestarted) {
  EXPECT_TRUE(client.readInput(dataBase, 25).ok());
  dtu.dropTcpConnections();
  EXPECT_EQ(dtu.tcpConnectionsOpen(), 0u);
  // The client notices the loss only when it next uses the connection, so one read has to fail
  // before it reconnects.
  const ModbusResult dropped = client.readInput(dataBase, 25);
  EXPECT_FALSE(dropped.ok()) << dropped;
  ASSERT_TRUE(client.reconnect()) << modbus_strerror(errno);
  EXPECT_EQ(client.readInput(dataBase, 25).words, dataWords(0));
  EXPECT_EQ(dtu.tcpConnectionsAccepted(), 2u);
}

TEST_F(TcpLink, AHeaderNoClientSendsClosesTheConnection) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(dtu.tcpPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Limits recv() to 5 seconds, so a connection left open fails the test instead of blocking it.
  timeval patience{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // Bytes 2 and 3 are the protocol id, 7 here where Modbus has 0. The rest is a well-formed read
  // of 25 registers at 0x4000 from unit 101, so the id alone is the reason to close.
  const std::uint8_t otherProtocol[] = {0x00, 0x01, 0x00, 0x07, 0x00, 0x06,
                                        0x65, 0x04, 0x40, 0x00, 0x00, 0x19};
  ASSERT_EQ(send(fd, otherProtocol, sizeof otherProtocol, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof otherProtocol));
  std::uint8_t buffer[16];
  // recv() returns 0 when the peer has closed in an orderly way; running out of time would give
  // -1.
  EXPECT_EQ(recv(fd, buffer, sizeof buffer, 0), 0) << "the server should have closed";
  close(fd);
  EXPECT_TRUE(dtu.requests().empty());
  // Other connections are not affected.
  EXPECT_EQ(client.readInput(dataBase, 25).words, dataWords(0));
}

TEST(TcpEndpoint, ADtuThatServesOneClientClosesASecondConnection) {
  sim::DtuOptions options;
  // Port 0 lets the system choose a free port, and the last field is the number of connections
  // served at once.
  options.tcp = sim::TcpEndpoint{"127.0.0.1", 0, 1};
  sim::SimulatedDtu dtu(options);
  dtu.addPort(simtest::portBlock(0));
  const TcpPeer peer{"127.0.0.1", dtu.tcpPort()};
  {
    ModbusClient first(peer, 101);
    EXPECT_EQ(first.readInput(dataBase, 25).words, dataWords(0));
    ModbusClient second(peer, 101);
    // The refusal is looked for on the read, since the system can complete a TCP connect before
    // the server has decided about it.
    const ModbusResult refused = second.readInput(dataBase, 25);
    EXPECT_FALSE(refused.ok()) << refused;
    EXPECT_EQ(dtu.tcpConnectionsRefused(), 1u);
    EXPECT_EQ(first.readInput(dataBase, 25).words, dataWords(0));
  }
  // Once the first has gone, the next one is served.
  for (int i = 0; i < 500 && dtu.tcpConnectionsOpen() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(dtu.tcpConnectionsOpen(), 0u);
  ModbusClient third(peer, 101);
  EXPECT_EQ(third.readInput(dataBase, 25).words, dataWords(0));
  // The first and third clients; the refused one is counted separately.
  EXPECT_EQ(dtu.tcpConnectionsAccepted(), 2u);
}

TEST(TcpEndpoint, ListensOnIpv6Loopback) {
  sim::DtuOptions options;
  options.tcp = sim::TcpEndpoint{"::1", 0};
  // Held by pointer so that it can be built inside the try block and still be used after it.
  std::unique_ptr<sim::SimulatedDtu> dtu;
  try {
    dtu = std::make_unique<sim::SimulatedDtu>(options);
  } catch (const sim::TcpListenError& error) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
  }
  dtu->addPort(simtest::portBlock(0));
  ModbusClient client(TcpPeer{"::1", dtu->tcpPort()}, 101);
  EXPECT_EQ(client.readInput(dataBase, 25).words, dataWords(0));
  // An IPv6 address is put in brackets, which keeps its colons apart from the one before the port.
  EXPECT_EQ(dtu->tcpAddress(), "tcp://[::1]:" + std::to_string(dtu->tcpPort()));
}

TEST(TcpEndpoint, APortInUseIsReported) {
  sim::SimulatedDtu first(withTcp());
  sim::DtuOptions options;
  // first stays alive to the end of the test, so its port is still taken when the second DTU tries
  // to listen on it.
  options.tcp = sim::TcpEndpoint{"127.0.0.1", first.tcpPort()};
  EXPECT_THROW(sim::SimulatedDtu second(options), sim::TcpListenError);
}

}  // namespace

// Replies that answer another request than the one the client waits for, as
// the real libmodbus client sees them: sent twice, late by several time-outs,
// after an exception, one request behind, a write echo that lies, and a data
// block of another port of the same microinverter.

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "modbusClient.h"
#include "plant.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"

namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultKind;
using sim::FaultMatch;
using simtest::dataWords;
using simtest::ModbusClient;
using simtest::ModbusResult;
using simtest::statusWords;
using Clock = std::chrono::steady_clock;

// Port n's 25 data words start at dataBase + 25 * n, and its 6 status words at statusBase + 6 * n.
// So 0xD00C is the first status word of port 1.
constexpr std::uint16_t dataBase = 0x4000;
constexpr std::uint16_t statusBase = 0xD006;

// Splits the time into whole seconds and the remaining microseconds, as libmodbus takes them: 100
// ms becomes 0 and 100000, 5 s becomes 5 and 0.
void setResponseTimeout(ModbusClient& client, std::chrono::microseconds timeout) {
  modbus_set_response_timeout(client.context(), static_cast<uint32_t>(timeout.count() / 1000000),
                              static_cast<uint32_t>(timeout.count() % 1000000));
}

// Waits until the reply of request `index` has put `frames` frames on the line.
sim::Exchange waitForFrames(const sim::SimulatedDtu& dtu, std::size_t index, std::size_t frames) {
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    const auto log = dtu.exchanges();
    // The index is checked before the entry is read, since the request may not be logged yet. Each
    // round takes a new snapshot of the log.
    if ((index < log.size() && log[index].repliesSentAt.size() >= frames) ||
        Clock::now() > deadline) {
      // On a time-out this returns the entry as it stands, or an empty Exchange if there is none.
      // Callers that rely on the number of frames must check repliesSentAt themselves.
      return index < log.size() ? log[index] : sim::Exchange{};
    }
    std::this_thread::sleep_for(1ms);
  }
}

class HostileReplyTest : public ::testing::Test {
 protected:
  // Three ports give three distinct blocks, so a test can tell which request a reply was made for.
  HostileReplyTest() {
    for (std::size_t n = 0; n < 3; ++n) {
      dtu.addPort(simtest::portBlock(n), simtest::portStatus(n));
    }
  }
  sim::SimulatedDtu dtu;
  ModbusClient client{dtu.devicePath(), 101};
};

// Request 0 is answered twice, and the spare copy is taken as the answer to request 1, which asks
// for as many words. A read reply carries unit, function and byte count but no address, so the
// client cannot notice.
TEST_F(HostileReplyTest, AReplySentTwiceBackToBackWaitsForTheNextRequestUnlessFlushed) {
  dtu.addFault(FaultMatch::requestAt(0), Fault::replySentTwice(0us));
  dtu.addFault(FaultMatch::requestAt(2), Fault::replySentTwice(0us));

  EXPECT_EQ(client.readInput(dataBase, 25).words, dataWords(0));
  const auto trapped = client.readInput(dataBase + 25, 25);
  ASSERT_TRUE(trapped.ok()) << trapped;
  EXPECT_EQ(trapped.words, dataWords(0)) << "the second copy answers the next request";

  // The same again, with the client flushing before its next request.
  waitForFrames(dtu, 1, 1);
  // Request 1's own reply is still unread, since the spare copy was taken in its place. The wait
  // above makes sure it has been sent, so this flush removes it instead of missing it.
  dtu.flush();
  EXPECT_EQ(client.readInput(dataBase + 50, 25).words, dataWords(2));
  // With no gap both copies go out in one write, so the second is already waiting when the client
  // discards its unread input.
  modbus_flush(client.context());
  EXPECT_EQ(client.readInput(dataBase + 25, 25).words, dataWords(1));

  const auto log = dtu.exchanges();
  ASSERT_EQ(log.size(), 4u);
  ASSERT_EQ(log[0].repliesSentAt.size(), 2u);
  // Equal times are expected because a gap of 0 sends both copies together; a real gap gives each
  // copy a time of its own.
  EXPECT_EQ(log[0].repliesSentAt[0], log[0].repliesSentAt[1]) << "one write";
  EXPECT_EQ(log[0].fault, FaultKind::duplicate);
  EXPECT_FALSE(log[1].fault.has_value());
  EXPECT_EQ(dtu.faultCounts().of(FaultKind::duplicate), 2u);
}

TEST_F(HostileReplyTest, AReplySentTwiceWithAGapLeavesTheSecondCopyThatMuchLater) {
  dtu.addFault(FaultMatch::requestAt(0), Fault::replySentTwice(40ms));

  EXPECT_EQ(client.readInput(statusBase, 6).words, statusWords(0));
  // Waits until the second copy is out, so that the next read finds it already waiting.
  const sim::Exchange first = waitForFrames(dtu, 0, 2);
  ASSERT_EQ(first.repliesSentAt.size(), 2u);
  EXPECT_GE(first.repliesSentAt[1] - first.repliesSentAt[0], 40ms);

  // A status block carries nothing to tell it by: the copy passes for the
  // next port's status.
  const auto next = client.readInput(statusBase + 6, 6);
  ASSERT_TRUE(next.ok()) << next;
  EXPECT_EQ(next.words, statusWords(0));
}

TEST_F(HostileReplyTest, AReplySeveralTimeOutsLateAnswersALaterRequest) {
  const std::chrono::microseconds timeout = 100ms;
  // 100 ms * 5 / 2 is 250 ms, so the reply comes two and a half time-outs after its request.
  dtu.addFault(FaultMatch::requestAt(0), Fault::delay(timeout * 5 / 2));
  setResponseTimeout(client, timeout);

  EXPECT_EQ(client.readInput(dataBase, 25).error, ETIMEDOUT);
  // The second request goes out at about 100 ms and has to wait some 150 ms more for the late
  // reply. With the old 100 ms limit it would time out as well.
  setResponseTimeout(client, 5s);
  const auto late = client.readInput(dataBase + 50, 25);
  ASSERT_TRUE(late.ok()) << late;
  EXPECT_EQ(late.words, dataWords(0)) << "the first request's reply";

  // The device notes a frame's time once its write returned, which may be
  // after the client has read it.
  ASSERT_TRUE(dtu.waitUntilIdle(5s));
  const auto log = dtu.exchanges();
  ASSERT_GE(log.size(), 1u);
  ASSERT_EQ(log[0].repliesSentAt.size(), 1u);
  EXPECT_GE(log[0].repliesSentAt[0] - log[0].receivedAt, timeout * 5 / 2);
  // The device read the next request while it was busy, so the log shows
  // when the client sent it.
  ASSERT_GE(log.size(), 2u);
  // A request is stamped when the device reads it, not when it serves it, so the second one
  // carries a time before the first reply was sent.
  EXPECT_LT(log[1].receivedAt, log[0].repliesSentAt[0]);
  EXPECT_EQ(Fault::delay(1s).replyDelay, 1000000us);
}

// The first copy answers the read at once, and the second is held back for 150 ms. The write sent
// meanwhile gives up after 50 ms, yet the device still serves it after the copy, so a client error
// does not mean that the write was dropped.
TEST_F(HostileReplyTest, TheDeviceIsIdleOnlyOnceAHeldBackReplyAndTheRequestsBehindItAreDone) {
  dtu.addFault(FaultMatch::requestAt(0), Fault::replySentTwice(150ms));
  EXPECT_EQ(client.readInput(dataBase, 25).words, dataWords(0));
  // Sent while the device waits to send the copy: logged at once, served after.
  EXPECT_EQ(client.writeRegister(statusBase, 0).rc, -1) << "the device is busy with the copy";
  // The write must be in the log before waiting for idle; the idle wait then covers both the
  // held-back copy and the write queued behind it.
  ASSERT_TRUE(dtu.waitForRequests(2, 5s));
  ASSERT_TRUE(dtu.waitUntilIdle(5s));
  const auto log = dtu.exchanges();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].repliesSentAt.size(), 2u);
  EXPECT_EQ(log[1].repliesSentAt.size(), 1u);
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::onOff), 0) << "the write was made after";
}

// The client is told that the request failed although the device carried it out and also sends the
// normal reply. That reply stays on the line and is taken for the answer to the next request.
TEST_F(HostileReplyTest, AnExceptionFollowedByTheRealReplyServesTheRequest) {
  dtu.addFault(FaultMatch::requestAt(0), Fault::exceptionThenReply(0x06));
  dtu.addFault(FaultMatch::requestAt(2), Fault::exceptionThenReply(0x04, 30ms));

  EXPECT_EQ(client.writeRegister(statusBase + 1, 42).error, EMBXSBUSY);
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::powerLimit), 42) << "the write landed";
  std::vector<std::uint8_t> echo;
  // Writes 1 to 0xD00C, port 1's on/off word. The raw call hands back the reply bytes, which show
  // that the echo belongs to the earlier write of 42 to 0xD007.
  const auto trapped = client.rawRequest({101, 0x06, 0xD0, 0x0C, 0x00, 0x01}, echo);
  ASSERT_TRUE(trapped.ok()) << trapped;
  EXPECT_EQ(echo, sim::buildWriteEcho(101, statusBase + 1, 42)) << "the first write's echo";

  waitForFrames(dtu, 1, 1);
  // Removes the second write's own echo, which was left unread when the first one was taken in its
  // place.
  dtu.flush();
  EXPECT_EQ(client.readInput(dataBase, 25).error, EMBXSFAIL);
  // Waits for the real reply that follows the exception 30 ms later. The read of port 1 below then
  // finds port 0's words waiting.
  const sim::Exchange third = waitForFrames(dtu, 2, 2);
  ASSERT_EQ(third.repliesSentAt.size(), 2u);
  EXPECT_GE(third.repliesSentAt[1] - third.repliesSentAt[0], 30ms);
  const auto next = client.readInput(dataBase + 25, 25);
  ASSERT_TRUE(next.ok()) << next;
  EXPECT_EQ(next.words, dataWords(0));
}

// Request 0 has no predecessor, so nothing is sent and the client times out. Request 1 is not
// faulted and gets its own answer, and request 2 gets port 1's words again instead of port 2's.
TEST_F(HostileReplyTest, TheReplyToThePreviousRequestComesInsteadOfThisOne) {
  dtu.addFault(FaultMatch::requestAt(0), Fault::replyToPreviousRequest());
  dtu.addFault(FaultMatch::requestAt(2), Fault::replyToPreviousRequest());
  dtu.addFault(FaultMatch::requestAt(3), Fault::replyToPreviousRequest());

  EXPECT_EQ(client.readInput(dataBase, 25).error, ETIMEDOUT) << "nothing came before it";
  EXPECT_EQ(client.readInput(dataBase + 25, 25).words, dataWords(1));
  EXPECT_EQ(client.readInput(dataBase + 50, 25).words, dataWords(1));
  // A write behind a read gets a read reply, yet the device made it.
  EXPECT_EQ(client.writeRegister(statusBase + 12, 0).rc, -1);
  // The fault replaces just the reply: the write to statusBase + 12, port 2's on/off word, still
  // takes effect.
  EXPECT_EQ(dtu.statusBlock(2).word(sim::statusWord::onOff), 0);
  // The first fault counts as well, although it produced no frame.
  EXPECT_EQ(dtu.faultCounts().of(FaultKind::previousReply), 3u);
}

// A fault and the echo it must produce. The field that the fault leaves alone keeps the requested
// value, so an echo with address 0xD008 still carries 55.
struct EchoCase {
  const char* name;
  Fault fault;
  std::uint16_t echoedAddress;
  std::uint16_t echoedValue;
};

std::ostream& operator<<(std::ostream& out, const EchoCase& c) { return out << c.name; }

class WrongEchoTest : public HostileReplyTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(WrongEchoTest, TheEchoLiesAndTheWriteIsNotMade) {
  const EchoCase& c = GetParam();
  // A limit of 0 keeps the fault armed, so it also meets the status read at the end.
  dtu.addFault(FaultMatch::anyRequest(), c.fault, 0);

  std::vector<std::uint8_t> echo;
  // Asks for 55 in 0xD007. The raw call is used to compare the echo byte for byte with the one the
  // table describes.
  const auto written = client.rawRequest({101, 0x06, 0xD0, 0x07, 0x00, 55}, echo);
  ASSERT_TRUE(written.ok()) << written;
  EXPECT_EQ(echo, sim::buildWriteEcho(101, c.echoedAddress, c.echoedValue));
  // All ports are checked because the echoed address may belong to another port, and a write there
  // would be just as wrong as one at the requested address.
  for (std::size_t port = 0; port < 3; ++port) {
    EXPECT_EQ(dtu.statusBlock(port), simtest::portStatus(port)) << "no write was made";
  }

  // Reads are answered as usual.
  EXPECT_EQ(client.readInput(statusBase, 6).words, statusWords(0));
  // The status read uses the fault too, although its reply is unchanged, which makes two.
  EXPECT_EQ(dtu.faultCounts().of(FaultKind::wrongEcho), 2u);
}

// 0xD008 is another register of the same port. 0xD00D is 0xD007 + 6, the same register one port
// further on.
INSTANTIATE_TEST_SUITE_P(
    Echoes, WrongEchoTest,
    ::testing::Values(EchoCase{"anotherAddress", Fault::echoAnotherAddress(0xD008), 0xD008, 55},
                      EchoCase{"anotherValue", Fault::echoAnotherValue(100), 0xD007, 100},
                      EchoCase{"anotherRegisterOfAnotherPort", Fault::echoAnotherAddress(0xD00D),
                               0xD00D, 55}),
    [](const ::testing::TestParamInfo<EchoCase>& info) { return info.param.name; });

// Microinverter A with three ports at 0, 2 and 3, microinverter B with one at 1.
class SiblingBlockTest : public ::testing::Test {
 protected:
  SiblingBlockTest() {
    for (std::size_t n = 0; n < 4; ++n) {
      // The last serial word decides which ports are siblings: ports 0, 2 and 3 share 0x6780,
      // while port 1 has 0x6789 and so stands alone.
      blocks.push_back(simtest::portBlock(n).serial(0x1161, 0x2345, n == 1 ? 0x6789 : 0x6780));
      dtu.addPort(blocks.back(), simtest::portStatus(n));
    }
  }
  // The first `count` words of a port's block as the device was given it. `count` must not exceed
  // the block's length, since the iterator is advanced unchecked.
  std::vector<std::uint16_t> words(std::size_t port, std::size_t count = 25) const {
    return {blocks[port].words().begin(),
            blocks[port].words().begin() + static_cast<std::ptrdiff_t>(count)};
  }
  std::vector<sim::DataBlock> blocks;
  sim::SimulatedDtu dtu;
  ModbusClient client{dtu.devicePath(), 101};
};

TEST_F(SiblingBlockTest, ADataBlockCarriesAnotherPortOfTheSameMicroinverter) {
  struct Case {
    const char* what;
    std::uint8_t function;
    std::uint16_t address;
    int count;
    std::vector<std::uint16_t> expected;
  };
  // The sibling is the next port with the same serial number, wrapping round at the end: 0 gives
  // 2, 2 gives 3 and 3 gives 0. In a run just the first block that has a sibling is replaced, so
  // ports 0 to 2 come back as 2, 1, 2, and ports 1 to 2 as 1, 3.
  const std::vector<Case> cases = {
      {"discovery's read of port 0 gets port 2", 0x03, dataBase, 19, words(2, 19)},
      {"a refresh of port 3 gets the first port after it, port 0", 0x04, dataBase + 75, 25,
       words(0)},
      {"in a run, only the first port with a sibling is replaced", 0x04, dataBase, 75,
       simtest::join({words(2), words(1), words(2)})},
      {"a run starting at B skips B, which has none", 0x04, dataBase + 25, 50,
       simtest::join({words(1), words(3)})},
      {"B alone goes out unchanged", 0x04, dataBase + 25, 25, words(1)},
      {"a status read goes out unchanged", 0x04, statusBase, 12,
       simtest::join({statusWords(0), statusWords(1)})},
  };
  for (const Case& c : cases) {
    // Arms one use per case. The reads that go out unchanged must use it up as well, or it would
    // carry over into the next case and the count after the loop would fall short.
    dtu.addFault(FaultMatch::anyRequest(), Fault::blockOfSiblingPort());
    const ModbusResult result = client.read(c.function, c.address, c.count);
    ASSERT_TRUE(result.ok()) << c.what << ": " << result;
    EXPECT_EQ(result.words, c.expected) << c.what;
  }
  EXPECT_EQ(dtu.faultCounts().of(FaultKind::siblingBlock), cases.size());
  EXPECT_EQ(client.readInput(dataBase, 25).words, words(0)) << "no fault armed any more";
}

}  // namespace

// Injected faults as the real libmodbus client sees them.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "modbusClient.h"
#include "plant.h"
#include "simulator/simulatedDtu.h"

namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::FaultKind;
using sim::FaultMatch;
using simtest::dataWords;
using simtest::ModbusClient;
using simtest::ModbusResult;

// Port n's 25-word data block starts at dataBase + 25 * n, so a 50-word read from dataBase returns
// port 0's block followed by port 1's.
constexpr std::uint16_t dataBase = 0x4000;
constexpr std::uint16_t statusBase = 0xD006;

// Polls the count of frames sent since the device was created, not since this call. After 5 s it
// returns without reporting a failure, so the caller's next checks have to expose a reply that
// never went out.
void waitForRepliesSent(const sim::SimulatedDtu& dtu, std::uint64_t frames) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (dtu.lineCounters().framesSent < frames && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
}

class FaultTest : public ::testing::Test {
 protected:
  // Two ports let one 50-word read span two blocks and give the ports different words, so that an
  // answer taken from the wrong block shows up.
  FaultTest() {
    dtu.addPort(simtest::portBlock(0), simtest::portStatus(0));
    dtu.addPort(simtest::portBlock(1), simtest::portStatus(1));
  }
  sim::SimulatedDtu dtu;
  // Declared after dtu because it opens dtu's device path; members are destroyed in reverse order,
  // so the client closes before the device goes away. It keeps the default 50 ms response
  // time-out, which the delays in these tests are measured against.
  ModbusClient client{dtu.devicePath(), 101};
};

enum class Call { readHolding, readInput, writeOnOff };

// One row of the fault table: the fault, the request it is tried on and the errno the client must
// report. writeLands matters just for writeOnOff rows, since the reads change no register.
struct FaultCase {
  const char* name;
  Fault fault;
  Call call;
  int error;  // 0: the call succeeds with the correct answer
  // For the write: whether the register changed although the client got
  // an error (the reply was lost or spoiled after the device acted).
  bool writeLands = false;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

class FaultKindTest : public FaultTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Sends the request for one Call value. Its addresses and counts are tied to the expectations in
  // expectCorrect: 19 words from dataBase + 25 must equal the first 19 words of port 1, so change
  // both together.
  ModbusResult call(Call which) {
    switch (which) {
      case Call::readHolding:
        return client.readHolding(dataBase + 25, 19);
      case Call::readInput:
        return client.readInput(dataBase, 50);
      case Call::writeOnOff:
        return client.writeRegister(statusBase, 0);
    }
    // Reached just for a value outside the enum. The empty result has rc 0, which counts as
    // success, so a new Call value needs a case of its own in both switches.
    return {};
  }
  // Checks the words for a read. For a write it checks the one register reported written and the
  // device's own on/off word, because a good reply alone would not prove that the register
  // changed.
  void expectCorrect(Call which, const ModbusResult& result) {
    switch (which) {
      case Call::readHolding:
        EXPECT_EQ(result.words, dataWords(1, 0, 19)) << result;
        break;
      case Call::readInput:
        EXPECT_EQ(result.words, simtest::join({dataWords(0), dataWords(1)})) << result;
        break;
      case Call::writeOnOff:
        EXPECT_EQ(result.rc, 1) << result;
        EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::onOff), 0);
        break;
    }
  }
};

// Sends the same request twice, first with the fault armed and then without it. The second call
// must succeed for each kind of fault, which shows that the fault was used up and left nothing
// behind after the flush.
TEST_P(FaultKindTest, ClientSeesTheFaultOnceThenTheLineRecovers) {
  const FaultCase& c = GetParam();
  // Without a count the fault is good for one request, which is why the repeat below gets a
  // correct answer.
  dtu.addFault(FaultMatch::anyRequest(), c.fault);

  const ModbusResult faulted = call(c.call);
  if (c.error == 0) {
    expectCorrect(c.call, faulted);
  } else {
    EXPECT_EQ(faulted.rc, -1);
    EXPECT_EQ(faulted.error, c.error) << faulted;
  }
  if (c.call == Call::writeOnOff) {
    // The on/off word starts at 1 and the request writes 0. A 1 therefore means that the device
    // never acted, and a 0 beside a client error means that just the reply was spoiled.
    EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::onOff), c.writeLands ? 0 : 1);
  }
  EXPECT_EQ(dtu.faultCounts().of(c.fault.kind), 1u);
  EXPECT_EQ(dtu.faultCounts().total(), 1u);

  // Drops whatever the faulted reply left on the line or still pending, so that the repeat cannot
  // read it as its own answer.
  dtu.flush();
  expectCorrect(c.call, call(c.call));
  // Requests are logged even when the device stays silent, so two entries are expected in the
  // silence rows too. Two equal entries show that the fault alone made the difference.
  EXPECT_EQ(dtu.requests().size(), 2u);
  EXPECT_EQ(dtu.requests()[0], dtu.requests()[1]);
}

// The EMBX errors are libmodbus's errno values for Modbus exception codes, so 0x02 arrives as
// EMBXILADD and 0x06 as EMBXSBUSY. The "noRegistersAtAll" row asks for 200 registers fewer than a
// 19-register reply holds, which covers a cut larger than the reply. The 15 ms delay stays under
// the client's 50 ms time-out, so that row expects success.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultKindTest,
    ::testing::Values(
        FaultCase{"silence", Fault::silence(), Call::readInput, ETIMEDOUT},
        FaultCase{"silenceOnWriteLosesTheRequest", Fault::silence(), Call::writeOnOff, ETIMEDOUT,
                  false},
        FaultCase{"illegalAddress", Fault::exception(0x02), Call::readHolding, EMBXILADD},
        FaultCase{"deviceFailure", Fault::exception(0x04), Call::readInput, EMBXSFAIL},
        FaultCase{"busyRefusesTheWrite", Fault::exception(0x06), Call::writeOnOff, EMBXSBUSY,
                  false},
        FaultCase{"badCrc", Fault::badCrc(), Call::readInput, EMBBADCRC},
        FaultCase{"badCrcAfterTheWriteLanded", Fault::badCrc(), Call::writeOnOff, EMBBADCRC, true},
        FaultCase{"replyFromAnotherUnit", Fault::replyFromUnit(7), Call::readHolding, EMBBADSLAVE},
        FaultCase{"oneRegisterShort", Fault::fewerRegisters(1), Call::readInput, EMBBADDATA},
        FaultCase{"noRegistersAtAll", Fault::fewerRegisters(200), Call::readHolding, EMBBADDATA},
        FaultCase{"garbage", Fault::garbage({0x00, 0xFF, 0x55, 0xAA, 0x00}), Call::readInput,
                  EMBBADCRC},
        FaultCase{"delayWithinTheTimeout", Fault::delay(15ms), Call::readInput, 0}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A selector, how many requests it may hit (0 means no limit), and the outcome expected for each
// script step. faulted needs exactly one entry per step.
struct MatchCase {
  const char* name;
  FaultMatch match;
  unsigned times;
  std::vector<bool> faulted;  // per request of the script below
};

std::ostream& operator<<(std::ostream& out, const MatchCase& c) { return out << c.name; }

class FaultMatchTest : public FaultTest, public ::testing::WithParamInterface<MatchCase> {};

// Runs a fixed script of six requests and checks which of them are faulted. An exception is used
// as the fault because it is a complete reply: the next step can follow at once, with no time-out
// and no flush.
TEST_P(FaultMatchTest, FaultReachesExactlyTheSelectedRequests) {
  const MatchCase& c = GetParam();
  dtu.addFault(c.match, Fault::exception(0x04), c.times);
  struct Step {
    int unit;
    std::uint8_t function;
    std::uint16_t address;
    int count;
  };
  // Repeated steps tell a limited fault from an unlimited one: steps 2 and 4 are equal, and so are
  // 0 and 5. Step 3 differs in unit and lies below dataBase, so the unit and addressBelow rows can
  // single it out or include it. Changing a step means recomputing each faulted list.
  const std::vector<Step> script = {{101, 0x03, dataBase, 19},      {101, 0x04, dataBase, 25},
                                    {101, 0x04, dataBase + 25, 25}, {102, 0x03, 0, 20},
                                    {101, 0x04, dataBase + 25, 25}, {101, 0x03, dataBase, 19}};
  // Stops before the loop indexes c.faulted with script positions.
  ASSERT_EQ(script.size(), c.faulted.size());
  std::uint64_t expectedFaults = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    client.setUnit(script[i].unit);
    const auto result = client.read(script[i].function, script[i].address, script[i].count);
    if (c.faulted[i]) {
      EXPECT_EQ(result.error, EMBXSFAIL) << "request " << i << ": " << result;
      ++expectedFaults;
    } else {
      EXPECT_TRUE(result.ok()) << "request " << i << ": " << result;
    }
  }
  // The device's own count must agree too, so a fault counted without reaching the client would
  // fail here.
  EXPECT_EQ(dtu.faultCounts().of(FaultKind::exception), expectedFaults);
}

// Log indexes start at 0: requestAt(2) hits the third request, and requestAt(6) lies past the six
// that are sent. Chained conditions must all hold, so requestAt(2).addressBelow(dataBase + 25)
// never fires, because request 2 starts exactly at that address and the bound is exclusive. With
// address(dataBase) and a limit of 3, steps 0, 1 and 5 use up the count.
INSTANTIATE_TEST_SUITE_P(
    Matches, FaultMatchTest,
    ::testing::Values(
        MatchCase{"byLogIndex", FaultMatch::requestAt(2), 1, {0, 0, 1, 0, 0, 0}},
        MatchCase{"logIndexNeverReached", FaultMatch::requestAt(6), 1, {0, 0, 0, 0, 0, 0}},
        MatchCase{"anyRequestTwice", FaultMatch::anyRequest(), 2, {1, 1, 0, 0, 0, 0}},
        MatchCase{"anyRequestForEver", FaultMatch::anyRequest(), 0, {1, 1, 1, 1, 1, 1}},
        MatchCase{"byFunction", FaultMatch::anyRequest().function(0x04), 0, {0, 1, 1, 0, 1, 0}},
        MatchCase{"byFunctionAndAddressOnce",
                  FaultMatch::anyRequest().function(0x04).address(dataBase + 25),
                  1,
                  {0, 0, 1, 0, 0, 0}},
        MatchCase{"byFunctionAndAddressForEver",
                  FaultMatch::anyRequest().function(0x04).address(dataBase + 25),
                  0,
                  {0, 0, 1, 0, 1, 0}},
        MatchCase{"byUnit", FaultMatch::anyRequest().unit(102), 0, {0, 0, 0, 1, 0, 0}},
        MatchCase{"belowAnAddress",
                  FaultMatch::anyRequest().addressBelow(dataBase + 25),
                  0,
                  {1, 1, 0, 1, 0, 1}},
        // Word 20 of block 0: in the 0x04 reads of block 0, not in the walk's 19 words.
        MatchCase{"readsCoveringARegister",
                  FaultMatch::anyRequest().covering(dataBase + 20),
                  0,
                  {0, 1, 0, 0, 0, 0}},
        MatchCase{"byLogIndexOnlyBelowAnAddress",
                  FaultMatch::requestAt(2).addressBelow(dataBase + 25),
                  1,
                  {0, 0, 0, 0, 0, 0}},
        MatchCase{"byUnitAndFunction",
                  FaultMatch::anyRequest().unit(101).function(0x03),
                  0,
                  {1, 0, 0, 0, 0, 1}},
        MatchCase{"byAddressThreeTimes",
                  FaultMatch::anyRequest().address(dataBase),
                  3,
                  {1, 1, 0, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

// The first request matches both faults and gets the one added first. That one is then spent, so
// the second request falls through to the unlimited fault, which would go on refusing reads until
// clearFaults.
TEST_F(FaultTest, EarlierArmedFaultWinsAndClearDisarmsAll) {
  dtu.addFault(FaultMatch::requestAt(0), Fault::exception(0x04));
  dtu.addFault(FaultMatch::anyRequest(), Fault::exception(0x02), 0);
  EXPECT_EQ(client.readHolding(dataBase, 19).error, EMBXSFAIL);
  EXPECT_EQ(client.readHolding(dataBase, 19).error, EMBXILADD);
  dtu.clearFaults();
  EXPECT_EQ(client.readHolding(dataBase, 19).words, dataWords(0, 0, 19));
}

// The real-world trap: a reply past the time-out is read as the answer to the
// next request of the same shape, and every later reply stays one behind
// until the line is flushed.
TEST_F(FaultTest, LateReplyIsTakenForTheAnswerToTheNextRequest) {
  // The delay has to fall between one and two time-outs. The first request gives up at 200 ms, the
  // second goes out then, and the late reply arrives at about 300 ms, well inside the second wait.
  ModbusClient patient(dtu.devicePath(), 101, 200ms);
  dtu.addFault(FaultMatch::requestAt(0), Fault::delay(300ms));

  EXPECT_EQ(patient.readInput(dataBase, 25).error, ETIMEDOUT);
  const auto second = patient.readInput(dataBase + 25, 25);
  ASSERT_TRUE(second.ok()) << second;
  EXPECT_EQ(second.words, dataWords(0)) << "the first request's late reply";
  const auto third = patient.readInput(dataBase, 25);
  ASSERT_TRUE(third.ok()) << third;
  EXPECT_EQ(third.words, dataWords(1)) << "still one behind";

  // The third call returned with the second request's reply, so its own may still be on its way.
  // Flushing before that frame is sent would let it arrive afterwards and spoil the last read.
  ASSERT_TRUE(dtu.waitForRequests(3, 5s));
  waitForRepliesSent(dtu, 3);
  dtu.flush();
  // Asks for port 1 because the leftover reply held port 0's words; a stale answer could not pass
  // here.
  EXPECT_EQ(patient.readInput(dataBase + 25, 25).words, dataWords(1));
  EXPECT_EQ(dtu.faultCounts().of(FaultKind::delay), 1u);
}

// The client gives up after 50 ms, long before the reply is due at 300 ms, so the flush meets a
// reply that is still being held back.
TEST_F(FaultTest, FlushCancelsADelayedReply) {
  dtu.addFault(FaultMatch::requestAt(0), Fault::delay(300ms));
  EXPECT_EQ(client.readInput(dataBase, 25).error, ETIMEDOUT);
  dtu.flush();
  // Served at once, not after the cancelled delay.
  EXPECT_EQ(client.readInput(dataBase + 25, 25).words, dataWords(1));
  // And the cancelled reply never turns up later.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(client.readInput(dataBase, 25).words, dataWords(0));
}

// User plus system time of the whole process. RUSAGE_SELF covers all its threads, so work done by
// the device's responder thread is included while sleeping adds next to nothing.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Holds the device by pointer so that it can be destroyed while the client still has the line
// open. The first read sees the line drop; later calls fail with EIO and never reach the device,
// so its log keeps one request and its status block stays at the default.
TEST(FaultCloseLine, ClientLosesTheLineAndTheSimulatorStaysQuiet) {
  auto dtu = std::make_unique<sim::SimulatedDtu>();
  dtu->addPort(simtest::portBlock(0));
  ModbusClient client(dtu->devicePath(), 101);
  dtu->addFault(FaultMatch::anyRequest(), Fault::closeLine());

  EXPECT_EQ(client.readInput(dataBase, 25).error, ECONNRESET);
  EXPECT_FALSE(dtu->lineOpen());
  EXPECT_EQ(client.readInput(dataBase, 25).error, EIO);
  EXPECT_EQ(client.writeRegister(statusBase, 0).error, EIO);
  EXPECT_EQ(dtu->requests(), (std::vector<sim::Request>{{101, 0x04, dataBase, 25}}));
  EXPECT_EQ(dtu->faultCounts().of(FaultKind::closeLine), 1u);
  EXPECT_EQ(dtu->statusBlock(0), sim::StatusBlock());

  // A responder that spun on the dead line would burn a whole core here.
  const double before = cpuSeconds();
  // A thread spinning through these 200 ms would add about 0.2 s of CPU time, twice the limit
  // checked below.
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(cpuSeconds() - before, 0.1);

  // Both flushing and destroying a device whose line is already closed must return. Without the
  // explicit reset the client, declared later, would be destroyed first.
  dtu->flush();
  dtu.reset();
}

}  // namespace

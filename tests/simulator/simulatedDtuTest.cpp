// The simulated DTU as the real libmodbus client sees it over the pty.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modbusClient.h"
#include "plant.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"

namespace {

using namespace std::chrono_literals;
using simtest::dataWords;
using simtest::join;
using simtest::ModbusClient;
using simtest::statusWords;
using simtest::zeros;

// Data blocks follow each other every 25 registers and status blocks every 6, so port 1 has its
// data at 0x4019 and its status at 0xD00C.
constexpr std::uint16_t dataBase = 0x4000;
constexpr std::uint16_t statusBase = 0xD006;

// Writes bytes onto the line as a client would, through a descriptor of its own.
void writeToLine(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // A failed ASSERT returns from this helper only; the calling test goes on and fails at its own
  // checks.
  ASSERT_GE(fd, 0) << "open " << path;
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

class DtuTest : public ::testing::Test {
 protected:
  // Ports are added in order from 0, so port n gets the blocks that portBlock(n) and portStatus(n)
  // describe, which is what the tests later compare with.
  explicit DtuTest(std::size_t ports = 2) {
    for (std::size_t n = 0; n < ports; ++n) {
      dtu.addPort(simtest::portBlock(n), simtest::portStatus(n));
    }
  }
  // Must be declared before client: members are built in this order, and client needs the device
  // path. Destruction runs the other way, so the client goes before the line it uses.
  sim::SimulatedDtu dtu;
  ModbusClient client{dtu.devicePath(), 101};
};

TEST_F(DtuTest, DataBlockIsServedToBothReadFunctions) {
  // Discovery's read of one block, and a refresh's read of it.
  const auto discovery = client.readHolding(dataBase + 25, 19);
  ASSERT_TRUE(discovery.ok()) << discovery;
  // Port 1's block from word 0, 19 words: the address is 25 registers past the base, one whole
  // block.
  EXPECT_EQ(discovery.words, dataWords(1, 0, 19));
  const auto refresh = client.readInput(dataBase, 25);
  ASSERT_TRUE(refresh.ok()) << refresh;
  EXPECT_EQ(refresh.words, dataWords(0));
}

class FivePortDtuTest : public DtuTest {
 protected:
  FivePortDtuTest() : DtuTest(5) {}
};

TEST_F(FivePortDtuTest, OneReadSpansConsecutiveBlocks) {
  // 5 blocks of 25 registers make 125, the largest count a single read may ask for.
  const auto all = client.readInput(dataBase, 125);
  ASSERT_TRUE(all.ok()) << all;
  EXPECT_EQ(all.words,
            join({dataWords(0), dataWords(1), dataWords(2), dataWords(3), dataWords(4)}));
  // Offset 70 is word 20 of port 2, so the ten registers are that block's last five words and the
  // first five of port 3.
  const auto straddling = client.readHolding(dataBase + 25 * 2 + 20, 10);
  ASSERT_TRUE(straddling.ok()) << straddling;
  EXPECT_EQ(straddling.words, join({dataWords(2, 20, 5), dataWords(3, 0, 5)}));
  const auto statuses = client.readInput(statusBase, 30);
  ASSERT_TRUE(statuses.ok()) << statuses;
  EXPECT_EQ(statuses.words,
            join({statusWords(0), statusWords(1), statusWords(2), statusWords(3), statusWords(4)}));
}

TEST_F(DtuTest, WrittenStatusRegistersChangeLaterReads) {
  // The 6 skips port 0's status block. The limit is word 1 of a block, so this writes statusBase +
  // 7, which comes back as the eighth word of the read below.
  const auto write = client.writeRegister(statusBase + 6 + sim::statusWord::powerLimit, 42);
  ASSERT_EQ(write.rc, 1) << write;
  const auto off = client.writeRegister(statusBase + sim::statusWord::onOff, 0);
  ASSERT_EQ(off.rc, 1) << off;

  // The effect is checked in the model and again over the line. Each write may change its own word
  // and nothing else, so whole blocks are compared.
  EXPECT_EQ(dtu.statusBlock(0), simtest::portStatus(0).onOff(0));
  EXPECT_EQ(dtu.statusBlock(1), simtest::portStatus(1).powerLimit(42));
  const auto read = client.readInput(statusBase, 12);
  ASSERT_TRUE(read.ok()) << read;
  EXPECT_EQ(read.words, join({{0, 100, 0, 0, 0, 0}, {1, 42, 0, 0, 0, 0}}));

  // Data blocks are not writable; nothing changes.
  const auto refused = client.writeRegister(dataBase + sim::dataWord::pvPower, 1);
  EXPECT_EQ(refused.error, EMBXILADD) << refused;
  EXPECT_EQ(dtu.dataBlock(0), simtest::portBlock(0));
}

TEST_F(DtuTest, SunspecBlockIsOnTheSecondUnit) {
  std::vector<std::uint16_t> sunspec(48);
  // Each value carries its own index, so a reply that starts at the wrong register cannot match.
  for (std::size_t i = 0; i < sunspec.size(); ++i) {
    sunspec[i] = static_cast<std::uint16_t>(0x5300 + i);
  }
  dtu.setSunspecRegisters(sunspec);
  client.setUnit(102);
  const auto block = client.readHolding(0, 20);
  ASSERT_TRUE(block.ok()) << block;
  EXPECT_EQ(block.words, std::vector<std::uint16_t>(sunspec.begin(), sunspec.begin() + 20));
  // Registers 40 to 48 are asked for, but the last of the 48 is number 47. One register too many
  // is enough to refuse the whole read.
  EXPECT_EQ(client.readHolding(40, 9).error, EMBXILADD);
  // The DTU's own unit has nothing at address 0.
  client.setUnit(101);
  EXPECT_EQ(client.readHolding(0, 20).error, EMBXILADD);
}

TEST(SimulatedDtuUnits, DtuUnitIsConfigurableAndSunspecFollowsIt) {
  struct Case {
    sim::DtuOptions options;
    int dtuUnit;
    int sunspecUnit;
  };
  sim::DtuOptions explicitSunspec;
  explicitSunspec.dtuUnit = 1;
  explicitSunspec.sunspecUnit = 9;
  // With only the DTU unit given as 5, the Sunspec block answers on the next one, 6. An explicit 9
  // is used as it is, although the DTU unit is 1.
  for (const auto& c : {Case{sim::DtuOptions{5}, 5, 6}, Case{explicitSunspec, 1, 9}}) {
    sim::SimulatedDtu dtu(c.options);
    dtu.addPort(simtest::portBlock(0));
    ModbusClient client(dtu.devicePath(), c.dtuUnit);
    const auto data = client.readHolding(dataBase, 19);
    EXPECT_EQ(data.words, dataWords(0, 0, 19)) << data;
    client.setUnit(c.sunspecUnit);
    const auto sunspec = client.readHolding(0, 20);
    // No Sunspec registers were set here, and the block still answers, with zeros.
    EXPECT_EQ(sunspec.words, zeros(20)) << sunspec;
    // The default units are not served any more.
    client.setUnit(101);
    EXPECT_EQ(client.readHolding(dataBase, 19).error, ETIMEDOUT);
  }
}

TEST_F(DtuTest, ReadCountsOutsideOneTo125GetIllegalValue) {
  EXPECT_EQ(client.readInput(dataBase, 0).error, EMBXILVAL);
  // libmodbus refuses to send 126 itself, so the frame goes out raw.
  std::vector<std::uint8_t> reply;
  // The request asks for 126 registers at 0x4000, one above the limit. The bytes carry no CRC, and
  // the reply is compared as a complete frame, CRC included.
  const auto raw = client.rawRequest({101, 0x04, 0x40, 0x00, 0x00, 126}, reply);
  ASSERT_TRUE(raw.ok()) << raw;
  EXPECT_EQ(reply, sim::buildExceptionReply(101, 0x04, sim::exceptionCode::illegalDataValue));
  // The line is still in step.
  EXPECT_EQ(client.readInput(dataBase, 25).words, dataWords(0));
}

TEST_F(DtuTest, UnknownFunctionsGetIllegalFunction) {
  const std::uint16_t values[2] = {1, 2};
  // Cleared first so that an error left by an earlier call cannot satisfy the check on errno.
  errno = 0;
  EXPECT_EQ(modbus_write_registers(client.context(), statusBase, 2, values), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  std::uint8_t id[64];
  errno = 0;
  EXPECT_EQ(modbus_report_slave_id(client.context(), sizeof id, id), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  // Refused requests are logged too. For 0x10 the log keeps the address and register count; 0x11
  // has neither field, so both are 0.
  EXPECT_EQ(dtu.requests(),
            (std::vector<sim::Request>{{101, 0x10, statusBase, 2}, {101, 0x11, 0, 0}}));
  EXPECT_EQ(dtu.statusBlock(0), simtest::portStatus(0));
}

// One read under one policy. A non-zero error is the errno expected from libmodbus, and words is
// then not looked at.
struct OutOfMapCase {
  const char* name;
  sim::OutOfMapPolicy policy;
  std::uint8_t function;
  std::uint16_t address;
  int count;
  int error;  // 0: the read succeeds with `words`
  std::vector<std::uint16_t> words;
};

std::ostream& operator<<(std::ostream& out, const OutOfMapCase& c) { return out << c.name; }

// DtuTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class OutOfMapTest : public DtuTest, public ::testing::WithParamInterface<OutOfMapCase> {};

TEST_P(OutOfMapTest, ReadIsAnsweredAsThePolicySays) {
  const auto& c = GetParam();
  dtu.setOutOfMapPolicy(c.policy);
  const auto result = client.read(c.function, c.address, c.count);
  if (c.error != 0) {
    EXPECT_EQ(result.error, c.error) << result;
  } else {
    ASSERT_TRUE(result.ok()) << result;
    EXPECT_EQ(result.words, c.words);
  }
}

using P = sim::OutOfMapPolicy;
// The cases turn on where the two ports end. dataBase + 45 is word 20 of port 1, so ten registers
// from there are five real ones and five past the end. The exception policy refuses all ten, zeros
// fills the last five with 0, and answerEveryAddress starts again at word 0 of port 1, the last
// port. Past the status blocks answerEveryAddress gives zeros instead. Status blocks are refused
// to function 0x03 even at a mapped address.
INSTANTIATE_TEST_SUITE_P(
    Policies, OutOfMapTest,
    ::testing::Values(
        OutOfMapCase{"exceptionPastLastPort", P::exception, 0x03, dataBase + 50, 19, EMBXILADD, {}},
        OutOfMapCase{
            "exceptionStraddlingTheEnd", P::exception, 0x04, dataBase + 45, 10, EMBXILADD, {}},
        OutOfMapCase{"exceptionStatusAsHolding", P::exception, 0x03, statusBase, 6, EMBXILADD, {}},
        OutOfMapCase{"exceptionBelowTheData", P::exception, 0x04, 0, 10, EMBXILADD, {}},
        OutOfMapCase{"zerosStraddlingTheEnd", P::zeros, 0x04, dataBase + 45, 10, 0,
                     join({dataWords(1, 20, 5), zeros(5)})},
        OutOfMapCase{"zerosPastTheStatus", P::zeros, 0x04, statusBase + 6, 12, 0,
                     join({statusWords(1), zeros(6)})},
        OutOfMapCase{"everyAddressFarPastTheLastPort", P::answerEveryAddress, 0x03,
                     dataBase + 25 * 400, 19, 0, dataWords(1, 0, 19)},
        OutOfMapCase{"everyAddressStraddlingTheEnd", P::answerEveryAddress, 0x04, dataBase + 45, 10,
                     0, join({dataWords(1, 20, 5), dataWords(1, 0, 5)})},
        OutOfMapCase{"everyAddressStatusPastTheMap", P::answerEveryAddress, 0x04, statusBase + 6,
                     12, 0, join({statusWords(1), zeros(6)})}),
    [](const ::testing::TestParamInfo<OutOfMapCase>& info) { return info.param.name; });

TEST_F(DtuTest, OtherUnitsGetNoAnswerButAreLogged) {
  client.setUnit(42);
  EXPECT_EQ(client.readHolding(dataBase, 19).error, ETIMEDOUT);
  client.setUnit(0);  // broadcast: no unit answers it either
  EXPECT_EQ(client.writeRegister(statusBase, 0).error, ETIMEDOUT);
  // The broadcast write would have switched port 0 off; the unchanged block shows it was not
  // carried out, only logged.
  EXPECT_EQ(dtu.statusBlock(0), simtest::portStatus(0));
  client.setUnit(101);
  EXPECT_EQ(client.readHolding(dataBase, 19).words, dataWords(0, 0, 19));
  EXPECT_EQ(dtu.requests(),
            (std::vector<sim::Request>{
                {42, 0x03, dataBase, 19}, {0, 0x06, statusBase, 0}, {101, 0x03, dataBase, 19}}));
}

TEST_F(DtuTest, RequestWithBadCrcIsIgnored) {
  auto corrupted = sim::buildRequest(101, 0x06, statusBase, 0);
  // One flipped bit in the last CRC byte spoils the frame. Had it been accepted, the write would
  // have switched port 0 off, which the following read would show.
  corrupted.back() ^= 0x01;
  writeToLine(dtu.devicePath(), corrupted);
  const auto read = client.readInput(statusBase, 6);
  ASSERT_TRUE(read.ok()) << read;
  EXPECT_EQ(read.words, statusWords(0));
  EXPECT_EQ(dtu.requests(), (std::vector<sim::Request>{{101, 0x04, statusBase, 6}}));
  // All 8 bytes of the spoiled request are discarded, and the only frame sent is the answer to the
  // read.
  EXPECT_EQ(dtu.lineCounters().bytesDiscarded, corrupted.size());
  EXPECT_EQ(dtu.lineCounters().framesSent, 1u);
}

TEST_F(DtuTest, RequestLogHoldsEveryValidRequestInOrder) {
  client.readHolding(dataBase, 19);
  client.readInput(dataBase, 50);
  client.writeRegister(statusBase + 7, 25);
  client.readInput(0x1234, 3);  // refused, still logged
  client.setUnit(102);
  client.readHolding(0, 20);
  const std::vector<sim::Request> expected = {{101, 0x03, dataBase, 19},
                                              {101, 0x04, dataBase, 50},
                                              {101, 0x06, statusBase + 7, 25},
                                              {101, 0x04, 0x1234, 3},
                                              {102, 0x03, 0, 20}};
  EXPECT_EQ(dtu.requests(), expected);

  const auto counters = dtu.lineCounters();
  EXPECT_EQ(counters.framesReceived, 5u);
  // Requests with functions 0x03, 0x04 and 0x06 are all 8 bytes long: unit, function, two 16-bit
  // fields and the CRC.
  EXPECT_EQ(counters.bytesReceived, 5u * 8);
  EXPECT_EQ(counters.framesSent, 5u);
  // 19 + 50 + 20 registers in three reads, a write echo and an exception.
  EXPECT_EQ(counters.bytesSent, 3u * 5 + 2 * (19 + 50 + 20) + 8 + 5);

  dtu.clearRequests();
  EXPECT_TRUE(dtu.requests().empty());
  // The request comes from another thread, so the wait below can begin before it is logged. The
  // client is still set to unit 102, which is why the log shows that unit.
  std::thread later([&] { client.readHolding(1, 2); });
  // EXPECT rather than ASSERT: leaving the test before join() would destroy a joinable thread,
  // which terminates the process.
  EXPECT_TRUE(dtu.waitForRequests(1, 5s));
  later.join();
  EXPECT_EQ(dtu.requests(), (std::vector<sim::Request>{{102, 0x03, 1, 2}}));
  // Only one request has been logged since the clear, so waiting for a second runs into its time
  // limit and returns false.
  EXPECT_FALSE(dtu.waitForRequests(2, 10ms));
}

// A reply nobody read would otherwise be taken as the answer to the next
// request of the same shape.
TEST_F(DtuTest, FlushDropsRepliesTheClientNeverRead) {
  // Same unit, function and count as the read further down, so the unread reply would fit that
  // read and give it port 0's words instead of port 1's.
  writeToLine(dtu.devicePath(), sim::buildRequest(101, 0x04, dataBase, 25));
  ASSERT_TRUE(dtu.waitForRequests(1, 5s));
  // A logged request may not have been answered yet. Flushing before the reply is on the line
  // would leave it to arrive afterwards.
  while (dtu.lineCounters().framesSent < 1) {
    std::this_thread::sleep_for(1ms);
  }
  dtu.flush();
  const auto read = client.readInput(dataBase + 25, 25);
  ASSERT_TRUE(read.ok()) << read;
  EXPECT_EQ(read.words, dataWords(1));
}

// Setters run on the test thread while the responder serves: a read never
// sees half of one block and half of another.
TEST_F(DtuTest, BlocksChangedWhileServingAreNeverTorn) {
  sim::DataBlock a;
  sim::DataBlock b;
  // Word 0 is left out here and in the comparisons below, which therefore start at begin() + 1.
  for (std::size_t k = 1; k < sim::DataBlock::size; ++k) {
    a.word(k, 0x1111);
    b.word(k, 0x2222);
  }
  // Set before the writer starts, so that even the first read finds one of the two patterns and
  // not the fixture's block.
  dtu.setDataBlock(0, a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (bool flip = false; !done; flip = !flip) {
      dtu.setDataBlock(0, flip ? a : b);
      // Many updates per read, without starving the responder of the lock.
      std::this_thread::sleep_for(20us);
    }
  });
  for (int i = 0; i < 200; ++i) {
    const auto read = client.readInput(dataBase, 25);
    EXPECT_TRUE(read.ok()) << read;
    if (!read.ok()) {
      // Breaks out instead of returning, because the writer must still be told to stop and be
      // joined.
      break;
    }
    const std::vector<std::uint16_t>& words = read.words;
    const bool allA = std::equal(words.begin() + 1, words.end(), a.words().begin() + 1);
    const bool allB = std::equal(words.begin() + 1, words.end(), b.words().begin() + 1);
    // A reply that mixes 0x1111 and 0x2222 matches neither block and fails here.
    EXPECT_TRUE(allA || allB) << "read " << i;
  }
  done = true;
  writer.join();
}

}  // namespace

// No value from the wrong port: late replies are dropped, and a refresh decodes only blocks
// that belong to the microinverter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hoymiles/dtu.h"
#include "hoymiles/microinverter.h"
#include "hoymiles/modbusLine.h"
#include "plantFixture.h"
#include "simulator/rtuFrame.h"

namespace {

using namespace std::chrono_literals;
using plant::portOf;
using plant::serialOf;

// Checks that a reply is matched to the request it belongs to, at two levels. The lower tests call
// the modbusLine functions on a bare context while the simulator delays, doubles, cuts or replaces
// replies, and usually follow the spoiled request with a good one to see that nothing was left
// over. The upper tests refresh through a Dtu and look at ages and decoded values. The last test
// measures the silence between frames with a small pseudo-terminal device of its own, which
// records times on a second thread.
constexpr std::uint16_t A = 0x1111, B = 0x2222;

// Takes the float member of the value, so it fits only a parameter that is stored as a float.
float voltageOf(const Port& port) {
  return port.getParameterByName("pvVoltage").first->getValue().first.f;
}

// Add the ports before calling this: the Dtu finds its microinverters while it is constructed.
std::unique_ptr<Dtu> quietDtu(const sim::SimulatedDtu& simulated) {
  DtuSettings settings;
  settings.trace = false;
  settings.responseTimeout = 400ms;
  return std::make_unique<Dtu>(simulated.devicePath().c_str(), settings);
}

}  // namespace

TEST(LineGuard, AReplyThatComesAfterItsTimeOutIsNotTakenForTheNextOne) {
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A).pvVoltage(11.0));
  simulated.addPort(portOf(B).pvVoltage(22.0));
  plant::Context context(simulated.devicePath());  // 100 ms time-out
  // The reply comes 50 ms after the first read has given up, just when the second read would be
  // waiting for its own.
  simulated.addFault(sim::FaultMatch::requestAt(0), sim::Fault::delay(150ms));

  uint16_t first[25] = {};
  uint16_t second[25] = {};
  EXPECT_EQ(modbusLine::readInputRegisters(context.get(), 0x4000, 25, first), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  ASSERT_EQ(modbusLine::readInputRegisters(context.get(), 0x4019, 25, second), 25);
  // Register 5 holds the voltage in tenths, so 22.0 V reads as 220, and block 0's late reply would
  // show up as 110.
  EXPECT_EQ(second[5], 220) << "the late reply of block 0 was taken for block 1";
}

TEST(LineGuard, ExceptionRepliesNeedNoSettling) {
  sim::SimulatedDtu simulated;
  plant::Context context(simulated.devicePath());
  // Two seconds against the one-second limit below, so that a single needless wait is enough to
  // fail the test.
  modbus_set_response_timeout(context.get(), 2, 0);
  uint16_t registers[19];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(modbusLine::readHoldingRegisters(context.get(), 0x4000, 19, registers), -1);
  EXPECT_EQ(errno, EMBXILADD);
  // A settle would have waited the whole two-second time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(LineGuard, ALineThatIsGoneIsNotWaitedFor) {
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A));
  plant::Context context(simulated.devicePath());
  modbus_set_response_timeout(context.get(), 2, 0);
  simulated.addFault(sim::FaultMatch::anyRequest(), sim::Fault::closeLine());
  uint16_t registers[25];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(modbusLine::readInputRegisters(context.get(), 0x4000, 25, registers), -1);
  // The first read meets the line as it closes, the second starts on a line already closed. Both
  // have to fail promptly.
  EXPECT_EQ(modbusLine::readInputRegisters(context.get(), 0x4000, 25, registers), -1);
  // Settling a closed line would have spun through both two-second time-outs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(LineGuard, RefreshDecodesOnlyBlocksThatCarryItsOwnSerialNumber) {
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A).portNumber(1).pvVoltage(11.0));
  simulated.addPort(portOf(A).portNumber(2).pvVoltage(12.0));
  auto dtu = quietDtu(simulated);
  auto* microinverter = dtu->getMicroinverterBySerialNumber(serialOf(A)).first;
  ASSERT_EQ(microinverter->ports.size(), 2U);
  std::vector<std::string> names;
  // Gives the second port its 12.0, the value that has to survive each rejected block below.
  ASSERT_TRUE(microinverter->updateParameters(names, false));

  struct Case {
    const char* what;
    sim::DataBlock second;
  };
  // Every bad block carries 99.0 V, so a block that was decoded in spite of its serial or marker
  // would be seen in the second port.
  const std::vector<Case> cases = {
      {"the map changed: another microinverter's block", portOf(B).portNumber(1).pvVoltage(99.0)},
      {"no block marker", portOf(A).portNumber(2).pvVoltage(99.0).marker(0)},
      {"an undecodable serial", portOf(0x2A45).portNumber(2).pvVoltage(99.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Port 1 gets a new voltage, 21.0 instead of 11.0, to show that a rejected neighbour does not
    // keep the good block from being decoded in the same refresh.
    simulated.setDataBlock(0, portOf(A).portNumber(1).pvVoltage(21.0));
    simulated.setDataBlock(1, c.second);
    microinverter->age = 0;
    microinverter->updateParameters(names, false);
    // A rejected block raises the age by one just as a failed read does, although the request
    // itself was answered.
    EXPECT_EQ(microinverter->age, 1);
    EXPECT_FLOAT_EQ(voltageOf(microinverter->ports[0]), 21.0F);
    EXPECT_FLOAT_EQ(voltageOf(microinverter->ports[1]), 12.0F);
  }
}

TEST(LineGuard, PortsThatAreNotConsecutiveAreEachReadAtTheirOwnBlocks) {
  // A B A: a run from A's start address would cover B's block.
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A).portNumber(1).pvVoltage(11.0), sim::StatusBlock().powerLimit(31));
  simulated.addPort(portOf(B).portNumber(1).pvVoltage(22.0), sim::StatusBlock().powerLimit(32));
  simulated.addPort(portOf(A).portNumber(2).pvVoltage(13.0), sim::StatusBlock().powerLimit(33));
  auto dtu = quietDtu(simulated);
  auto* a = dtu->getMicroinverterBySerialNumber(serialOf(A)).first;
  ASSERT_EQ(a->ports.size(), 2U);
  // Changed after discovery, so 23.0 can only have come from the refresh under test.
  simulated.setDataBlock(2, portOf(A).portNumber(2).pvVoltage(23.0));
  simulated.clearRequests();

  std::vector<std::string> names;
  std::vector<long long> selection = {serialOf(A)};
  const RefreshOutcome outcome = dtu->updateMicroinverters(names, false, selection);
  EXPECT_TRUE(outcome.allFresh());
  EXPECT_EQ(a->age, 0);
  EXPECT_FLOAT_EQ(voltageOf(a->ports[1]), 23.0F);
  // Each block has a limit of its own, so 33 proves that the second port was read from block 2. A
  // value of 32 would be B's.
  EXPECT_EQ(a->ports[1].getStatusByName("limitActivePower").first->getValue().first.i, 33);
  // Each status run right after the data run of its block.
  EXPECT_EQ(simulated.requests(),
            (std::vector<sim::Request>{plant::input(0x4000, 25), plant::input(0xD006, 6),
                                       plant::input(0x4032, 25), plant::input(0xD012, 6)}));
}

namespace {

// Builds the frame that answers function 0x04, the read of input registers.
std::vector<std::uint8_t> readReply(std::vector<std::uint16_t> registers) {
  return sim::buildReadReply(plant::dtuUnit, 0x04, registers);
}

// Appends the frames from left to right, so the result is what the line would carry if they were
// sent back to back. The first is taken by value and the caller's frame stays as it was.
template <typename Bytes, typename... More>
std::vector<std::uint8_t> joined(Bytes first, More... more) {
  (first.insert(first.end(), more.begin(), more.end()), ...);
  return first;
}

}  // namespace

TEST(LineGuard, AWriteIsAcknowledgedOnlyByTheEchoOfItsOwnRegisterAndValue) {
  // The write of 50 into 0xD007, answered by each of these instead of the DTU.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> reply;
    int expected;  // 1, or the errno of the failed write
  };
  // In 0xD00D the offset within the block is the same as in 0xD007, but one block of six further
  // on: the power limit of the next microinverter. The two last cases differ from the rest in that
  // the line holds a complete answer, followed in one of them by a surplus one.
  const std::vector<Case> cases = {
      {"its own echo", sim::buildWriteEcho(plant::dtuUnit, 0xD007, 50), 1},
      {"the echo of another register", sim::buildWriteEcho(plant::dtuUnit, 0xD00D, 50), EMBBADDATA},
      {"the echo of another value", sim::buildWriteEcho(plant::dtuUnit, 0xD007, 0), EMBBADDATA},
      {"the echo from another unit", sim::buildWriteEcho(102, 0xD007, 50), EMBBADSLAVE},
      {"a read reply", readReply({50}), EMBBADDATA},
      {"an exception", sim::buildExceptionReply(plant::dtuUnit, 0x06, 0x03), EMBXILVAL},
      {"the echo twice: the second is no answer to the next write",
       joined(sim::buildWriteEcho(plant::dtuUnit, 0xD007, 50),
              sim::buildWriteEcho(plant::dtuUnit, 0xD007, 50)),
       1},
  };
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A));
  plant::Context context(simulated.devicePath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With the log emptied each round, request 0 is this round's first write and the list at the
    // end holds just two.
    simulated.clearRequests();
    simulated.addFault(sim::FaultMatch::requestAt(0), sim::Fault::garbage(c.reply));
    errno = 0;
    const int result = modbusLine::writeRegister(context.get(), 0xD007, 50);
    // Folds both outcomes into one number, 1 for success or else the errno, which was zeroed
    // before the call so that no earlier error can be taken for this one.
    EXPECT_EQ(result == 1 ? 1 : errno, c.expected);
    // Nothing of that reply is taken for the answer to the next write, which
    // the DTU does make.
    EXPECT_EQ(modbusLine::writeRegister(context.get(), 0xD007, 70), 1) << modbus_strerror(errno);
    // The second value differs from the first, so a leftover echo of 50 could not acknowledge it,
    // and the register shows that the write of 70 was really made.
    EXPECT_EQ(simulated.statusBlock(0).word(sim::statusWord::powerLimit), 70);
    EXPECT_EQ(simulated.requests(),
              (std::vector<sim::Request>{plant::write(0xD007, 50), plant::write(0xD007, 70)}));
  }
}

TEST(LineGuard, AReplySentTwiceIsNotTakenForTheAnswerToTheNextRequest) {
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A).pvVoltage(11.0));
  simulated.addPort(portOf(B).pvVoltage(22.0));
  plant::Context context(simulated.devicePath());
  std::vector<std::uint16_t> block0(sim::DataBlock::size);
  // Takes the block's real contents, so both copies are complete and valid replies. Nothing inside
  // the second copy gives it away as surplus, only that no request is waiting for it.
  const auto words = simulated.dataBlock(0).words();
  block0.assign(words.begin(), words.end());
  simulated.addFault(sim::FaultMatch::requestAt(0),
                     sim::Fault::garbage(joined(readReply(block0), readReply(block0))));

  uint16_t first[25] = {};
  uint16_t second[25] = {};
  ASSERT_EQ(modbusLine::readInputRegisters(context.get(), 0x4000, 25, first), 25);
  // 11.0 V in tenths, from the first copy.
  EXPECT_EQ(first[5], 110);
  ASSERT_EQ(modbusLine::readInputRegisters(context.get(), 0x4019, 25, second), 25);
  EXPECT_EQ(second[5], 220) << "the second copy of block 0's reply was taken for block 1";
}

TEST(LineGuard, SettlingLastsUntilTheLineHasBeenQuietForAWholeTimeOut) {
  // At 1200 baud a late reply of one block streams for about half a second:
  // well past the failed request's time-out and past one more time-out after
  // it. None of its bytes may be read as part of the next reply.
  sim::DtuOptions options;
  // A reply of 25 registers is 55 bytes: 3 of header, 50 of data, 2 of CRC. At 10 bits each that
  // is 550 bits, or about 458 ms at 1200 baud. Starting at 350 ms it ends near 810 ms, while the
  // request times out at 300 ms and one further time-out is over at 600 ms.
  options.pacing = sim::LinePacing{};
  options.pacing->baudRate = 1200;
  sim::SimulatedDtu simulated(options);
  simulated.addPort(portOf(A).pvVoltage(11.0));
  simulated.addPort(portOf(B).pvVoltage(22.0));
  plant::Context context(simulated.devicePath());
  modbus_set_response_timeout(context.get(), 0, 300000);
  simulated.addFault(sim::FaultMatch::requestAt(0), sim::Fault::delay(350ms));

  uint16_t first[25] = {};
  uint16_t second[25] = {};
  bool silent = false;
  EXPECT_EQ(modbusLine::readInputRegisters(context.get(), 0x4000, 25, first, &silent), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // No byte had come when the time-out struck, so the line counts as silent even though the reply
  // is on its way.
  EXPECT_TRUE(silent);
  ASSERT_EQ(modbusLine::readInputRegisters(context.get(), 0x4019, 25, second, &silent), 25)
      << modbus_strerror(errno);
  EXPECT_FALSE(silent);
  EXPECT_EQ(second[5], 220);
}

TEST(LineGuard, OnlyALineThatGaveNoByteIsSilent) {
  struct Case {
    const char* what;
    sim::Fault fault;
    int error;
    bool silent;
  };
  // The first and last cases share ETIMEDOUT, so errno alone cannot tell them apart. The cut reply
  // announces 50 bytes of data and brings two, which is enough for the line not to be silent.
  const std::vector<Case> cases = {
      {"no reply", sim::Fault::silence(), ETIMEDOUT, true},
      {"a bad CRC", sim::Fault::badCrc(), EMBBADCRC, false},
      {"an exception", sim::Fault::exception(0x02), EMBXILADD, false},
      {"a short reply", sim::Fault::fewerRegisters(1), EMBBADDATA, false},
      {"a reply cut short", sim::Fault::garbage({101, 0x04, 50, 0, 1}), ETIMEDOUT, false},
  };
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A));
  plant::Context context(simulated.devicePath());
  // Ends the wait for the rest of the cut reply after 50 ms without a byte.
  modbus_set_byte_timeout(context.get(), 0, 50000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    simulated.addFault(sim::FaultMatch::anyRequest(), c.fault);
    uint16_t registers[25];
    // Starts as the opposite of what is expected, so the check fails if the call leaves the flag
    // untouched.
    bool silent = !c.silent;
    EXPECT_EQ(modbusLine::readInputRegisters(context.get(), 0x4000, 25, registers, &silent), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(silent, c.silent);
    // The fault is used up by the first read. This one has to succeed on the same context,
    // whatever the failed reply left on the line, and must reset the flag.
    EXPECT_EQ(modbusLine::readInputRegisters(context.get(), 0x4000, 25, registers, &silent), 25);
    EXPECT_FALSE(silent);
  }
}

namespace {

// A device of its own on a pseudo-terminal that answers every read of input
// registers with sevens and notes when each request was whole and when each
// reply was about to be written, so a measured gap between a reply and the
// next request is never shorter than the one on the line.
class TimedResponder {
 public:
  using Clock = std::chrono::steady_clock;

  TimedResponder() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    termios raw{};
    tcgetattr(master, &raw);
    // Raw mode keeps the terminal from echoing or translating bytes, which would spoil binary
    // frames.
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    path = ptsname(master);
    // Held open, so that the master never sees the line hang up.
    slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Started last, because the thread uses master at once.
    responder = std::thread([this] { answer(); });
  }
  ~TimedResponder() {
    // The thread must have ended before the descriptors it polls and reads are closed.
    finish();
    close(slave);
    close(master);
  }
  // Stops answering; the times are complete from then on.
  void finish() {
    // Can be called again, as the destructor does after a test has called it: a thread already
    // joined is no longer joinable.
    stop = true;
    if (responder.joinable()) {
      responder.join();
    }
  }
  TimedResponder(const TimedResponder&) = delete;
  TimedResponder& operator=(const TimedResponder&) = delete;

  std::string path;
  // Filled by the responder thread without a lock, so read these two only after finish() has
  // joined it.
  std::vector<Clock::time_point> requestsAt;
  std::vector<Clock::time_point> repliesAt;

 private:
  void answer() {
    std::vector<std::uint8_t> pending;
    while (!stop) {
      pollfd line{master, POLLIN, 0};
      // The wait is limited to 10 ms so that the loop looks at stop again even when no request
      // comes.
      if (poll(&line, 1, 10) != 1) {
        continue;
      }
      std::uint8_t bytes[64];
      const ssize_t got = read(master, bytes, sizeof bytes);
      if (got <= 0) {
        continue;
      }
      // A request may arrive in pieces, so bytes are gathered until a whole one of 8 is there.
      pending.insert(pending.end(), bytes, bytes + got);
      while (pending.size() >= 8) {  // a read request: unit, 0x04, address, count, CRC
        requestsAt.push_back(Clock::now());
        // The count is sent high byte first: 0 and 25 give 25 registers.
        const int count = (pending[4] << 8) | pending[5];
        pending.erase(pending.begin(), pending.begin() + 8);
        const auto reply =
            readReply(std::vector<std::uint16_t>(static_cast<std::size_t>(count), 7));
        repliesAt.push_back(Clock::now());
        EXPECT_EQ(write(master, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
      }
    }
  }

  int master = -1;
  int slave = -1;
  std::atomic<bool> stop{false};
  std::thread responder;
};

}  // namespace

TEST(LineGuard, ARequestWaitsTheInterFrameSilenceAfterTheLastReply) {
  struct Case {
    int baud;
    std::chrono::microseconds silence;
  };
  // With no parity, 8 data bits and 1 stop bit, a character takes 10 bits with its start bit. So
  // 3.5 characters are 35 bits: 35 / 9600 s is 3646 microseconds, and 35 / 19200 s is 1823.
  const std::vector<Case> cases = {
      {9600, std::chrono::microseconds(3646)},   // 3.5 characters of 10 bits
      {19200, std::chrono::microseconds(1823)},  // the same
      {38400, std::chrono::microseconds(1750)},  // fixed above 19200 baud
      {115200, std::chrono::microseconds(1750)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    TimedResponder device;
    modbus_t* modbus = modbus_new_rtu(device.path.c_str(), c.baud, 'N', 8, 1);
    ASSERT_EQ(modbus_connect(modbus), 0);
    modbus_set_slave(modbus, plant::dtuUnit);
    uint16_t registers[25];
    // Six reads in direct succession leave five gaps to measure. Any pause between them has to
    // come from readInputRegisters.
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(modbusLine::readInputRegisters(modbus, 0x4000, 25, registers), 25);
    }
    // Must come before modbus_free, while the pointer is still valid. The next round's context may
    // be given the same address.
    modbusLine::forget(modbus);
    modbus_close(modbus);
    modbus_free(modbus);
    // Joins the responder, which makes its two lists complete and readable from this thread.
    device.finish();

    ASSERT_EQ(device.requestsAt.size(), 6U);
    // Starts at 1 because no reply comes before the first request. Request k is measured from
    // reply k - 1.
    for (std::size_t k = 1; k < device.requestsAt.size(); ++k) {
      const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(
          device.requestsAt[k] - device.repliesAt[k - 1]);
      // Only a lower bound is checked, so a slow machine, which lengthens the gaps, cannot fail
      // the test.
      EXPECT_GE(gap.count(), c.silence.count()) << "microseconds before request " << k;
    }
  }
}

// A paced simulated DTU delivers its replies at the pace of a real serial
// line: no byte sooner than the baud rate allows. Only lower bounds are
// checked; how close to them the line comes is measured in bench/.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "modbusClient.h"
#include "plant.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using simtest::dataWords;
using simtest::join;
using simtest::ModbusClient;

constexpr std::uint16_t dataBase = 0x4000;
constexpr std::size_t requestSize = 8;

// Durations compared as milliseconds, so that a failure prints readably.
double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Time that `bytes` characters of 10 bits take at `baud`, worked out
// here rather than taken from the simulator, whose timing is under test.
std::chrono::nanoseconds wireTime(std::size_t bytes, int baud) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 10 * 1000000000LL / baud);
}

std::chrono::nanoseconds silence(int baud) {
  return baud > 19200 ? std::chrono::nanoseconds(1750000) : wireTime(7, baud) / 2;
}

sim::DtuOptions pacedAt(int baud, std::chrono::microseconds turnaround) {
  sim::DtuOptions options;
  options.pacing = sim::LinePacing{baud, 10, turnaround};
  return options;
}

void addFivePorts(sim::SimulatedDtu& dtu) {
  for (std::size_t n = 0; n < 5; ++n) {
    dtu.addPort(simtest::portBlock(n), simtest::portStatus(n));
  }
}

std::vector<std::uint16_t> firstWords(std::size_t count) {
  auto all = join({dataWords(0), dataWords(1), dataWords(2), dataWords(3), dataWords(4)});
  all.resize(count);
  return all;
}

// A client reading raw bytes off the line, with the time each one came.
class RawLine {
 public:
  explicit RawLine(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~RawLine() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  bool send(const std::vector<std::uint8_t>& frame) {
    return write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }
  // Reads until `count` bytes came or the line stayed quiet for `quiet`.
  void receive(std::size_t count, std::chrono::milliseconds quiet) {
    while (bytes.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) {
        return;
      }
      std::uint8_t buffer[300];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        return;
      }
      const auto now = Clock::now();
      for (ssize_t i = 0; i < n; ++i) {
        bytes.push_back(buffer[i]);
        arrivals.push_back(now);
      }
    }
  }

  std::vector<std::uint8_t> bytes;
  std::vector<Clock::time_point> arrivals;

 private:
  int fd_;
};

struct PacingCase {
  int baud;
  std::chrono::microseconds turnaround;
  std::uint16_t registers;
};

TEST(PacedLine, NoReplyByteArrivesBeforeTheLineCouldCarryIt) {
  const PacingCase cases[] = {
      {9600, 10ms, 125},  // the DTU's own rate; a full batch of 5 data blocks
      {2400, 0ms, 3},     // a short reply at a slow rate, no turnaround
      {38400, 2ms, 60},   // above 19200 baud the silence no longer scales
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.baud << " baud, " << c.registers << " registers");
    sim::SimulatedDtu dtu(pacedAt(c.baud, c.turnaround));
    addFivePorts(dtu);
    RawLine line(dtu.devicePath());
    ASSERT_TRUE(line.isOpen());

    const auto request = sim::buildRequest(101, 0x04, dataBase, c.registers);
    const auto expected = sim::buildReadReply(101, 0x04, firstWords(c.registers));
    const auto sentAt = Clock::now();
    ASSERT_TRUE(line.send(request));
    line.receive(expected.size(), 2s);

    ASSERT_EQ(line.bytes, expected);
    // Byte i can arrive no sooner than the request has crossed the line,
    // the device has waited the silence and its turnaround, and bytes 0
    // to i have crossed it in turn. Only this lower bound is checked: a
    // busy machine makes bytes arrive later, never sooner.
    const auto replyStart = wireTime(requestSize, c.baud) + silence(c.baud) + c.turnaround;
    std::size_t firstEarly = expected.size();
    for (std::size_t i = 0; i < expected.size() && firstEarly == expected.size(); ++i) {
      if (line.arrivals[i] - sentAt < replyStart + wireTime(i + 1, c.baud)) {
        firstEarly = i;
      }
    }
    EXPECT_EQ(firstEarly, expected.size())
        << "byte " << firstEarly << " came after "
        << ms(line.arrivals[std::min(firstEarly, expected.size() - 1)] - sentAt)
        << " ms; its last bit is on the line at "
        << ms(replyStart + wireTime(firstEarly + 1, c.baud)) << " ms";

    const auto counters = dtu.lineCounters();
    EXPECT_EQ(counters.bytesReceived, requestSize);
    EXPECT_EQ(counters.framesReceived, 1u);
    EXPECT_EQ(counters.bytesSent, expected.size());
    EXPECT_EQ(counters.framesSent, 1u);
  }
}

TEST(PacedLine, BackToBackTransactionsKeepTheSilenceAfterEachReply) {
  constexpr int baud = 9600;
  constexpr auto turnaround = 10ms;
  sim::SimulatedDtu dtu(pacedAt(baud, turnaround));
  addFivePorts(dtu);
  ModbusClient client(dtu.devicePath(), 101, 2000ms);

  // libmodbus sends its next request the moment it has the reply; the
  // device must still see the silence that ends the reply frame first.
  const auto start = Clock::now();
  const auto data = client.readInput(dataBase, 125);
  const auto status = client.readInput(0xD006, 30);
  const auto took = Clock::now() - start;

  ASSERT_TRUE(data.ok()) << data;
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_EQ(data.words, firstWords(125));
  const std::size_t dataReply = 5 + 2 * 125;
  const std::size_t statusReply = 5 + 2 * 30;
  // Two requests and two replies, three silences between the four frames.
  EXPECT_GE(ms(took), ms(wireTime(2 * requestSize + dataReply + statusReply, baud) +
                         3 * silence(baud) + 2 * turnaround));

  const auto counters = dtu.lineCounters();
  EXPECT_EQ(counters.bytesReceived, 2 * requestSize);
  EXPECT_EQ(counters.bytesSent, dataReply + statusReply);
  EXPECT_EQ(counters.framesReceived, 2u);
  EXPECT_EQ(counters.framesSent, 2u);
}

TEST(PacedLine, DestructorCutsAReplyShortInsteadOfPacingItOut) {
  // 255 bytes at 300 baud take 8.5 s on the line.
  auto dtu = std::make_unique<sim::SimulatedDtu>(pacedAt(300, 0ms));
  addFivePorts(*dtu);
  ModbusClient client(dtu->devicePath(), 101, 20000ms);
  simtest::ModbusResult result;
  std::thread reading([&] { result = client.readInput(dataBase, 125); });
  ASSERT_TRUE(dtu->waitForRequests(1, 5s));
  std::this_thread::sleep_for(200ms);

  const auto start = Clock::now();
  dtu.reset();
  const auto took = Clock::now() - start;
  reading.join();
  EXPECT_LT(ms(took), 4000.0);
  EXPECT_FALSE(result.ok()) << result;
}

}  // namespace

#include "modbusLine.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "outcome.h"

namespace modbusLine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int readHoldingFunction = 0x03;
constexpr int readInputFunction = 0x04;
constexpr int writeSingleFunction = 0x06;
constexpr int exceptionFlag = 0x80;
constexpr int maxRegistersPerRead = 125;
// A line that still babbles after this many response time-outs is left as
// it is; the flush before the next request takes what has come by then.
constexpr int settleTimeoutsAtMost = 8;

// Failures after which nothing more of the reply can be on its way.
bool leavesTheLineClean(int error) {
  const bool exceptionReply = isModbusException(error);
  const bool neverSent = error == EMBMDATA;
  return exceptionReply || neverSent;
}

std::chrono::microseconds responseTimeout(modbus_t* modbus) {
  uint32_t seconds = 0;
  uint32_t micros = 0;
  if (modbus_get_response_timeout(modbus, &seconds, &micros) == -1) {
    return std::chrono::microseconds(0);
  }
  return std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
}

// When each line last carried a byte of a reply, for the silence that must
// follow it. A context that is gone leaves a time in the past behind, which
// asks for no wait; forget() removes it.
std::mutex quietMutex;
std::unordered_map<const modbus_t*, Clock::time_point> quietSince;

int baudOf(speed_t speed) {
  switch (speed) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 0;
  }
}

// 3.5 character times at the line's baud rate, and a fixed 1.75 ms above
// 19200 baud; none on a link that is not a serial line.
std::chrono::nanoseconds interFrameSilence(modbus_t* modbus, int fd) {
  termios line{};
  if (modbus_get_header_length(modbus) != 1 || tcgetattr(fd, &line) != 0) {
    return std::chrono::nanoseconds(0);
  }
  const int baud = baudOf(cfgetospeed(&line));
  if (baud == 0) {
    return std::chrono::nanoseconds(0);
  }
  if (baud > 19200) {
    return std::chrono::microseconds(1750);
  }
  int dataBits = 8;
  switch (line.c_cflag & CSIZE) {
    case CS5:
      dataBits = 5;
      break;
    case CS6:
      dataBits = 6;
      break;
    case CS7:
      dataBits = 7;
      break;
    default:
      break;
  }
  const int bits = 1 + dataBits + ((line.c_cflag & PARENB) != 0 ? 1 : 0) +
                   ((line.c_cflag & CSTOPB) != 0 ? 2 : 1);
  return std::chrono::nanoseconds(static_cast<long long>(3.5 * bits * 1e9 / baud));
}

void noteReplyEnd(const modbus_t* modbus) {
  const std::lock_guard<std::mutex> lock(quietMutex);
  quietSince[modbus] = Clock::now();
}

// Keeps the line silent for the inter-frame time after the last reply.
void keepInterFrameSilence(modbus_t* modbus, int fd) {
  Clock::time_point since;
  {
    const std::lock_guard<std::mutex> lock(quietMutex);
    const auto found = quietSince.find(modbus);
    if (found == quietSince.end()) {
      return;
    }
    since = found->second;
  }
  std::this_thread::sleep_until(since + interFrameSilence(modbus, fd));
}

enum class Wait { byteArrived, quiet, lineGone };

// Waits up to `timeout` for the line to carry a byte.
Wait waitForByte(int fd, std::chrono::microseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Wait::quiet;
    }
    pollfd line{fd, POLLIN | POLLRDHUP, 0};
    // Rounded up, so that a wait never ends before its time-out.
    const int ready = poll(&line, 1, static_cast<int>((left.count() + 999) / 1000));
    if (ready == -1 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      continue;  // the deadline decides, not poll's rounding
    }
    // A line whose other end closed (a TCP peer too) reads as readable for
    // ever: nothing more will come.
    if (ready == -1 || (line.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0) {
      return Wait::lineGone;
    }
    return Wait::byteArrived;
  }
}

// The error of a reply that is not the one the request asked for.
int replyError(const uint8_t* request, const uint8_t* reply, int replyLength) {
  if (replyLength <= 0 || reply[0] != request[0]) {
    return EMBBADSLAVE;
  }
  if (replyLength == 3 && reply[1] == (request[1] | exceptionFlag)) {
    const int code = reply[2];
    return code > 0 && code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC;
  }
  return EMBBADDATA;
}

// Drops every byte waiting on the line: a serial line's input queue, or
// what a socket holds.
void dropWaiting(int fd) {
  tcflush(fd, TCIFLUSH);
  uint8_t bytes[256];
  for (int round = 0; round < 64; ++round) {
    pollfd line{fd, POLLIN, 0};
    if (poll(&line, 1, 0) != 1 || (line.revents & POLLIN) == 0 ||
        read(fd, bytes, sizeof bytes) <= 0) {
      break;
    }
  }
}

// Sends the request (unit, function and four bytes of address and value;
// libmodbus adds the CRC or the MBAP header) and receives the reply. The
// reply's unit, function and data, without the framing, are copied to
// `reply`; answers their length, or -1 with errno set and `silent` telling
// whether no byte came at all.
int exchange(modbus_t* modbus, const uint8_t (&request)[6], uint8_t* reply, bool& silent) {
  silent = false;
  const int fd = modbus_get_socket(modbus);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  keepInterFrameSilence(modbus, fd);
  // Whatever is waiting now answers no request of ours: a reply sent twice,
  // or one that came after its settle.
  dropWaiting(fd);
  if (modbus_send_raw_request(modbus, request, sizeof request) == -1) {
    return -1;
  }
  const auto timeout = responseTimeout(modbus);
  if (waitForByte(fd, timeout) == Wait::quiet) {
    silent = true;
    // The library waits again, but only a moment, so that its trace still
    // shows the time-out.
    modbus_set_response_timeout(modbus, 0, 1);
    modbus_receive_confirmation(modbus, reply);
    modbus_set_response_timeout(modbus, static_cast<uint32_t>(timeout.count() / 1000000),
                                static_cast<uint32_t>(timeout.count() % 1000000));
    errno = ETIMEDOUT;
    return -1;
  }
  uint8_t frame[MODBUS_MAX_ADU_LENGTH];
  const int length = modbus_receive_confirmation(modbus, frame);
  noteReplyEnd(modbus);
  if (length == -1) {
    return -1;
  }
  // An RTU frame is unit, PDU, CRC; a TCP one an MBAP header ending with the
  // unit, then the PDU.
  const int header = modbus_get_header_length(modbus);
  const int checksum = header == 1 ? 2 : 0;
  // A raw request goes out with transaction id 0; a TCP reply to another
  // transaction answers some other request.
  if (header > 1 && length >= 2 && (frame[0] != 0 || frame[1] != 0)) {
    errno = EMBBADDATA;
    return -1;
  }
  const int unitAndPdu = length - (header - 1) - checksum;
  if (length == 0 || unitAndPdu < 2) {
    // libmodbus answers 0 for a whole frame from another unit.
    reply[0] = static_cast<uint8_t>(request[0] + 1);
    return 1;
  }
  std::copy(frame + header - 1, frame + header - 1 + unitAndPdu, reply);
  return unitAndPdu;
}

void requestFrame(uint8_t (&request)[6], modbus_t* modbus, int function, int address, int value) {
  request[0] = static_cast<uint8_t>(modbus_get_slave(modbus));
  request[1] = static_cast<uint8_t>(function);
  request[2] = static_cast<uint8_t>(address >> 8);
  request[3] = static_cast<uint8_t>(address);
  request[4] = static_cast<uint8_t>(value >> 8);
  request[5] = static_cast<uint8_t>(value);
}

int settledAfterFailure(modbus_t* modbus, int error) {
  if (!leavesTheLineClean(error)) {
    settle(modbus);
  }
  errno = error;
  return -1;
}

int readRegisters(modbus_t* modbus, int function, int address, int count, uint16_t* registers,
                  bool* silent) {
  bool noByte = false;
  if (silent != nullptr) {
    *silent = false;
  }
  if (count < 1 || count > maxRegistersPerRead || address < 0 || address > 0xFFFF) {
    errno = EMBMDATA;
    return -1;
  }
  uint8_t request[6];
  requestFrame(request, modbus, function, address, count);
  uint8_t reply[MODBUS_MAX_ADU_LENGTH];
  const int length = exchange(modbus, request, reply, noByte);
  if (silent != nullptr) {
    *silent = noByte;
  }
  if (length == -1) {
    return settledAfterFailure(modbus, errno);
  }
  // Unit, function, byte count, the registers.
  const int expectedLength = 3 + 2 * count;
  if (length != expectedLength || reply[0] != request[0] || reply[1] != request[1] ||
      reply[2] != 2 * count) {
    return settledAfterFailure(modbus, replyError(request, reply, length));
  }
  for (int i = 0; i < count; ++i) {
    registers[i] = static_cast<uint16_t>((reply[3 + 2 * i] << 8) | reply[4 + 2 * i]);
  }
  return count;
}

}  // namespace

int readHoldingRegisters(modbus_t* modbus, int address, int count, uint16_t* registers,
                         bool* silent) {
  return readRegisters(modbus, readHoldingFunction, address, count, registers, silent);
}

int readInputRegisters(modbus_t* modbus, int address, int count, uint16_t* registers,
                       bool* silent) {
  return readRegisters(modbus, readInputFunction, address, count, registers, silent);
}

int writeRegister(modbus_t* modbus, int address, uint16_t value, bool* silent) {
  bool noByte = false;
  if (silent != nullptr) {
    *silent = false;
  }
  if (address < 0 || address > 0xFFFF) {
    errno = EMBMDATA;
    return -1;
  }
  uint8_t request[6];
  requestFrame(request, modbus, writeSingleFunction, address, value);
  uint8_t reply[MODBUS_MAX_ADU_LENGTH];
  const int length = exchange(modbus, request, reply, noByte);
  if (silent != nullptr) {
    *silent = noByte;
  }
  if (length == -1) {
    return settledAfterFailure(modbus, errno);
  }
  // The echo: unit, function, address and value as sent.
  bool echoed = length == 6;
  for (int i = 0; echoed && i < 6; ++i) {
    echoed = reply[i] == request[i];
  }
  if (!echoed) {
    return settledAfterFailure(modbus, replyError(request, reply, length));
  }
  return 1;
}

void forget(const modbus_t* modbus) {
  const std::lock_guard<std::mutex> lock(quietMutex);
  quietSince.erase(modbus);
}

void settle(modbus_t* modbus) {
  const int fd = modbus_get_socket(modbus);
  const auto timeout = responseTimeout(modbus);
  if (fd < 0 || timeout.count() <= 0) {
    return;
  }
  const auto giveUp = Clock::now() + settleTimeoutsAtMost * timeout;
  for (auto now = Clock::now(); now < giveUp; now = Clock::now()) {
    // Each byte that arrives starts the quiet time-out again.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(giveUp - now);
    if (waitForByte(fd, std::min(timeout, left)) != Wait::byteArrived) {
      break;
    }
    dropWaiting(fd);
  }
  dropWaiting(fd);
}

}  // namespace modbusLine

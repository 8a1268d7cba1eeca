#include "modbusLine.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace modbusLine {

namespace {

// Failures after which nothing more of the reply can be on its way.
bool leavesTheLineClean(int error) {
  const bool exceptionReply = error >= EMBXILFUN && error <= EMBXGTAR;
  const bool neverSent = error == EMBMDATA;
  return exceptionReply || neverSent;
}

int settledAfter(modbus_t* modbus, int result) {
  if (result == -1 && !leavesTheLineClean(errno)) {
    const int error = errno;
    settle(modbus);
    errno = error;
  }
  return result;
}

}  // namespace

int readHoldingRegisters(modbus_t* modbus, int address, int count, uint16_t* registers) {
  return settledAfter(modbus, modbus_read_registers(modbus, address, count, registers));
}

int readInputRegisters(modbus_t* modbus, int address, int count, uint16_t* registers) {
  return settledAfter(modbus, modbus_read_input_registers(modbus, address, count, registers));
}

int writeRegister(modbus_t* modbus, int address, uint16_t value) {
  return settledAfter(modbus, modbus_write_register(modbus, address, value));
}

void settle(modbus_t* modbus) {
  using Clock = std::chrono::steady_clock;
  const int fd = modbus_get_socket(modbus);
  uint32_t seconds = 0;
  uint32_t micros = 0;
  if (fd < 0 || modbus_get_response_timeout(modbus, &seconds, &micros) == -1) {
    return;
  }
  const auto deadline =
      Clock::now() + std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd line{fd, POLLIN | POLLRDHUP, 0};
    const int ready = poll(&line, 1, static_cast<int>(left.count()) + 1);
    if (ready == -1 && errno == EINTR) {
      continue;
    }
    // Quiet until the deadline, or a line that is gone (its other end
    // closed, which reads as readable for ever; a TCP peer that closed):
    // nothing more will come.
    const bool gone = (line.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0;
    if (ready <= 0 || gone || (line.revents & POLLIN) == 0 || modbus_flush(modbus) == -1) {
      break;
    }
  }
  modbus_flush(modbus);
}

}  // namespace modbusLine

/*
 * Reads and writes Modbus RTU frames: unit, function, payload and a CRC. Registers go high byte
 * first, the CRC low byte first. parseRequest() checks the CRC before it reads a field, and the
 * builders append it last, since it covers all the bytes before it.
 */
#include "simulator/rtuFrame.h"

#include <stdexcept>

namespace sim {

namespace {

constexpr std::size_t crcSize = 2;
constexpr std::size_t minFrameSize = 4;  // unit, function, CRC

// High byte first: 0x12, 0x34 gives 0x1234. The caller makes sure that both bytes are there.
std::uint16_t wordAt(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void appendWord(std::vector<std::uint8_t>& frame, std::uint16_t word) {
  frame.push_back(static_cast<std::uint8_t>(word >> 8));
  frame.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

}  // namespace

// The Modbus CRC: starts at 0xFFFF, shifts right bit by bit and XORs in 0xA001 whenever a 1 falls
// out. With size 0 the result is 0xFFFF.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // Read before the shift, which loses this bit.
      const bool lsb = (crc & 1) != 0;
      crc = static_cast<std::uint16_t>(crc >> 1);
      if (lsb) {
        crc ^= 0xA001;
      }
    }
  }
  return crc;
}

std::uint16_t crc16(const std::vector<std::uint8_t>& bytes) {
  return crc16(bytes.data(), bytes.size());
}

void appendCrc(std::vector<std::uint8_t>& frame) {
  const std::uint16_t crc = crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool hasValidCrc(const std::uint8_t* data, std::size_t size) {
  // The size check also keeps size - crcSize from wrapping around.
  if (data == nullptr || size < minFrameSize) {
    return false;
  }
  const std::uint16_t crc = crc16(data, size - crcSize);
  return data[size - 2] == (crc & 0xFF) && data[size - 1] == (crc >> 8);
}

// 0 means that the function code does not tell the length, so the caller has to find the end some
// other way.
std::size_t fixedRequestLength(std::uint8_t function) {
  switch (function) {
    case functionCode::readHoldingRegisters:
    case functionCode::readInputRegisters:
    case functionCode::writeSingleRegister:
      // Unit, function, two words and CRC: 1 + 1 + 4 + 2 = 8.
      return 8;
    default:
      return 0;
  }
}

std::optional<Request> parseRequest(const std::uint8_t* data, std::size_t size) {
  if (!hasValidCrc(data, size)) {
    return std::nullopt;
  }
  const std::size_t fixed = fixedRequestLength(data[1]);
  if (fixed != 0 && size != fixed) {
    return std::nullopt;
  }
  Request request;
  request.unit = data[0];
  request.function = data[1];
  // What lies between function and CRC. A frame of 8 bytes leaves 4, so both words are read; one
  // of 4 bytes leaves 0, and address and value keep their defaults.
  const std::size_t payload = size - crcSize - 2;
  if (payload >= 2) {
    request.address = wordAt(data + 2);
  }
  if (payload >= 4) {
    request.value = wordAt(data + 4);
  }
  return request;
}

std::optional<Request> parseRequest(const std::vector<std::uint8_t>& frame) {
  return parseRequest(frame.data(), frame.size());
}

std::vector<std::uint8_t> buildRequest(std::uint8_t unit, std::uint8_t function,
                                       std::uint16_t address, std::uint16_t value) {
  std::vector<std::uint8_t> frame{unit, function};
  appendWord(frame, address);
  appendWord(frame, value);
  appendCrc(frame);
  return frame;
}

std::vector<std::uint8_t> buildReadReply(std::uint8_t unit, std::uint8_t function,
                                         const std::vector<std::uint16_t>& registers) {
  // The byte count has a single byte: 127 registers make 254, but 128 would make 256, which the
  // cast turns into 0.
  if (registers.size() > 127) {
    throw std::invalid_argument("a read reply holds at most 127 registers");
  }
  std::vector<std::uint8_t> frame{unit, function, static_cast<std::uint8_t>(registers.size() * 2)};
  frame.reserve(3 + registers.size() * 2 + crcSize);
  for (const std::uint16_t word : registers) {
    appendWord(frame, word);
  }
  appendCrc(frame);
  return frame;
}

// A device confirms a single register write by sending the same bytes back, so the echo is built
// as a request.
std::vector<std::uint8_t> buildWriteEcho(std::uint8_t unit, std::uint16_t address,
                                         std::uint16_t value) {
  return buildRequest(unit, functionCode::writeSingleRegister, address, value);
}

// The flag set in the function code is how the client tells an exception from a normal reply; the
// code takes the place of the data.
std::vector<std::uint8_t> buildExceptionReply(std::uint8_t unit, std::uint8_t function,
                                              std::uint8_t code) {
  std::vector<std::uint8_t> frame{
      unit, static_cast<std::uint8_t>(function | functionCode::exceptionFlag), code};
  appendCrc(frame);
  return frame;
}

}  // namespace sim

#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// What the device answers to one request, before it is framed; kept apart
// from the bytes so that faults can alter it (fewer registers, other unit).
struct Reply {
  enum class Kind { none, registers, writeEcho, exception };

  Kind kind = Kind::none;
  std::uint8_t unit = 0;
  std::uint8_t function = 0;
  std::vector<std::uint16_t> registers;  // registers
  std::uint16_t address = 0;             // writeEcho
  std::uint16_t value = 0;               // writeEcho
  std::uint8_t exceptionCode = 0;        // exception

  static Reply noReply();
  static Reply readResult(std::uint8_t unit, std::uint8_t function,
                          std::vector<std::uint16_t> registers);
  static Reply writeEchoOf(std::uint8_t unit, std::uint16_t address, std::uint16_t value);
  static Reply exceptionOf(std::uint8_t unit, std::uint8_t function, std::uint8_t code);

  // The frame on the wire, CRC included; empty for Kind::none.
  std::vector<std::uint8_t> toFrame() const;
};

}  // namespace sim

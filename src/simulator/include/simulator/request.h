#pragma once

#include <cstdint>
#include <iosfwd>

namespace sim {

// One request as the simulated device received it (CRC already checked).
struct Request {
  std::uint8_t unit = 0;
  std::uint8_t function = 0;
  // Start register of a read or write. For other function codes: the first
  // data word of the frame, or 0 when the frame is too short to have one.
  std::uint16_t address = 0;
  // Register count of a read, written value of a single-register write.
  // For other function codes: the second data word of the frame, or 0.
  std::uint16_t value = 0;
};

bool operator==(const Request& a, const Request& b);
bool operator!=(const Request& a, const Request& b);

// Prints e.g. "{unit 101, fn 0x04, address 0x4000, value 50}".
std::ostream& operator<<(std::ostream& out, const Request& request);
// Found by gtest through argument-dependent lookup, so mismatches print readably.
void PrintTo(const Request& request, std::ostream* out);

}  // namespace sim

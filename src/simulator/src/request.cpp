/*
 * Compares requests field by field and prints them. PrintTo(), the hook GoogleTest looks for, goes
 * through the stream operator, so both give the same text.
 */
#include "simulator/request.h"

#include <iomanip>
#include <ostream>

namespace sim {

bool operator==(const Request& a, const Request& b) {
  return a.unit == b.unit && a.function == b.function && a.address == b.address &&
         a.value == b.value;
}

bool operator!=(const Request& a, const Request& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& out, const Request& request) {
  // hex, dec and the fill character stick to a stream, so the caller's are saved here and put back
  // at the end.
  const auto flags = out.flags();
  const auto fill = out.fill();
  // unsigned() keeps the 8-bit fields from printing as characters: function 3 comes out as 0x03.
  out << "{unit " << std::dec << unsigned(request.unit) << ", fn 0x" << std::hex
      << std::setfill('0') << std::setw(2) << unsigned(request.function) << ", address 0x"
      << std::setw(4) << request.address << ", value " << std::dec << request.value << "}";
  out.flags(flags);
  out.fill(fill);
  return out;
}

void PrintTo(const Request& request, std::ostream* out) { *out << request; }

}  // namespace sim

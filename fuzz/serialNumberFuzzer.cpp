// The serial number decode from any three words, checked against the rule
// it implements: each hex digit is one decimal digit, and a word with a hex
// letter carries no serial number and leaves the value as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzzInput.h"
#include "hoymiles/portParameters/portParameters.h"

namespace {

// Twelve decimal digits from the twelve nibbles, or -1 when one is a letter.
long long serialByHand(const std::uint16_t* words) {
  long long serial = 0;
  for (int nibble = 0; nibble < 12; ++nibble) {
    const int digit = (words[nibble / 4] >> (12 - 4 * (nibble % 4))) & 0xF;
    if (digit > 9) {
      return -1;
    }
    serial = serial * 10 + digit;
  }
  return serial;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  std::vector<std::uint16_t> first = input.words(25);
  std::vector<std::uint16_t> second = input.words(25);

  long long decoded = -2;
  const bool ok = PortParameterMicroinverterSerialNumber::decode(first.data() + 1, decoded);
  const long long wanted = serialByHand(first.data() + 1);
  if (ok != (wanted >= 0) || (ok && decoded != wanted)) {
    std::abort();
  }

  // Through the value object, as a data block decode does it.
  PortParameterMicroinverterSerialNumber serial;
  PortParameter& value = serial;
  value.getValueFromRegisters(first.data(), 0);
  const long long afterFirst = serial.getValue().first.i;
  value.getValueFromRegisters(second.data(), 0);
  const long long afterSecond = serial.getValue().first.i;
  const long long secondWanted = serialByHand(second.data() + 1);
  if (serial.lastDecodeSucceeded() != (secondWanted >= 0) ||
      afterSecond != (secondWanted >= 0 ? secondWanted : afterFirst)) {
    std::abort();
  }
  return 0;
}

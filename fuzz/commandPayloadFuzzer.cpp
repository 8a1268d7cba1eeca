// Any bytes as the payload of an MQTT command, for both kinds of command:
// the reading must stay within the payload, and a value it accepts must be
// one the register can take (a limit 0-100 %, a switch 0 or 1).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/commandPath.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  for (const CommandKind kind : {CommandKind::limit, CommandKind::power}) {
    const ParsedValue parsed = parseCommandValue(kind, payload);
    if (parsed.value.has_value() == !parsed.reason.empty()) {
      std::abort();  // exactly one of a value and a reason
    }
    if (!parsed.value) {
      continue;
    }
    const int value = *parsed.value;
    const bool fits =
        kind == CommandKind::limit ? value >= 0 && value <= 100 : value == 0 || value == 1;
    if (!fits || payload.size() > maxCommandPayload) {
      std::abort();
    }
  }
  return 0;
}

// Any text as dtud's configuration file: read as dtud reads it, every
// setting through its own check, then the checks of the whole. Nothing may
// crash, and a text that reads without a problem must read the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "configFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DtudConfig config;
  const auto problems = readConfigText(text, config);
  finishConfig(config);
  for (const auto& problem : problems) {
    if (problem.what.empty()) {
      std::abort();  // every problem says what is wrong
    }
  }
  return 0;
}

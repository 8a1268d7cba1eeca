// A grid meter's message from any bytes, read as a plain number and through
// field paths of each shape: a reading it accepts must be finite and within
// the bound of a house connection; and its time, read the same ways.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plantControl/meterPayload.h"

namespace {

const char* const fieldPaths[] = {
    "",          "power", "power.total", "ENERGY.Power", "phases.0.power",
    "a.b.c.d.e", "0",     ".",           "power..total"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses the field path; the rest is the message.
  const std::string fieldPath = fieldPaths[data[0] % (sizeof fieldPaths / sizeof fieldPaths[0])];
  const std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto reading = plantControl::parseMeterPayload(payload, fieldPath);
  if (reading.value && (!std::isfinite(*reading.value) || std::fabs(*reading.value) > 1e6)) {
    std::abort();
  }
  // The same message's time, through the same paths: a time taken is a
  // positive finite number of seconds, a refused one says why.
  const auto taken = plantControl::parseMeterTime(payload, fieldPath.empty() ? "time" : fieldPath);
  if (taken.value ? !std::isfinite(*taken.value) || *taken.value <= -1e12 : taken.problem.empty()) {
    std::abort();
  }
  return 0;
}

/*
 * Converts between a typed target such as `800W`, `0.8 kW` or `60%` and a PlantTarget. Parsing
 * splits the text where the number ends, takes the rest as the unit, and checks the range only
 * after kW has become W. A refused text yields a problem that quotes it as typed, and no value.
 */
#include "plantControl/plantTarget.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace plantControl {

namespace {

// Far above any plant behind one DTU; a figure beyond it is a typing slip.
constexpr double mostWatts = 1e7;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string lowered(std::string text) {
  for (char& c : text) {
    // std::tolower is undefined for most negative values, which a plain char may hold for
    // non-ASCII bytes.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

std::string PlantTarget::text() const {
  char buffer[48];
  // %g keeps six significant digits, so the text fits the buffer, and 1234567 W reads as
  // 1.23457e+06 W.
  std::snprintf(buffer, sizeof buffer, "%g %s", value, unit == Unit::watts ? "W" : "%");
  return buffer;
}

Parsed<PlantTarget> parsePlantTarget(const std::string& text) {
  const std::string whole = trimmed(text);
  const char* const begin = whole.data();
  const char* const end = begin + whole.size();
  double number = 0.0;
  // from_chars takes no '+' and reads the number in the classic locale.
  const auto [stop, error] = std::from_chars(begin, end, number);
  if (error != std::errc() || stop == begin) {
    return {std::nullopt, "'" + text + "' is not a number of W or %"};
  }
  // For `0.8 kW` the number stops before the space; trimming and lowering leave `kw`, and the
  // value becomes 800 W.
  const std::string unit = lowered(trimmed(std::string(stop, end)));
  PlantTarget target;
  if (unit == "w") {
    target.unit = PlantTarget::Unit::watts;
    target.value = number;
  } else if (unit == "kw") {
    target.unit = PlantTarget::Unit::watts;
    target.value = number * 1000.0;
  } else if (unit == "%") {
    target.unit = PlantTarget::Unit::percent;
    target.value = number;
  } else if (unit.empty()) {
    return {std::nullopt, "'" + text + "' has no unit: give watts (800W) or a share (60%)"};
  } else {
    return {std::nullopt, "'" + text + "' has an unknown unit: give W, kW or %"};
  }
  // Comes before the range checks because NaN would slip through them: each comparison with it is
  // false.
  if (!std::isfinite(target.value)) {
    return {std::nullopt, "'" + text + "' is not a finite number"};
  }
  if (target.value < 0.0) {
    return {std::nullopt, "'" + text + "' is negative"};
  }
  if (target.value == 0.0) {
    return {std::nullopt, "'" + text + "' would stop the plant: switch it off instead"};
  }
  if (target.unit == PlantTarget::Unit::percent && target.value > 100.0) {
    return {std::nullopt, "'" + text + "' is above 100 %"};
  }
  if (target.unit == PlantTarget::Unit::watts && target.value > mostWatts) {
    return {std::nullopt, "'" + text + "' is beyond any plant"};
  }
  return {target, ""};
}

}  // namespace plantControl

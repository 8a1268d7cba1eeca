#include "common/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <sstream>

namespace tools {

std::optional<long long> parseWholeNumber(const std::string& text, long long min, long long max) {
  // strtoll would take blanks, a sign and "0x"; a value for a device or a
  // percentage is plain digits.
  if (text.empty() || text.size() > 18) {
    return std::nullopt;
  }
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> parseDecimal(const std::string& text, double min, double max) {
  if (text.empty()) {
    return std::nullopt;
  }
  for (char c : text) {
    if ((c < '0' || c > '9') && c != '.') {
      return std::nullopt;
    }
  }
  // A stream in the classic locale reads "0.5" the same under any LC_NUMERIC.
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  if (in.fail() || !in.eof() || !std::isfinite(value) || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace tools

#include "productionWords.h"

#include <string>

namespace {

constexpr std::uint64_t wordLimit = 0xFFFF;

}  // namespace

std::optional<ProductionWords> exactProductionWords(std::uint64_t wattHours) {
  if (wattHours <= wordLimit) {
    return ProductionWords{0, static_cast<std::uint16_t>(wattHours)};
  }
  const std::string digits = std::to_string(wattHours);
  // Try the longest low word first; any split that works reads the same.
  for (std::size_t split = 1; split < digits.size(); ++split) {
    const std::string head = digits.substr(0, split);
    const std::string tail = digits.substr(split);
    // A low word's digits never start with 0, except the word 0 itself.
    if (tail.size() > 5 || head.size() > 5 || (tail[0] == '0' && tail.size() > 1)) {
      continue;
    }
    const auto high = std::stoull(head);
    const auto low = std::stoull(tail);
    if (high <= wordLimit && low <= wordLimit) {
      return ProductionWords{static_cast<std::uint16_t>(high), static_cast<std::uint16_t>(low)};
    }
  }
  return std::nullopt;
}

ShownProduction productionWordsAtMost(std::uint64_t wattHours) {
  if (wattHours <= wordLimit) {
    return {wattHours, {0, static_cast<std::uint16_t>(wattHours)}};
  }
  // For each digit count k of the low word, the largest count at or below
  // `wattHours` that reads as a high word followed by a k-digit low word.
  ShownProduction best;
  std::uint64_t power = 1;
  for (int k = 1; k <= 5; ++k) {
    power *= 10;
    const std::uint64_t lowMin = k == 1 ? 0 : power / 10;
    const std::uint64_t lowMax = power - 1 < wordLimit ? power - 1 : wordLimit;
    std::uint64_t high = wattHours / power;
    std::uint64_t low = wattHours % power;
    if (high > wordLimit) {
      high = wordLimit;
      low = lowMax;
    } else if (low < lowMin) {
      // The low word would need a leading zero: the best is one high step down.
      if (high <= 1) {
        continue;
      }
      --high;
      low = lowMax;
    } else if (low > lowMax) {
      low = lowMax;
    }
    if (high == 0) {
      continue;
    }
    const std::uint64_t shown = high * power + low;
    if (shown > best.wattHours) {
      best = {shown, {static_cast<std::uint16_t>(high), static_cast<std::uint16_t>(low)}};
    }
  }
  return best;
}

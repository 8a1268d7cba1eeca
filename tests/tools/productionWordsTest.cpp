// The two total production words that dtu-sim serves, read back by the
// client library's decimal join.
#include <gtest/gtest.h>

#include <optional>

#include "portDecoding.h"
#include "productionWords.h"

namespace {

long long readByClient(const ProductionWords& words) {
  return decode(sim::DataBlock().totalProductionWords(words.high, words.low)).total;
}

TEST(ProductionWordsTest, ExactPairsReadBackAsTheirCount) {
  struct Case {
    std::uint64_t wattHours;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> words;
  };
  const std::vector<Case> cases = {
      {0, {{0, 0}}},
      {7, {{0, 7}}},
      {65535, {{0, 65535}}},
      {65536, {{6, 5536}}},
      {30000, {{0, 30000}}},
      {300000, {{30000, 0}}},   // the word 0 adds the one digit "0"
      {1000005, std::nullopt},  // "05" cannot be a word's digits
      {1234567, {{12, 34567}}},
      {6553565535ULL, {{65535, 65535}}},
      {6553565536ULL, std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.wattHours);
    const auto words = exactProductionWords(testCase.wattHours);
    ASSERT_EQ(words.has_value(), testCase.words.has_value());
    if (!words) {
      continue;
    }
    EXPECT_EQ(words->high, testCase.words->first);
    EXPECT_EQ(words->low, testCase.words->second);
    EXPECT_EQ(readByClient(*words), static_cast<long long>(testCase.wattHours));
  }
}

// Across stretches that hold the awkward counts (low words that would need
// leading zeros, the 5-digit limit of a word), the shown count is the
// largest exact one at or below the real one, and the client reads it.
TEST(ProductionWordsTest, ShownCountIsTheLargestExactCountAtOrBelow) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches = {
      {0, 70000},
      {999000, 1001200},
      {1229000, 1231000},
      {9999000, 10001200},
      {655349000, 655361000},
      {1000000000ULL - 40000, 1000000000ULL + 2000},
      {6553560000ULL, 6553570000ULL},
  };
  for (const auto& [from, to] : stretches) {
    SCOPED_TRACE(from);
    // Walk down once to the first exact count, then keep the last one seen.
    std::uint64_t lastExact = from;
    while (!exactProductionWords(lastExact)) {
      --lastExact;
    }
    std::uint64_t previousShown = 0;
    for (std::uint64_t wattHours = from; wattHours <= to; ++wattHours) {
      if (exactProductionWords(wattHours)) {
        lastExact = wattHours;
      }
      const auto shown = productionWordsAtMost(wattHours);
      ASSERT_EQ(shown.wattHours, lastExact) << wattHours;
      ASSERT_GE(shown.wattHours, previousShown) << wattHours;
      previousShown = shown.wattHours;
      if (wattHours % 97 == 0) {  // the decode is slower; a sample suffices
        ASSERT_EQ(readByClient(shown.words), static_cast<long long>(shown.wattHours)) << wattHours;
      }
    }
  }
  // Beyond the largest pair the counter stays at it.
  EXPECT_EQ(productionWordsAtMost(99999999999ULL).wattHours, 6553565535ULL);
}

}  // namespace

// The tools' strict number reading: a value typed for a device or a
// percentage is the whole text or nothing.
#include <gtest/gtest.h>

#include <clocale>

#include "common/numbers.h"

namespace {

TEST(NumbersTest, WholeNumbersAreDigitsWithinTheirRange) {
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"0", 0},
      {"100", 100},
      {"007", 7},
      {"101", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5%", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e2", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(tools::parseWholeNumber(text, 0, 100), expected) << '"' << text << '"';
  }
  EXPECT_EQ(tools::parseWholeNumber("999999999999", 0, 999999999999LL), 999999999999LL);
  EXPECT_EQ(tools::parseWholeNumber("5", 10, 20), std::nullopt);
}

TEST(NumbersTest, DecimalsReadTheSameInEveryLocale) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"0.1", 0.1},
      {"2", 2.0},
      {".5", 0.5},
      {"60", 60.0},
      {"60.5", std::nullopt},
      {"0,1", std::nullopt},
      {"-1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {"nan", std::nullopt},
      {"1e3", std::nullopt},
      {".", std::nullopt},
  };
  // A user's LC_NUMERIC may use a decimal comma; the tools' options do not.
  // (Where the machine lacks this locale, the cases run in the C locale.)
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(tools::parseDecimal(text, 0.0, 60.0), expected) << '"' << text << '"';
  }
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace

/*
 * Pins down which texts parsePlantTarget takes as a cap and how it words a refusal. A good text
 * gives a unit, watts or percent, with a value and an empty problem; a bad one gives no value and
 * a problem that says why.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plantControl/plantTarget.h"

namespace {

using plantControl::parsePlantTarget;
using plantControl::PlantTarget;
using Unit = PlantTarget::Unit;

TEST(PlantTargetTest, ReadsWattsAndShares) {
  struct Case {
    std::string text;
    Unit unit;
    double value;
  };
  // Kilowatts come out as watts, 0.8 kW as 800, so there are only two units to handle later. Case
  // and blanks do not matter.
  const std::vector<Case> cases = {
      {"800W", Unit::watts, 800.0},   {" 800 w ", Unit::watts, 800.0},
      {"0.8kW", Unit::watts, 800.0},  {"1e3W", Unit::watts, 1000.0},
      {"60%", Unit::percent, 60.0},   {"60 %", Unit::percent, 60.0},
      {"100%", Unit::percent, 100.0}, {"12.5%", Unit::percent, 12.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parsePlantTarget(c.text);
    ASSERT_TRUE(parsed.value) << parsed.problem;
    EXPECT_EQ(parsed.value->unit, c.unit);
    EXPECT_DOUBLE_EQ(parsed.value->value, c.value);
    EXPECT_TRUE(parsed.problem.empty());
  }
}

TEST(PlantTargetTest, RefusesWhatIsNoCap) {
  struct Case {
    std::string text;
    std::string why;  // a word the problem must contain
  };
  // Zero is refused because it would mean off, not a cap. The range is checked as well as the
  // form: 1e300 is a finite number and still beyond what is taken.
  const std::vector<Case> cases = {
      {"0W", "off"},       {"0%", "off"},           {"0.0 kW", "off"},    {"-5W", "negative"},
      {"-1%", "negative"}, {"101%", "100"},         {"800", "no unit"},   {"800 V", "unit"},
      {"800WW", "unit"},   {"abc", "not a number"}, {"", "not a number"}, {"W", "not a number"},
      {"infW", "finite"},  {"nan%", "finite"},      {"1e300W", "beyond"}, {"+800W", "not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parsePlantTarget(c.text);
    EXPECT_FALSE(parsed.value);
    EXPECT_NE(parsed.problem.find(c.why), std::string::npos) << parsed.problem;
  }
}

}  // namespace

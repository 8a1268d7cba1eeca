/*
 * Checks decideZeroExport, which turns the plant's state and the last meter reading into a limit
 * for each microinverter. The total allowed is what the plant delivers plus the grid power less
 * the target, kept between 0 and the maximum. That total is then shared out, and a limit is marked
 * for writing only if it moves far enough. With no fresh reading the fallback takes the meter's
 * place, and settings or plants that cannot be controlled are refused with a problem and no
 * limits.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plantControl/zeroExport.h"
#include "plantStates.h"

namespace {

using namespace plantStates;
using plantControl::decideZeroExport;
using plantControl::MeterReading;
using plantControl::MicroinverterState;
using plantControl::ZeroExportDecision;
using plantControl::ZeroExportSettings;
using Basis = ZeroExportDecision::Basis;

// Two microinverters of 1000 W (1 % is 10 W), each delivering 300 W under a
// limit of 30 %: the plant delivers 600 W, all its limits allow.
std::vector<MicroinverterState> heldBackPlant() {
  return {producing(1, 1000, 300, 30), producing(2, 1000, 300, 30)};
}

// The maximum of 1500 W lies below the 2000 W rated, so a large import can reach it. The fallback
// of 10 % is 200 W. The 40 W of hysteresis is for the whole plant, 20 W for each of the two.
ZeroExportSettings settings() {
  ZeroExportSettings s;
  s.targetGridPower = 0.0;
  s.hysteresis = 40.0;
  s.minimumLimitPercent = 5;
  s.maximumTotal = 1500.0;
  s.meterTimeout = 10.0;
  s.fallback = {plantControl::PlantTarget::Unit::percent, 10.0};
  return s;
}

struct Case {
  std::string name;
  std::vector<MicroinverterState> plant;
  std::optional<MeterReading> meter;
  ZeroExportSettings settings;
  Basis basis;
  // In watts for the whole plant. The limits may add up to more than this, because of the minimum
  // or because a shaded microinverter keeps its room.
  double allowedTotal;
  std::vector<int> percents;
  // One flag per microinverter, in the order of `percents`; false means the limit it already has
  // stays.
  std::vector<bool> writes;
};

TEST(ZeroExportTest, FollowsTheHouseWithinItsBounds) {
  ZeroExportSettings importTwenty = settings();
  importTwenty.targetGridPower = 20.0;
  ZeroExportSettings strict = settings();
  strict.mode = plantControl::Mode::strict;

  // Worked through for the first two: 600 + 500 = 1100 W is 55 % each, 600 - 400 = 200 W is 10 %
  // each. An export of 1000 W gives -400 W, which becomes 0, and the minimum of 5 % still applies.
  // In the shaded case 500 + 100 + 400 = 1000 W is allowed: the second stays at 100 W, which
  // leaves 900 W, or 90 %, for the first.
  const std::vector<Case> cases = {
      {"import: the plant may deliver more",
       heldBackPlant(),
       MeterReading{500, 1},
       settings(),
       Basis::meter,
       1100,
       {55, 55},
       {true, true}},
      {"export: it must deliver less",
       heldBackPlant(),
       MeterReading{-400, 1},
       settings(),
       Basis::meter,
       200,
       {10, 10},
       {true, true}},
      // 625 W would be 31 % each, a change of 10 W within each one's 20 W.
      {"within the hysteresis nothing is written",
       heldBackPlant(),
       MeterReading{25, 1},
       settings(),
       Basis::meter,
       625,
       {31, 31},
       {false, false}},
      {"the target import is held, not zero",
       heldBackPlant(),
       MeterReading{20, 1},
       importTwenty,
       Basis::meter,
       600,
       {30, 30},
       {false, false}},
      {"no microinverter below the minimum",
       heldBackPlant(),
       MeterReading{-1000, 1},
       settings(),
       Basis::meter,
       0,
       {5, 5},
       {true, true}},
      {"never more than the maximum total",
       heldBackPlant(),
       MeterReading{5000, 1},
       settings(),
       Basis::meter,
       1500,
       {75, 75},
       {true, true}},
      {"a silent meter brings the fallback",
       heldBackPlant(),
       MeterReading{500, 10.5},
       settings(),
       Basis::fallback,
       200,
       {10, 10},
       {true, true}},
      {"a meter never heard brings the fallback",
       heldBackPlant(),
       std::nullopt,
       settings(),
       Basis::fallback,
       200,
       {10, 10},
       {true, true}},
      // 2 delivers 100 W of the 500 W its limit allows: 1 may take up what
      // the house needs beyond that, 2 keeps room.
      {"one shaded",
       {producing(1, 1000, 500, 50), producing(2, 1000, 100, 50)},
       MeterReading{400, 1},
       settings(),
       Basis::meter,
       1000,
       {90, 50},
       {true, false}},
      {"one switched off",
       {producing(1, 1000, 300, 30), switchedOff(2, 1000, 30)},
       MeterReading{300, 1},
       settings(),
       Basis::meter,
       600,
       {60, 30},
       {true, false}},
      {"strict: shares by rating, whatever the light",
       {producing(1, 1000, 500, 50), producing(2, 1000, 100, 50)},
       MeterReading{400, 1},
       strict,
       Basis::meter,
       1000,
       {50, 50},
       {false, false}},
      // 1 is taken to deliver its 300 W as well; 2 gets what the house needs
      // beyond both, and 1 is not written.
      {"one not answering",
       {silent(1, 1000, 30, 0), producing(2, 1000, 300, 30)},
       MeterReading{200, 1},
       settings(),
       Basis::meter,
       800,
       {30, 50},
       {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decision = decideZeroExport(c.plant, c.meter, c.settings);
    // Stops at a refusal, since the limits compared below would then be empty and hide the reason.
    ASSERT_TRUE(decision.accepted()) << decision.distribution.problem;
    EXPECT_EQ(decision.basis, c.basis);
    // The total is a sum of floating-point powers, so it gets a small tolerance; percentages are
    // whole numbers and must match.
    EXPECT_NEAR(decision.allowedTotal, c.allowedTotal, 1e-6);
    EXPECT_EQ(percents(decision.distribution), c.percents);
    EXPECT_EQ(writes(decision.distribution), c.writes);
  }
}

TEST(ZeroExportTest, RefusesWhatItCannotControl) {
  // Each bad setting differs from settings() in one value just outside its range, so the problem
  // can only come from that one.
  ZeroExportSettings badHysteresis = settings();
  badHysteresis.hysteresis = -1.0;
  ZeroExportSettings badMinimum = settings();
  badMinimum.minimumLimitPercent = 101;
  ZeroExportSettings badTimeout = settings();
  badTimeout.meterTimeout = 0.0;
  struct Refusal {
    std::string name;
    std::vector<MicroinverterState> plant;
    ZeroExportSettings settings;
    std::string words;
  };
  // One microinverter without a rating refuses the whole plant, even though the other could be
  // controlled, and the problem names its serial number.
  const std::vector<Refusal> cases = {
      {"a microinverter without a rated power",
       {producing(1, 1000, 300, 30), unrated(42)},
       settings(),
       "42 has none"},
      {"a negative hysteresis", heldBackPlant(), badHysteresis, "hysteresis"},
      {"a minimum above 100 %", heldBackPlant(), badMinimum, "minimum limit"},
      {"no meter time-out", heldBackPlant(), badTimeout, "time-out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reading is fresh, so the refusal does not come from the meter.
    const auto decision = decideZeroExport(c.plant, MeterReading{100, 1}, c.settings);
    EXPECT_FALSE(decision.accepted());
    EXPECT_NE(decision.distribution.problem.find(c.words), std::string::npos)
        << decision.distribution.problem;
    // A refused decision must leave nothing that a caller could write by mistake.
    EXPECT_TRUE(decision.distribution.limits.empty());
  }
}

}  // namespace

/*
 * Runs decideZeroExport on small hand-built plants and compares the total it allows, the limit in
 * percent for each microinverter, and whether that limit is to be written. The tables derive from
 * one base: settings() gives the usual bounds and a test copies it to alter a single field, while
 * heldBackPlant() gives a plant running at its limits. Each loop first checks whether the decision
 * was accepted, then its numbers. The last test covers refused input, where a problem text and an
 * empty list of limits are expected. The cases share no state, so their order does not matter.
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

// The bounds most rows rely on; changing a number here shifts the expected values in both tables
// of decisions.
ZeroExportSettings settings() {
  ZeroExportSettings s;
  s.targetGridPower = 0.0;
  // Shared by the plant: with two microinverters of equal rating it comes to 20 W each, which is 2
  // % of 1000 W.
  s.hysteresis = 40.0;
  s.minimumLimitPercent = 5;
  // Below the 2000 W the two are rated at together, so that the maximum can bind: 1500 W is 75 %
  // each.
  s.maximumTotal = 1500.0;
  // Rows with a reading of age 1 are decided by the meter, the row with age 10.5 by the fallback.
  s.meterTimeout = 10.0;
  // 10 % of the 2000 W rated is the 200 W, 10 % each, that the fallback rows expect.
  s.fallback = {plantControl::PlantTarget::Unit::percent, 10.0};
  return s;
}

// Rows fill these fields by position, so a new field or another order means changing every row.
struct Case {
  std::string name;
  std::vector<MicroinverterState> plant;
  // Empty stands for a meter that was never heard.
  std::optional<MeterReading> meter;
  ZeroExportSettings settings;
  Basis basis;
  // The total before the minimum limit is applied, so it can be less than the percents add up to:
  // at 1000 W of export it is 0 W while both stay at 5 %, 100 W together.
  double allowedTotal;
  std::vector<int> percents;
  // One entry per microinverter in the plant's order, as in percents; a limit can be computed and
  // still not be written.
  std::vector<bool> writes;
};

TEST(ZeroExportTest, FollowsTheHouseWithinItsBounds) {
  ZeroExportSettings importTwenty = settings();
  importTwenty.targetGridPower = 20.0;
  ZeroExportSettings strict = settings();
  strict.mode = plantControl::Mode::strict;

  // On the meter's basis the total is what the plant delivers plus the grid power less the target,
  // kept between 0 and the maximum. Importing 500 W at 600 W delivered gives 1100 W, 55 % of 2000
  // W; exporting 400 W gives 200 W, 10 %. With a target of 20 W and an import of 20 W the total
  // stays at 600 W, so nothing is written.
  const std::vector<Case> cases = {
      {"import: the plant may deliver more",
       heldBackPlant(),
       MeterReading{500, 1, std::nullopt},
       settings(),
       Basis::meter,
       1100,
       {55, 55},
       {true, true}},
      {"export: it must deliver less",
       heldBackPlant(),
       MeterReading{-400, 1, std::nullopt},
       settings(),
       Basis::meter,
       200,
       {10, 10},
       {true, true}},
      // 625 W would be 31 % each, a change of 10 W within each one's 20 W.
      {"within the hysteresis nothing is written",
       heldBackPlant(),
       MeterReading{25, 1, std::nullopt},
       settings(),
       Basis::meter,
       625,
       {31, 31},
       {false, false}},
      {"the target import is held, not zero",
       heldBackPlant(),
       MeterReading{20, 1, std::nullopt},
       importTwenty,
       Basis::meter,
       600,
       {30, 30},
       {false, false}},
      {"no microinverter below the minimum",
       heldBackPlant(),
       MeterReading{-1000, 1, std::nullopt},
       settings(),
       Basis::meter,
       0,
       {5, 5},
       {true, true}},
      {"never more than the maximum total",
       heldBackPlant(),
       MeterReading{5000, 1, std::nullopt},
       settings(),
       Basis::meter,
       1500,
       {75, 75},
       {true, true}},
      {"a silent meter brings the fallback",
       heldBackPlant(),
       MeterReading{500, 10.5, std::nullopt},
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
      // 2 delivers 100 W of the 500 W its limit allows: the computation
      // leaves it room of 6 % of its rating above that (16 %), and 1 may
      // take up what the house needs beyond it. While the house imports
      // only the rise is written: 2 keeps its limit.
      {"one shaded",
       {producing(1, 1000, 500, 50), producing(2, 1000, 100, 50)},
       MeterReading{400, 1, std::nullopt},
       settings(),
       Basis::meter,
       1000,
       {84, 16},
       {true, false}},
      {"one switched off",
       {producing(1, 1000, 300, 30), switchedOff(2, 1000, 30)},
       MeterReading{300, 1, std::nullopt},
       settings(),
       Basis::meter,
       600,
       {54, 6},
       {true, false}},
      {"strict: shares by rating, whatever the light",
       {producing(1, 1000, 500, 50), producing(2, 1000, 100, 50)},
       MeterReading{400, 1, std::nullopt},
       strict,
       Basis::meter,
       1000,
       {50, 50},
       {false, false}},
      // 1 is taken to deliver its 300 W as well; 2 gets what the house needs
      // beyond both, and 1 is not written.
      {"one not answering",
       {silent(1, 1000, 30, 0), producing(2, 1000, 300, 30)},
       MeterReading{200, 1, std::nullopt},
       settings(),
       Basis::meter,
       800,
       {30, 50},
       {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decision = decideZeroExport(c.plant, c.meter, c.settings);
    // A refused decision ends the whole test here, so the rows after it are not run; the EXPECT
    // lines below let the loop go on.
    ASSERT_TRUE(decision.accepted()) << decision.distribution.problem;
    EXPECT_EQ(decision.basis, c.basis);
    EXPECT_NEAR(decision.allowedTotal, c.allowedTotal, 1e-6);
    EXPECT_EQ(percents(decision.distribution), c.percents);
    EXPECT_EQ(writes(decision.distribution), c.writes);
  }
}

// Export is cut at once; import is followed only to the lowest load of the
// rise window, and only where a microinverter could deliver more.
TEST(ZeroExportTest, WritesOnlyWhatTheGridAsksFor) {
  // Strict shares by rating give both microinverters 50 % in the row on light, so the difference
  // in what is written comes from their power alone: 1 delivers 200 W of the 300 W allowed, 2 all
  // of its 300 W.
  ZeroExportSettings strict = settings();
  strict.mode = plantControl::Mode::strict;
  // 80 W of 2000 W rated is 4 %, less than the minimum of 5 % in settings(), so the two bounds
  // conflict and the maximum wins.
  ZeroExportSettings lowMaximum = settings();
  lowMaximum.maximumTotal = 80.0;
  // The reading is not optional here, and no basis is listed, because the loop expects the meter
  // to decide every row.
  struct WriteCase {
    std::string name;
    std::vector<MicroinverterState> plant;
    MeterReading meter;
    ZeroExportSettings settings;
    double allowedTotal;
    std::vector<int> percents;
    std::vector<bool> writes;
    // The minimum the decision actually used, which can be lower than the one configured.
    int minimumPercent;
  };
  // The third value of a reading is the lowest load of the window. The load now is 600 W delivered
  // plus 500 W imported, 1100 W: a window of 700 W holds the rise to 35 % each, while one of 1500
  // W leaves it at 1100 W, 55 % each.
  const std::vector<WriteCase> cases = {
      {"a rise goes only as far as the lowest load of the window",
       heldBackPlant(),
       MeterReading{500, 1, 700.0},
       settings(),
       700,
       {35, 35},
       {true, true},
       5},
      {"a window above the house's load now: the load now",
       heldBackPlant(),
       MeterReading{500, 1, 1500.0},
       settings(),
       1100,
       {55, 55},
       {true, true},
       5},
      {"no rise for one short of light",
       {producing(1, 1000, 200, 30), producing(2, 1000, 300, 30)},
       MeterReading{500, 1, std::nullopt},
       strict,
       1000,
       {50, 50},
       {false, true},
       5},
      {"the minimum is clipped to what the maximum allows",
       heldBackPlant(),
       MeterReading{-1000, 1, std::nullopt},
       lowMaximum,
       0,
       {4, 4},
       {true, true},
       4},
      // Within the band, but the limits in force allow 1800 W of 1500 W.
      {"limits above the maximum fall whatever the grid",
       {producing(1, 1000, 300, 90), producing(2, 1000, 300, 90)},
       MeterReading{0, 1, std::nullopt},
       settings(),
       600,
       {30, 30},
       {true, true},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decision = decideZeroExport(c.plant, c.meter, c.settings);
    ASSERT_TRUE(decision.accepted()) << decision.distribution.problem;
    EXPECT_EQ(decision.basis, Basis::meter);
    EXPECT_NEAR(decision.allowedTotal, c.allowedTotal, 1e-6);
    EXPECT_EQ(percents(decision.distribution), c.percents);
    EXPECT_EQ(writes(decision.distribution), c.writes);
    // Checked apart from the percents, since most rows end well above the minimum and would not
    // show a wrong one.
    EXPECT_EQ(decision.minimumPercent, c.minimumPercent);
  }
}

TEST(ZeroExportTest, RefusesWhatItCannotControl) {
  // Each of these copies breaks one setting and keeps the rest valid, so the refusal can be put
  // down to that setting.
  ZeroExportSettings badHysteresis = settings();
  badHysteresis.hysteresis = -1.0;
  ZeroExportSettings badMinimum = settings();
  // The first whole percent beyond the range.
  badMinimum.minimumLimitPercent = 101;
  ZeroExportSettings badTimeout = settings();
  badTimeout.meterTimeout = 0.0;
  struct Refusal {
    std::string name;
    std::vector<MicroinverterState> plant;
    ZeroExportSettings settings;
    // A part of the expected problem text, enough to show that the refusal names the right cause
    // without fixing its full wording.
    std::string words;
  };
  // The first row has valid settings and one good microinverter beside the unrated one: a single
  // missing rating refuses the whole plant, and the text must name 42.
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
    // The reading is present and recent by the usual time-out, so the refusal does not stem from a
    // missing meter.
    const auto decision = decideZeroExport(c.plant, MeterReading{100, 1, std::nullopt}, c.settings);
    EXPECT_FALSE(decision.accepted());
    EXPECT_NE(decision.distribution.problem.find(c.words), std::string::npos)
        << decision.distribution.problem;
    // A refusal must leave no limits behind, not even for the microinverter that has a rating, so
    // that a caller going through them finds nothing to write.
    EXPECT_TRUE(decision.distribution.limits.empty());
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plantControl/distribution.h"
#include "plantStates.h"

namespace {

using namespace plantStates;
using plantControl::distribute;
using plantControl::MicroinverterState;
using plantControl::Mode;
using plantControl::PlantTarget;
using Unit = PlantTarget::Unit;

struct Case {
  std::string name;
  std::vector<MicroinverterState> plant;
  PlantTarget target;
  Mode mode;
  std::vector<int> percents;
  std::vector<bool> writes;
};

void expectCase(const Case& c) {
  SCOPED_TRACE(c.name);
  const auto distribution = distribute(c.plant, c.target, c.mode);
  ASSERT_TRUE(distribution.accepted()) << distribution.problem;
  EXPECT_EQ(percents(distribution), c.percents);
  EXPECT_EQ(writes(distribution), c.writes);
  ASSERT_EQ(distribution.limits.size(), c.plant.size());
  for (std::size_t i = 0; i < c.plant.size(); ++i) {
    EXPECT_EQ(distribution.limits[i].serialNumber, c.plant[i].serialNumber);
  }
}

TEST(DistributionTest, StrictLimitsAddUpToAtMostTheCap) {
  const std::vector<Case> cases = {
      {"equal microinverters share equally",
       {producing(1, 1600, 900), producing(2, 1600, 900)},
       {Unit::watts, 800},
       Mode::strict,
       {25, 25},
       {true, true}},
      // 1000 W of 2400 W is 41.7 %: rounded down, then one percent more
      // where it still fits.
      {"unequal ratings, rounded down and topped up",
       {producing(1, 1600, 0), producing(2, 800, 0)},
       {Unit::watts, 1000},
       Mode::strict,
       {42, 41},
       {true, true}},
      {"a share of the plant's rating",
       {producing(1, 1600, 0), producing(2, 800, 0)},
       {Unit::percent, 60},
       Mode::strict,
       {60, 60},
       {true, true}},
      {"the shaded one keeps its share: the sun may come back at once",
       {producing(1, 1000, 100, 50), producing(2, 1000, 500, 50)},
       {Unit::watts, 1000},
       Mode::strict,
       {50, 50},
       {false, false}},
      {"the one switched off keeps its share: it may be switched on",
       {switchedOff(1, 1000, 50), producing(2, 1000, 500, 50)},
       {Unit::watts, 1000},
       Mode::strict,
       {50, 50},
       {false, false}},
      // The silent one may still deliver its 100 % (800 W): the other two
      // share what is left of 1200 W.
      {"a silent microinverter is counted at its limit, not handed a share",
       {producing(1, 800, 500), silent(2, 800, 100), producing(3, 800, 500)},
       {Unit::watts, 1200},
       Mode::strict,
       {25, 100, 25},
       {true, false, true}},
      {"a silent microinverter's last limit is what it takes",
       {producing(1, 800, 500, 100), silent(2, 800, 50), producing(3, 800, 500, 25)},
       {Unit::watts, 1200},
       Mode::strict,
       {50, 50, 50},
       {true, false, true}},
      {"silent ones taking all of it leave the others nothing",
       {silent(1, 1000, 100), producing(2, 500, 400, 80)},
       {Unit::watts, 900},
       Mode::strict,
       {100, 0},
       {false, true}},
      {"share targets need no rated power",
       {unrated(1), unrated(2),
        [] {
          auto state = unrated(3);
          state.answering = false;
          state.limitPercent = 70;
          return state;
        }()},
       {Unit::percent, 60.7},
       Mode::strict,
       {60, 60, 70},
       {true, true, false}},
      {"without a threshold every change is written",
       {producing(1, 1000, 0, 49), producing(2, 1000, 0, 51)},
       {Unit::watts, 1000},
       Mode::strict,
       {50, 50},
       {true, true}},
  };
  for (const auto& c : cases) {
    expectCase(c);
    // Whatever the silent ones may deliver, the rest is within what is left.
    const auto distribution = distribute(c.plant, c.target, c.mode);
    const auto total = distribution.limitsTotal();
    if (total && distribution.capWatts) {
      double silentWatts = 0.0;
      for (const auto& limit : distribution.limits) {
        silentWatts += limit.answering ? 0.0 : *limit.watts;
      }
      EXPECT_LE(*total, std::max(*distribution.capWatts, silentWatts) + 1e-6) << c.name;
    }
  }
}

TEST(DistributionTest, ARiseWithinTheThresholdIsNotWritten) {
  // 50 % each: microinverter 1 would rise by 10 W, within its 15 W share of
  // 30 W; microinverter 2 falls by 10 W, which is written at once.
  const std::vector<MicroinverterState> plant = {producing(1, 1000, 0, 49),
                                                 producing(2, 1000, 0, 51)};
  const auto distribution = distribute(plant, {Unit::watts, 1000}, Mode::strict, 30.0);
  ASSERT_TRUE(distribution.accepted()) << distribution.problem;
  EXPECT_EQ(percents(distribution), (std::vector<int>{50, 50}));
  EXPECT_EQ(writes(distribution), (std::vector<bool>{false, true}));
}

TEST(DistributionTest, AdaptiveHandsUnusedSharesToTheOthers) {
  const std::vector<Case> cases = {
      {"equal microinverters in full sun share equally",
       {producing(1, 1600, 800, 50), producing(2, 1600, 800, 50)},
       {Unit::watts, 1600},
       Mode::adaptive,
       {50, 50},
       {false, false}},
      // 1 delivers 200 W of its 800 W: it keeps room for 6 % of its rating
      // above that (18 %, 288 W), and 2 may deliver the 1312 W left (82 %).
      {"one shaded",
       {producing(1, 1600, 200, 50), producing(2, 1600, 800, 50)},
       {Unit::watts, 1600},
       Mode::adaptive,
       {18, 82},
       {true, true}},
      {"one switched off keeps room to be switched on",
       {switchedOff(1, 1600, 50), producing(2, 1600, 800, 50)},
       {Unit::watts, 1600},
       Mode::adaptive,
       {6, 94},
       {true, true}},
      // 1 (2400 W at 50 %) may deliver 1200 W: 2 and 3 share the 600 W
      // left, since its headroom is no one's to give.
      {"one not answering",
       {silent(1, 2400, 50, 0), producing(2, 1200, 600, 50), producing(3, 1200, 600, 50)},
       {Unit::watts, 1800},
       Mode::adaptive,
       {50, 25, 25},
       {false, true, true}},
      // At dusk both deliver less than their share and no one could use
      // more: nothing to move.
      {"both short of light",
       {producing(1, 1000, 100, 50), producing(2, 1000, 150, 50)},
       {Unit::watts, 1000},
       Mode::adaptive,
       {50, 50},
       {false, false}},
      // Room of one to four times 3 % of its rating above what it delivers
      // stays as it is: 1 delivers 300 W under 36 %.
      {"a shaded one's room that still fits stays",
       {producing(1, 1000, 300, 36), producing(2, 1000, 640, 64)},
       {Unit::watts, 1000},
       Mode::adaptive,
       {36, 64},
       {false, false}},
      // 1 delivers 450 W under a limit of 800 W: room above that would take
      // more than its share from 2, which is held back, so both get their
      // shares; never more than the cap, whatever the light does next.
      {"shaded near its share",
       {producing(1, 1000, 450, 80), producing(2, 1000, 200, 20)},
       {Unit::watts, 1000},
       Mode::adaptive,
       {50, 50},
       {true, true}},
      // Both want more than half: neither gets more.
      {"shaded but above its share",
       {producing(1, 1000, 600, 80), producing(2, 1000, 200, 20)},
       {Unit::watts, 1000},
       Mode::adaptive,
       {50, 50},
       {true, true}},
  };
  for (const auto& c : cases) {
    expectCase(c);
  }
}

// A plant whose microinverters each deliver what the sun gives them, up to
// their limit, controlled in adaptive mode once per step.
TEST(DistributionTest, AdaptiveNeverPassesTheCapWhenShadeLifts) {
  const double cap = 1600.0;
  std::vector<double> sun = {150.0, 1600.0};
  std::vector<MicroinverterState> plant = {producing(1, 1600, 0, 100), producing(2, 1600, 0, 100)};
  std::vector<double> totals;
  for (int step = 0; step < 8; ++step) {
    if (step == 4) {
      sun[0] = 1600.0;  // the shade lifts
    }
    double total = 0.0;
    for (std::size_t i = 0; i < plant.size(); ++i) {
      plant[i].power = std::min(sun[i], 1600.0 * *plant[i].limitPercent / 100.0);
      total += plant[i].power;
    }
    totals.push_back(total);
    const auto distribution = distribute(plant, {Unit::watts, cap}, Mode::adaptive);
    ASSERT_TRUE(distribution.accepted()) << distribution.problem;
    for (std::size_t i = 0; i < plant.size(); ++i) {
      plant[i].limitPercent = distribution.limits[i].percent;
    }
  }
  // Step 0 is before any limit; from step 1 the plant holds the cap, and
  // gets as close to it as the room the shaded one keeps (6 % of its
  // rating, and a percent of rounding for each) allows.
  for (std::size_t step = 1; step < totals.size(); ++step) {
    SCOPED_TRACE(step);
    EXPECT_LE(totals[step], cap);
    EXPECT_GE(totals[step], cap - 0.06 * 1600.0 - 32.0);
  }
  // Once the shade has lifted, both are held back and share the cap.
  EXPECT_GE(totals.back(), cap - 32.0);
}

// What a microinverter is counted at comes off the target before the
// others share it: one that does not obey keeps its limit, one seen above
// its limit is still given its share to follow.
TEST(DistributionTest, ThoseCountedAtTheirPowerLeaveTheRestToTheOthers) {
  auto disobeying = producing(1, 1000, 700, 40);
  disobeying.writable = false;
  disobeying.countedAt = 700.0;
  auto above = producing(1, 1000, 700, 40);
  above.countedAt = 700.0;
  for (const Mode mode : {Mode::strict, Mode::adaptive}) {
    SCOPED_TRACE(plantControl::modeName(mode));
    const std::vector<Case> cases = {
        // 1200 W less 700 W: the other two share 500 W; 1 is not written.
        {"one that does not obey",
         {disobeying, producing(2, 1000, 400, 40), producing(3, 500, 200, 40)},
         {Unit::watts, 1200},
         mode,
         {40, 33, 34},
         {false, true, true}},
        // 1 gets its share of 1200 W (48 %) to follow, but until it does
        // the others have 500 W.
        {"one above its limit",
         {above, producing(2, 1000, 400, 40), producing(3, 500, 200, 40)},
         {Unit::watts, 1200},
         mode,
         {48, 33, 34},
         {true, true, true}},
        {"more than the cap leaves the others nothing",
         {disobeying, producing(2, 1000, 400, 40)},
         {Unit::watts, 600},
         mode,
         {40, 0},
         {false, true}},
    };
    for (const auto& c : cases) {
      expectCase(c);
      const auto distribution = distribute(c.plant, c.target, c.mode);
      ASSERT_TRUE(distribution.countedTotal());
      EXPECT_LE(*distribution.countedTotal(), std::max(c.target.value, 700.0) + 1e-6) << c.name;
    }
  }
}

TEST(DistributionTest, RefusesTargetsItCannotHold) {
  struct Refusal {
    std::string name;
    std::vector<MicroinverterState> plant;
    PlantTarget target;
    Mode mode;
    std::string words;
  };
  const std::vector<Refusal> cases = {
      {"watts without rated powers names who lacks one",
       {unrated(116190000001), producing(2, 800, 0), unrated(116190000003)},
       {Unit::watts, 800},
       Mode::strict,
       "116190000001 and 116190000003 have none"},
      {"one without a rated power",
       {producing(1, 800, 0), unrated(116190000002)},
       {Unit::watts, 600},
       Mode::strict,
       "116190000002 has none"},
      {"adaptive needs rated powers even for a share",
       {unrated(7), unrated(8)},
       {Unit::percent, 50},
       Mode::adaptive,
       "adaptive mode needs the rated power of every microinverter"},
      {"above the plant's rating",
       {producing(1, 800, 0), producing(2, 800, 0)},
       {Unit::watts, 1601},
       Mode::strict,
       "above the plant's rated power of 1600 W"},
      {"no plant", {}, {Unit::watts, 800}, Mode::strict, "no microinverter"},
      {"a rated power of 0 W",
       {producing(1, 0, 0), producing(2, 800, 0)},
       {Unit::watts, 100},
       Mode::adaptive,
       "microinverter 1 must be above 0 W"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto distribution = distribute(c.plant, c.target, c.mode);
    EXPECT_FALSE(distribution.accepted());
    EXPECT_TRUE(distribution.limits.empty());
    EXPECT_NE(distribution.problem.find(c.words), std::string::npos) << distribution.problem;
  }
}

TEST(DistributionTest, ModeNamesReadBack) {
  for (Mode mode : {Mode::strict, Mode::adaptive}) {
    EXPECT_EQ(plantControl::parseMode(plantControl::modeName(mode)), mode);
  }
  EXPECT_FALSE(plantControl::parseMode("Strict"));
  EXPECT_FALSE(plantControl::parseMode(""));
}

}  // namespace

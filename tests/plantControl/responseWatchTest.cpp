#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plantControl/responseWatch.h"
#include "plantStates.h"

namespace {

using namespace plantStates;
using plantControl::MicroinverterState;
using plantControl::Problem;
using plantControl::ResponseWatch;

// A watch judging after 10 s, on two refreshes, with two retries.
ResponseWatch::Settings quickSettings() {
  ResponseWatch::Settings settings;
  settings.responseTime = 10.0;
  settings.refreshesToJudge = 2;
  settings.retries = 2;
  settings.recheckAfter = 3600.0;
  return settings;
}

// Feeds the watch one refresh a second of one microinverter rated 1000 W
// (as configured) whose power and shown limit `physics` gives for the
// limit last written.
class Watched {
 public:
  explicit Watched(ResponseWatch::Settings settings = quickSettings(), double rated = 1000.0)
      : watch(settings), rated(rated) {}

  // Writes `percent` at the current time.
  void write(int percent) {
    written = percent;
    watch.limitWritten(1, percent, now);
  }
  // Runs `seconds` of refreshes, one a second; the status is read at every
  // `statusEvery`th.
  void run(double seconds, const std::function<std::pair<double, int>(int)>& physics,
           int statusEvery = 1) {
    for (double end = now + seconds; now < end;) {
      now += 1.0;
      const auto [power, shown] = physics(written);
      lastPower = power;
      auto m = producing(1, rated, power, shown);
      const bool statusRead = ++refreshes % statusEvery == 0;
      watch.observe({m}, {refreshes, now, statusRead}, std::nullopt);
      statusWanted = statusWanted || watch.statusWanted();
    }
  }
  MicroinverterState adjusted() const {
    auto m = producing(1, rated, lastPower, written);
    return watch.adjusted({m}, now).front();
  }
  std::vector<Problem> problems() const { return watch.problems(now); }

  ResponseWatch watch;
  double rated;
  double now = 0.0;
  int written = 100;
  double lastPower = 0.0;
  std::uint64_t refreshes = 0;
  bool statusWanted = false;
};

bool hasProblem(const std::vector<Problem>& problems, Problem::Kind kind,
                const std::string& words) {
  for (const auto& problem : problems) {
    if (problem.kind == kind && problem.text.find(words) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(ResponseWatchTest, AMicroinverterThatFollowsIsLeftAlone) {
  Watched w;
  w.write(50);
  // It takes 8 s to follow; meanwhile it delivers 900 W, and that is no fault.
  double since = w.now;
  w.run(30,
        [&](int limit) { return std::make_pair(w.now - since < 8 ? 900.0 : 10.0 * limit, limit); });
  const auto m = w.adjusted();
  EXPECT_EQ(m.ratedPower, 1000.0);
  EXPECT_TRUE(m.writable);
  EXPECT_FALSE(m.countedAt);
  EXPECT_TRUE(w.problems().empty());
  EXPECT_FALSE(w.statusWanted);
}

TEST(ResponseWatchTest, ALargerRatingIsLearnedFromWhatItDeliversAtItsLimit) {
  // Really 1500 W, configured as 1000 W.
  Watched w;
  w.write(40);
  w.run(11, [](int limit) { return std::make_pair(15.0 * limit, limit); });
  auto m = w.adjusted();
  EXPECT_DOUBLE_EQ(*m.ratedPower, 1500.0);
  // Counted at its power in the decision made on the refresh that judged it...
  ASSERT_TRUE(m.countedAt);
  EXPECT_DOUBLE_EQ(*m.countedAt, 600.0);
  EXPECT_TRUE(m.writable);
  // ...and within its limit under the learned rating from the next on.
  w.run(1, [](int limit) { return std::make_pair(15.0 * limit, limit); });
  EXPECT_FALSE(w.adjusted().countedAt);
  EXPECT_TRUE(hasProblem(w.problems(), Problem::Kind::ratedPower,
                         "delivered 600 W at a limit of 40 %: its rated power is at least 1500 W, "
                         "not the 1000 W configured"));

  // Lowered to its share under the learned rating, it follows: counted as
  // what its limit allows again, and never taken for one that disobeys.
  w.write(27);
  w.run(30, [](int limit) { return std::make_pair(15.0 * limit, limit); });
  m = w.adjusted();
  EXPECT_DOUBLE_EQ(*m.ratedPower, 1500.0);
  EXPECT_FALSE(m.countedAt);
  EXPECT_TRUE(m.writable);
  EXPECT_TRUE(hasProblem(w.problems(), Problem::Kind::ratedPower, "at least 1500 W"));
  EXPECT_FALSE(hasProblem(w.problems(), Problem::Kind::notFollowing, ""));

  // Kept across a restart while the configuration says the same, dropped
  // once it says something else.
  ResponseWatch restarted(quickSettings());
  restarted.restoreLearnedRating(1, w.watch.learnedRatings().at(1));
  EXPECT_DOUBLE_EQ(*restarted.adjusted({producing(1, 1000, 0, 27)}, 0).front().ratedPower, 1500);
  EXPECT_TRUE(
      hasProblem(restarted.problems(0), Problem::Kind::ratedPower, "before dtud restarted"));
  EXPECT_DOUBLE_EQ(*restarted.adjusted({producing(1, 1600, 0, 27)}, 0).front().ratedPower, 1600);
}

TEST(ResponseWatchTest, OneThatDoesNotFollowLoweredLimitsIsLeftAloneAndCountedAtItsPower) {
  Watched w;
  w.write(50);
  const auto ignores = [](int limit) { return std::make_pair(800.0, limit); };
  w.run(15, ignores);
  // The first judgement cannot tell it from a larger rating.
  auto m = w.adjusted();
  EXPECT_TRUE(m.writable);
  EXPECT_DOUBLE_EQ(*m.ratedPower, 1600.0);
  // Two lowered limits it does not follow, and it is taken for one that
  // does not obey; what it delivered says nothing of its rating.
  w.write(30);
  w.run(15, ignores);
  EXPECT_TRUE(w.adjusted().writable);
  w.write(20);
  w.run(15, ignores);
  m = w.adjusted();
  EXPECT_FALSE(m.writable);
  // At the most it delivered, with the margin: it may deliver more.
  EXPECT_DOUBLE_EQ(*m.countedAt, 822.0);
  EXPECT_EQ(m.ratedPower, 1000.0);
  EXPECT_TRUE(hasProblem(w.problems(), Problem::Kind::notFollowing,
                         "does not follow its limit: it delivered 800 W at 20 % after 2 lowered "
                         "limits"));
  EXPECT_FALSE(hasProblem(w.problems(), Problem::Kind::ratedPower, ""));

  // An hour later it gets another chance.
  w.run(3600, ignores);
  EXPECT_TRUE(w.adjusted().writable);
}

TEST(ResponseWatchTest, OneWhoseStatusNeverShowsTheLimitIsLeftAlone) {
  Watched w;
  w.write(54);
  // It keeps showing 100 % and delivering all it can.
  const auto keeps = [](int) { return std::make_pair(900.0, 100); };
  w.run(15, keeps);
  auto m = w.adjusted();
  // Counted at its power at once, but nothing learned from a limit it never showed.
  EXPECT_DOUBLE_EQ(*m.countedAt, 900.0);
  EXPECT_EQ(m.ratedPower, 1000.0);
  EXPECT_TRUE(m.writable);
  w.watch.limitNotShown(1, 54, w.now);
  EXPECT_TRUE(w.adjusted().writable);
  w.write(54);
  w.watch.limitNotShown(1, 54, w.now);
  EXPECT_FALSE(w.adjusted().writable);
  EXPECT_TRUE(hasProblem(w.problems(), Problem::Kind::notFollowing,
                         "does not take its limit: its status did not show 54 % after 2 writes"));
}

TEST(ResponseWatchTest, PowerAboveItsShareBringsAStatusReadBeforeAnyJudgement) {
  // The status is read at every sixth refresh only. It restarted and forgot
  // its limit: the data shows it, the status only once read.
  Watched w;
  w.write(30);
  w.run(
      12, [](int limit) { return std::make_pair(10.0 * limit, limit); }, 6);
  ASSERT_FALSE(w.statusWanted);
  w.run(
      1, [](int) { return std::make_pair(900.0, 30); }, 6);
  EXPECT_TRUE(w.statusWanted);
  EXPECT_FALSE(w.adjusted().countedAt);
  // The status read shows 100 %: nothing learned, nothing counted against
  // it; the limit is written again, which helps soonest.
  w.run(
      5, [](int) { return std::make_pair(900.0, 100); }, 6);
  auto m = w.adjusted();
  EXPECT_FALSE(m.countedAt);
  EXPECT_EQ(m.ratedPower, 1000.0);
  EXPECT_TRUE(w.problems().empty());
  // Written again and still showing 100 % once its time is up: now it is
  // counted at its power, still with nothing learned.
  w.write(30);
  w.run(
      15, [](int) { return std::make_pair(900.0, 100); }, 1);
  m = w.adjusted();
  ASSERT_TRUE(m.countedAt);
  EXPECT_DOUBLE_EQ(*m.countedAt, 900.0);
  EXPECT_EQ(m.ratedPower, 1000.0);
}

TEST(ResponseWatchTest, APlantAboveItsCapIsJudgedAtOnceAndWithoutMargin) {
  ResponseWatch watch(quickSettings());
  // Under a cap of 800 W: 400 W each allowed, 1 delivers 410 W, within the
  // usual margin (2 W and 2 %), but the plant is 10 W above its cap.
  std::vector<MicroinverterState> plant = {producing(1, 1000, 410, 40),
                                           producing(2, 1000, 400, 40)};
  watch.observe(plant, {1, 100.0, true}, 800.0);
  EXPECT_DOUBLE_EQ(*watch.adjusted(plant, 100.0)[0].countedAt, 410.0);
  EXPECT_FALSE(watch.adjusted(plant, 100.0)[1].countedAt);
  EXPECT_TRUE(hasProblem(watch.problems(100.0), Problem::Kind::cap,
                         "the plant delivered 810 W, above its cap of 800 W"));
  // Within 1 % of the cap (5 W at least) it is not above it.
  ResponseWatch near(quickSettings());
  plant[0].power = 404.0;
  near.observe(plant, {1, 100.0, true}, 800.0);
  EXPECT_FALSE(near.adjusted(plant, 100.0)[0].countedAt);
  EXPECT_TRUE(near.problems(100.0).empty());
  // Nor while a written limit may still be on its way.
  ResponseWatch settling(quickSettings());
  plant[0].power = 410.0;
  settling.limitWritten(1, 40, 95.0);
  settling.observe(plant, {1, 100.0, true}, 800.0);
  EXPECT_FALSE(settling.adjusted(plant, 100.0)[0].countedAt);
}

TEST(ResponseWatchTest, ALoweredLimitSettlesWhenItIsFollowedOrItsTimeIsUp) {
  ResponseWatch watch(quickSettings());
  const std::vector<MicroinverterState> before = {producing(1, 1000, 500, 50)};
  watch.observe(before, {1, 0.0, true}, std::nullopt);
  watch.limitWritten(1, 30, 1.0);
  EXPECT_TRUE(watch.fallSettling(2.0));
  // Still at 500 W two seconds later: the fall is on its way.
  watch.observe({producing(1, 1000, 500, 30)}, {2, 3.0, true}, std::nullopt);
  EXPECT_TRUE(watch.fallSettling(3.0));
  watch.observe({producing(1, 1000, 300, 30)}, {3, 5.0, true}, std::nullopt);
  EXPECT_FALSE(watch.fallSettling(5.0));
  // A rise is no fall, and a fall never seen followed settles with its time.
  watch.limitWritten(1, 60, 6.0);
  EXPECT_FALSE(watch.fallSettling(6.5));
  watch.limitWritten(1, 20, 7.0);
  EXPECT_TRUE(watch.fallSettling(16.9));
  EXPECT_FALSE(watch.fallSettling(17.0));
}

TEST(ResponseWatchTest, FollowingIsJudgedWithAMarginOfTheRating) {
  struct Case {
    double power;
    double rated;
    int percent;
    bool within;
  };
  const std::vector<Case> cases = {
      {500.0, 1000.0, 50, true},  {522.0, 1000.0, 50, true}, {522.1, 1000.0, 50, false},
      {2.0, 1000.0, 0, true},     {22.1, 1000.0, 0, false},  {308.0, 300.0, 100, true},
      {308.1, 300.0, 100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plantControl::deliversWithin(c.power, c.rated, c.percent), c.within)
        << c.power << " W of " << c.rated << " W at " << c.percent << " %";
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plantControl/plantController.h"
#include "plantStates.h"

namespace {

using namespace plantStates;
using plantControl::MicroinverterState;
using plantControl::PlantController;
using Basis = PlantController::Step::Basis;

// Two microinverters of 1000 W delivering 300 W each under 30 %, as a
// refresh read them: a new refresh for every step, its status read.
PlantController::Reading plant(double at = 0.0) {
  static std::uint64_t sequence = 0;
  return {{producing(1, 1000, 300, 30), producing(2, 1000, 300, 30)}, ++sequence, at, true, ""};
}

// A hysteresis of 0 lets the tests expect exact percentages. The fallback of 50 % is 1000 W of
// this plant's 2000 W, well apart from the totals the meter leads to.
PlantController::Settings zeroExport() {
  PlantController::Settings settings;
  settings.mode = plantControl::Mode::adaptive;
  plantControl::ZeroExportSettings zero;
  zero.hysteresis = 0.0;
  zero.meterTimeout = 10.0;
  zero.fallback = {plantControl::PlantTarget::Unit::percent, 50.0};
  settings.zeroExport = zero;
  settings.meterFieldPath = "power.total";
  return settings;
}

TEST(PlantControllerTest, ACapFromACommandIsKeptUntilAnotherOneIsGood) {
  // With neither a cap nor zero export there is nothing to act on, and decide() gives no step.
  PlantController controller(PlantController::Settings{});
  EXPECT_FALSE(controller.decide(plant(), 0.0));

  EXPECT_EQ(controller.setCap("800W"), "");
  auto step = controller.decide(plant(), 1.0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->basis, Basis::cap);
  // 800 W of 2000 W rated is 40 % for each.
  EXPECT_EQ(percents(step->distribution), (std::vector<int>{40, 40}));

  // A refused command must leave the 800 W in force, so the step after each one still gives 40 %.
  for (const char* refused : {"lots", "0W", "-100W", "150%"}) {
    SCOPED_TRACE(refused);
    EXPECT_NE(controller.setCap(refused), "");
    step = controller.decide(plant(), 2.0);
    ASSERT_TRUE(step);
    EXPECT_EQ(percents(step->distribution), (std::vector<int>{40, 40}));
  }
  // Above the plant's rating: a cap it takes, and refuses at the step.
  EXPECT_EQ(controller.setCap("3000W"), "");
  step = controller.decide(plant(), 3.0);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->distribution.accepted());
  EXPECT_NE(step->distribution.problem.find("above the plant's rated power"), std::string::npos);

  controller.clearCap();
  EXPECT_FALSE(controller.decide(plant(), 4.0));
  EXPECT_FALSE(controller.lastStep());
}

TEST(PlantControllerTest, ZeroExportActsOnTheMeterUntilItFallsSilent) {
  PlantController controller(zeroExport());
  // Never heard: the fallback.
  auto step = controller.decide(plant(), 0.0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->basis, Basis::fallback);
  EXPECT_EQ(percents(step->distribution), (std::vector<int>{50, 50}));

  // The plant delivers 600 W and the house draws 200 W more from the grid: 600 + 200 = 800 W
  // allowed, 40 % each.
  EXPECT_EQ(controller.meterMessage(R"({"power": {"total": 200}})", 100.0), "");
  step = controller.decide(plant(), 105.0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->basis, Basis::meter);
  ASSERT_TRUE(step->meter);
  EXPECT_DOUBLE_EQ(step->meter->age, 5.0);
  EXPECT_DOUBLE_EQ(*step->allowedTotal, 800.0);
  EXPECT_EQ(percents(step->distribution), (std::vector<int>{40, 40}));

  // Garbage is no reading: the last one ages on, and times out.
  for (const char* garbage : {"", "{}", R"({"power": {"total": "n/a"}})", "-150"}) {
    SCOPED_TRACE(garbage);
    EXPECT_NE(controller.meterMessage(garbage, 108.0), "");
  }
  // Still counted from the good reading at 100.0, not from the garbage at 108.0: an age of exactly
  // 10 s is within the time-out, 10.5 s is not.
  step = controller.decide(plant(), 110.0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->basis, Basis::meter);
  step = controller.decide(plant(), 110.5);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->basis, Basis::fallback);

  // Heard again: back on the meter.
  EXPECT_EQ(controller.meterMessage(R"({"power": {"total": -200}})", 111.0), "");
  step = controller.decide(plant(), 111.0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->basis, Basis::meter);
  // Negative means export: 600 - 200 = 400 W.
  EXPECT_DOUBLE_EQ(*step->allowedTotal, 400.0);
}

TEST(PlantControllerTest, AReadingTheBrokerKeptCountsOnlyWithItsTime) {
  // The controller's clock at 1000 s is the wall clock's 1 800 000 000 s.
  const double wall = 1'800'000'000.0;
  struct Case {
    const char* what;
    std::string payload;
    bool stored;
    bool taken;
    double age;  // at 1000 s, when taken
  };
  const std::vector<Case> cases = {
      {"stored without a time", R"({"power": {"total": 300}})", true, false, 0},
      {"stored with a time it cannot be read from",
       R"({"power": {"total": 300}, "time": "yesterday"})", true, false, 0},
      {"stored, 12 s old by its time", R"({"power": {"total": 300}, "time": 1799999988})", true,
       true, 12},
      {"stored, in milliseconds", R"({"power": {"total": 300}, "time": 1799999995000})", true, true,
       5},
      {"stored, as ISO 8601 with an offset",
       R"({"power": {"total": 300}, "time": "2027-01-15T08:59:50.5+01:00"})", true, true, 9.5},
      {"stored, as ISO 8601 in UTC", R"({"power": {"total": 300}, "time": "2027-01-15T07:59:59Z"})",
       true, true, 1},
      {"live without a time", R"({"power": {"total": 300}})", false, true, 0},
      {"live, but 20 s old by its time", R"({"power": {"total": 300}, "time": 1799999980})", false,
       true, 20},
      {"live, from a clock ahead", R"({"power": {"total": 300}, "time": 1800000100})", false, true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = zeroExport();
    settings.meterTimeFieldPath = "time";
    PlantController controller(settings);
    const std::string problem = controller.meterMessage(c.payload, 1000.0, c.stored, wall);
    const auto step = controller.decide(plant(), 1000.0);
    ASSERT_TRUE(step);
    if (!c.taken) {
      EXPECT_NE(problem, "");
      EXPECT_FALSE(step->meter);
      EXPECT_EQ(step->basis, Basis::fallback);
      continue;
    }
    EXPECT_EQ(problem, "");
    ASSERT_TRUE(step->meter);
    EXPECT_NEAR(step->meter->age, c.age, 1e-6);
  }
  // An older reading does not replace a newer one.
  auto settings = zeroExport();
  settings.meterTimeFieldPath = "time";
  PlantController controller(settings);
  ASSERT_EQ(controller.meterMessage(R"({"power": {"total": 100}, "time": 1799999999})", 1000.0,
                                    false, wall),
            "");
  EXPECT_NE(controller.meterMessage(R"({"power": {"total": 900}, "time": 1799999900})", 1000.0,
                                    true, wall),
            "");
  EXPECT_DOUBLE_EQ(controller.decide(plant(), 1000.0)->meter->gridPower, 100.0);
}

TEST(PlantControllerTest, UnderZeroExportTheCapStillHolds) {
  PlantController controller(zeroExport());
  ASSERT_EQ(controller.setCap("600W"), "");
  // The house would take 1600 W, the cap allows 600 W.
  ASSERT_EQ(controller.meterMessage(R"({"power": {"total": 1000}})", 0.0), "");
  auto step = controller.decide(plant(), 1.0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->basis, Basis::meter);
  EXPECT_DOUBLE_EQ(*step->allowedTotal, 600.0);
  EXPECT_EQ(percents(step->distribution), (std::vector<int>{30, 30}));
  // The fallback of 50 % (1000 W) is above the cap: the cap it is.
  step = controller.decide(plant(), 60.0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->basis, Basis::fallback);
  EXPECT_EQ(percents(step->distribution), (std::vector<int>{30, 30}));
  EXPECT_LE(*step->distribution.limitsTotal(), 600.0);
}

}  // namespace

namespace {

bool hasProblem(const std::vector<plantControl::Problem>& problems,
                plantControl::Problem::Kind kind, const std::string& words) {
  for (const auto& problem : problems) {
    if (problem.kind == kind && problem.text.find(words) != std::string::npos) {
      return true;
    }
  }
  return false;
}

PlantController::Settings exportingNoHysteresis(int writesPerHour) {
  auto settings = zeroExport();
  settings.maxWritesPerHour = writesPerHour;
  settings.response.responseTime = 5.0;
  settings.zeroExport->riseWindow = 0.0;
  return settings;
}

// 1: 2000 W, 2: 1000 W, both held back at 50 %.
PlantController::Reading heldBack(double at, int first = 50, int second = 50) {
  static std::uint64_t sequence = 1000;
  return {{producing(1, 2000, 20.0 * first, first), producing(2, 1000, 10.0 * second, second)},
          ++sequence,
          at,
          true,
          ""};
}

TEST(PlantControllerTest, APlantKnownInPartRaisesNoLimitUnderACapAndSaysSo) {
  PlantController::Settings settings;
  settings.cap = {plantControl::PlantTarget::Unit::watts, 1000.0};
  PlantController controller(settings);
  const auto partial = [](std::uint64_t sequence, int limit1, int limit2) {
    PlantController::Reading reading = {
        {producing(1, 1000, 10.0 * limit1, limit1), producing(2, 1000, 10.0 * limit2, limit2)},
        sequence,
        static_cast<double>(sequence),
        true,
        "discovery stopped early: no answer at 0x4064"};
    return reading;
  };
  const auto problemKinds = [](const PlantController::Step& step) {
    std::vector<std::string> kinds;
    for (const auto& problem : step.problems) {
      kinds.push_back(plantControl::kindName(problem.kind));
    }
    return kinds;
  };

  // 1 is to fall from 80 % and 2 to rise from 20 %: the fall is written,
  // the rise is not, whatever else allows it.
  auto step = controller.decide(partial(1, 80, 20), 100.0);
  ASSERT_TRUE(step);
  EXPECT_EQ(percents(step->distribution), (std::vector<int>{50, 50}));
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{true, false}));
  ASSERT_EQ(problemKinds(*step), (std::vector<std::string>{"partial_plant"}));
  EXPECT_NE(step->problems.front().text.find("no answer at 0x4064"), std::string::npos);
  // Long after the fall is in effect, the rise still waits...
  controller.limitWritten(1, 50, 100.5);
  step = controller.decide(partial(2, 50, 20), 200.0);
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{false, false}));
  // ...until the whole plant is found.
  PlantController::Reading whole = {
      {producing(1, 1000, 500, 50), producing(2, 1000, 200, 20)}, 3, 300.0, true, ""};
  step = controller.decide(whole, 300.0);
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{false, true}));
  EXPECT_TRUE(step->problems.empty());

  // Without a cap, the meter sees what the unseen ones deliver: zero export
  // goes on, and the owner is told it may not hold.
  PlantController zero(zeroExport());
  EXPECT_EQ(zero.meterMessage(R"({"power": {"total": -400}})", 400.0), "");
  step = zero.decide(partial(4, 30, 30), 400.0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->basis, Basis::meter);
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{true, true}));
  EXPECT_EQ(problemKinds(*step), (std::vector<std::string>{"partial_plant"}));
}

}  // namespace

TEST(PlantControllerTest, ASpentWriteBudgetMovesTheCutToTheOthers) {
  PlantController controller(exportingNoHysteresis(2));
  // 1 has had both writes of its hour; 2 none.
  controller.limitWritten(1, 60, 0.0);
  controller.limitWritten(1, 50, 100.0);
  ASSERT_EQ(controller.meterMessage(R"({"power": {"total": -300}})", 200.0), "");
  auto step = controller.decide(heldBack(200.0), 200.0);
  ASSERT_TRUE(step);
  ASSERT_EQ(step->basis, Basis::meter);
  // 1500 W delivered, 300 W exported: 1200 W allowed. 1 keeps its 1000 W,
  // so 2 takes the whole cut, down to 200 W.
  EXPECT_EQ(percents(step->distribution), (std::vector<int>{50, 20}));
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{false, true}));
  EXPECT_FALSE(step->distribution.limits[0].writable);
  // An hour after its first write, 1 may fall again; a rise needs half the
  // budget left, which one write in the hour still leaves not.
  ASSERT_EQ(controller.meterMessage(R"({"power": {"total": -300}})", 3600.5), "");
  step = controller.decide(heldBack(3600.5), 3600.5);
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{true, true}));
  ASSERT_EQ(controller.meterMessage(R"({"power": {"total": 300}})", 3601.0), "");
  step = controller.decide(heldBack(3601.0), 3601.0);
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{false, true}));
}

// The budget is for following the house: a silent meter's fallback, and
// taking the plant back from it, are written whatever it says.
TEST(PlantControllerTest, TheFallbackAndTheReturnFromItSpendNoBudget) {
  PlantController controller(exportingNoHysteresis(2));
  controller.limitWritten(1, 50, 0.0);
  controller.limitWritten(1, 50, 1.0);
  controller.limitWritten(2, 50, 0.0);
  controller.limitWritten(2, 50, 1.0);
  ASSERT_EQ(controller.meterMessage(R"({"power": {"total": 0}})", 2.0), "");
  // Silent: the fallback of 50 % comes whatever the budget says.
  auto step = controller.decide(heldBack(20.0, 80, 80), 20.0);
  ASSERT_EQ(step->basis, Basis::fallback);
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{true, true}));
  // Heard again, the house takes all: the plant is taken back from it.
  ASSERT_EQ(controller.meterMessage(R"({"power": {"total": 1500}})", 21.0), "");
  step = controller.decide(heldBack(21.0), 21.0);
  ASSERT_EQ(step->basis, Basis::meter);
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{true, true}));
  // Long after, a rise waits for the budget again.
  ASSERT_EQ(controller.meterMessage(R"({"power": {"total": 300}})", 100.0), "");
  step = controller.decide(heldBack(100.0), 100.0);
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{false, false}));
}

TEST(PlantControllerTest, ARiseWaitsWhileALoweredLimitMayNotBeInEffect) {
  PlantController::Settings settings;
  settings.mode = plantControl::Mode::adaptive;
  settings.response.responseTime = 10.0;
  settings.cap = {plantControl::PlantTarget::Unit::watts, 1000.0};
  PlantController controller(settings);
  // 2 was shaded and held at 16 %; its light is back, and both are held
  // back: 1 is to fall from 84 % to 50 %, 2 to rise to 50 %.
  PlantController::Reading light = {
      {producing(1, 1000, 840, 84), producing(2, 1000, 160, 16)}, 1, 0.0, true, ""};
  auto step = controller.decide(light, 0.0);
  ASSERT_TRUE(step);
  ASSERT_EQ(percents(step->distribution), (std::vector<int>{50, 50}));
  // 1's fall is written first; 2's rise waits, even in the same decision,
  // until 1 follows it...
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{true, false}));
  controller.limitWritten(1, 50, 0.5);
  light = {{producing(1, 1000, 840, 50), producing(2, 1000, 160, 16)}, 2, 1.0, true, ""};
  step = controller.decide(light, 1.0);
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{false, false}));
  light = {{producing(1, 1000, 500, 50), producing(2, 1000, 160, 16)}, 3, 2.0, true, ""};
  step = controller.decide(light, 2.0);
  EXPECT_EQ(writes(step->distribution), (std::vector<bool>{false, true}));
  // ...or its response time is up: here another fall of 1, which it has
  // not followed yet.
  controller.limitWritten(1, 40, 3.0);
  light = {{producing(1, 1000, 500, 40), producing(2, 1000, 160, 16)}, 4, 4.0, true, ""};
  EXPECT_EQ(writes(controller.decide(light, 4.0)->distribution), (std::vector<bool>{false, false}));
  EXPECT_EQ(writes(controller.decide(light, 13.1)->distribution), (std::vector<bool>{true, true}));
}

TEST(PlantControllerTest, MeterTroubleIsAProblemUntilTheMeterIsHeard) {
  PlantController controller(zeroExport());
  // Never heard: a problem once the time-out has passed since control began.
  auto step = controller.decide(plant(0.0), 0.0);
  EXPECT_TRUE(step->problems.empty());
  step = controller.decide(plant(10.5), 10.5);
  EXPECT_TRUE(hasProblem(step->problems, plantControl::Problem::Kind::meter,
                         "no reading since control started 10 s ago"));

  ASSERT_EQ(controller.meterMessage(R"({"power": {"total": 0}})", 11.0), "");
  step = controller.decide(plant(11.0), 11.0);
  EXPECT_TRUE(step->problems.empty());
  // Garbage while the last reading is still current: a problem at once.
  EXPECT_NE(controller.meterMessage("garbage", 12.0), "");
  step = controller.decide(plant(12.0), 12.0);
  EXPECT_EQ(step->basis, Basis::meter);
  EXPECT_TRUE(hasProblem(step->problems, plantControl::Problem::Kind::meter,
                         "hold no reading (the message is not JSON)"));
  // Silent beyond its time-out: the fallback, and the problem says so.
  step = controller.decide(plant(21.5), 21.5);
  EXPECT_EQ(step->basis, Basis::fallback);
  EXPECT_TRUE(hasProblem(step->problems, plantControl::Problem::Kind::meter,
                         "no reading for 10 s (its time-out is 10 s)"));
  ASSERT_EQ(controller.meterMessage(R"({"power": {"total": 0}})", 22.0), "");
  step = controller.decide(plant(22.0), 22.0);
  EXPECT_TRUE(step->problems.empty());
}

TEST(PlantControllerTest, ModeAndZeroExportChangeByCommandWhereTheyCan) {
  PlantController capOnly(PlantController::Settings{});
  EXPECT_NE(capOnly.setZeroExport(true), "");
  EXPECT_FALSE(capOnly.zeroExport());
  EXPECT_EQ(capOnly.setMode("adaptive"), "");
  EXPECT_EQ(capOnly.mode(), plantControl::Mode::adaptive);
  EXPECT_NE(capOnly.setMode("fast"), "");
  EXPECT_EQ(capOnly.mode(), plantControl::Mode::adaptive);

  PlantController meter(zeroExport());
  EXPECT_TRUE(meter.zeroExport());
  EXPECT_EQ(meter.setZeroExport(false), "");
  EXPECT_FALSE(meter.zeroExport());
  EXPECT_TRUE(meter.zeroExportConfigured());
  EXPECT_FALSE(meter.decide(plant(0.0), 0.0));
  EXPECT_EQ(meter.setZeroExport(true), "");
  EXPECT_TRUE(meter.decide(plant(1.0), 1.0));
}

TEST(PlantControllerTest, NeitherMinimumNorFallbackPassTheCap) {
  auto settings = zeroExport();
  settings.zeroExport->minimumLimitPercent = 50;
  settings.zeroExport->fallback = {plantControl::PlantTarget::Unit::percent, 10.0};
  settings.cap = {plantControl::PlantTarget::Unit::percent, 5.0};
  PlantController controller(settings);
  // The meter never heard: the fallback, at the cap's 5 %.
  auto step = controller.decide(plant(0.0), 0.0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->basis, Basis::fallback);
  EXPECT_EQ(percents(step->distribution), (std::vector<int>{5, 5}));
  // The house takes nothing: the minimum of 50 % is clipped to the cap's 5 %.
  ASSERT_EQ(controller.meterMessage(R"({"power": {"total": -600}})", 1.0), "");
  step = controller.decide(plant(1.0), 1.0);
  EXPECT_EQ(step->basis, Basis::meter);
  EXPECT_EQ(percents(step->distribution), (std::vector<int>{5, 5}));
  EXPECT_LE(*step->distribution.limitsTotal(), 100.0);
  EXPECT_TRUE(hasProblem(step->problems, plantControl::Problem::Kind::settings,
                         "the minimum limit of 50 % would pass the cap: 5 % is used"));
}

TEST(PlantControllerTest, AMicroinverterAboveItsShareIsCountedAtItsPowerAndReadAgain) {
  PlantController::Settings settings;
  settings.cap = {plantControl::PlantTarget::Unit::watts, 1000.0};
  settings.response.responseTime = 5.0;
  PlantController controller(settings);
  auto reading = [](std::uint64_t sequence, double at, double first, bool statusRead) {
    return PlantController::Reading{
        {producing(1, 1000, first, 50), producing(2, 1000, 500, 50)}, sequence, at, statusRead, ""};
  };
  ASSERT_TRUE(controller.decide(reading(1, 0.0, 500, true), 0.0));
  // 1 restarted and delivers 900 W: the refresh read only the data.
  auto step = controller.decide(reading(2, 10.0, 900, false), 10.0);
  EXPECT_TRUE(step->statusWanted);
  EXPECT_EQ(percents(step->distribution), (std::vector<int>{50, 50}));
  // The status read at once still shows 50 % (it ignores it, or is rated
  // more): counted at its 900 W, 2 gets the 100 W left.
  step = controller.decide(reading(3, 10.5, 900, true), 10.5);
  EXPECT_FALSE(step->statusWanted);
  EXPECT_EQ(percents(step->distribution)[1], 10);
  EXPECT_TRUE(step->distribution.limits[1].write);
  EXPECT_TRUE(hasProblem(step->problems, plantControl::Problem::Kind::cap,
                         "the plant delivered 1400 W, above its cap of 1000 W"));
}

/*
 * Drives a PlantController through time and checks which source each step rests on: a cap set by
 * command, the meter, or the fallback. Commands and meter messages only change what the controller
 * remembers, and decide() turns that memory and the plant's state into a step. Time is passed in
 * as plain seconds, so the tests need no waiting. The plant handed in is the same at each step, so
 * the limits of one step do not change the 600 W the next one starts from.
 */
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

// Two microinverters of 1000 W delivering 300 W each under 30 %.
std::vector<MicroinverterState> plant() {
  return {producing(1, 1000, 300, 30), producing(2, 1000, 300, 30)};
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

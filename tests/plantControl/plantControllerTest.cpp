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
  PlantController controller(PlantController::Settings{});
  EXPECT_FALSE(controller.decide(plant(), 0.0));

  EXPECT_EQ(controller.setCap("800W"), "");
  auto step = controller.decide(plant(), 1.0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->basis, Basis::cap);
  EXPECT_EQ(percents(step->distribution), (std::vector<int>{40, 40}));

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

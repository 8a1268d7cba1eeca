// The controller in closed loop with the simulated plant's physics (the
// model dtu-sim serves) on a simulated clock: each control interval the
// plant is read as a refresh would read it, the controller decides, and its
// writes land in the status blocks the plant obeys. Deterministic: the
// clouds come from a fixed seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iostream>
#include <optional>
#include <vector>

#include "plant.h"
#include "plantControl/distribution.h"
#include "plantControl/zeroExport.h"
#include "simulator/statusBlock.h"

namespace {

using plantControl::MicroinverterState;
using plantControl::Mode;
using plantControl::PlantTarget;

constexpr double noon = 12 * 3600.0;
constexpr double interval = 10.0;  // seconds between refreshes

class ControlledPlant {
 public:
  ControlledPlant(double startTime, std::uint32_t seed)
      : description(defaultPlant()), plant(description, startTime, seed), now(startTime) {
    status.resize(plant.portCount());
    obeyed = status;
    for (const auto& microinverter : description.microinverters) {
      firstPorts.push_back(ratedPowers.size() == 0 ? 0 : firstPorts.back() + lastPortCount);
      lastPortCount = static_cast<std::size_t>(microinverter.ports);
      ratedPowers.push_back(microinverter.ratedPowerPerPort * microinverter.ports);
    }
    writes.assign(ratedPowers.size(), 0);
  }

  double plantRating() const {
    double total = 0.0;
    for (double rated : ratedPowers) {
      total += rated;
    }
    return total;
  }

  // What a refresh reads: power per microinverter, its limit and switch.
  std::vector<MicroinverterState> read() const {
    std::vector<MicroinverterState> states;
    for (std::size_t m = 0; m < ratedPowers.size(); ++m) {
      MicroinverterState state;
      state.serialNumber = static_cast<long long>(m + 1);
      state.ratedPower = ratedPowers[m];
      state.power = microinverterPower(m);
      state.limitPercent = status[firstPorts[m]].word(sim::statusWord::powerLimit);
      state.on = status[firstPorts[m]].word(sim::statusWord::onOff) != 0;
      states.push_back(state);
    }
    return states;
  }

  void apply(const plantControl::Distribution& distribution) {
    for (std::size_t m = 0; m < distribution.limits.size(); ++m) {
      if (distribution.limits[m].write) {
        status[firstPorts[m]].powerLimit(
            static_cast<std::uint16_t>(distribution.limits[m].percent));
        ++writes[m];
      }
    }
  }

  // With a lag, the plant obeys a limit only an interval after the DTU took
  // it: the next refresh reads the new limit beside the power of the old one,
  // as on a real plant whose microinverters ramp slowly.
  void setLag(bool on) { lagging = on; }

  // Runs the plant on by `seconds` under the status blocks as they are.
  void advance(double seconds) {
    now += seconds;
    plant.advanceTo(now, lagging ? obeyed : status);
    obeyed = status;
  }

  double total() const {
    double sum = 0.0;
    for (std::size_t m = 0; m < ratedPowers.size(); ++m) {
      sum += microinverterPower(m);
    }
    return sum;
  }

  double time() const { return now; }
  int mostWrites() const { return *std::max_element(writes.begin(), writes.end()); }
  void forgetWrites() { writes.assign(writes.size(), 0); }

 private:
  double microinverterPower(std::size_t m) const {
    const std::size_t ports = static_cast<std::size_t>(description.microinverters[m].ports);
    double sum = 0.0;
    for (std::size_t p = firstPorts[m]; p < firstPorts[m] + ports; ++p) {
      sum += plant.dataBlock(p).word(sim::dataWord::pvPower) / 10.0;
    }
    return sum;
  }

  PlantDescription description;
  Plant plant;
  double now;
  std::vector<sim::StatusBlock> status;
  std::vector<sim::StatusBlock> obeyed;
  bool lagging = false;
  std::vector<std::size_t> firstPorts;
  std::size_t lastPortCount = 0;
  std::vector<double> ratedPowers;
  std::vector<int> writes;
};

// Longest run of consecutive intervals for which `above` held.
template <typename Sample>
int longestRun(const std::vector<Sample>& samples,
               const std::function<bool(const Sample&)>& above) {
  int longest = 0;
  int run = 0;
  for (const auto& sample : samples) {
    run = above(sample) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST(ClosedLoopTest, StaticCapHoldsOverADayWithClouds) {
  const double cap = 800.0;
  for (const auto& [mode, lag] : {std::pair{Mode::strict, false}, std::pair{Mode::adaptive, false},
                                  std::pair{Mode::strict, true}, std::pair{Mode::adaptive, true}}) {
    SCOPED_TRACE(std::string(plantControl::modeName(mode)) + (lag ? ", lagging" : ""));
    ControlledPlant plant(6 * 3600.0, 11);
    plant.setLag(lag);
    std::vector<double> totals;
    double highest = 0.0;
    int limitedIntervals = 0;
    int reachedIntervals = 0;
    while (plant.time() < 20 * 3600.0) {
      const auto distribution =
          plantControl::distribute(plant.read(), PlantTarget{PlantTarget::Unit::watts, cap}, mode);
      ASSERT_TRUE(distribution.accepted()) << distribution.problem;
      plant.apply(distribution);
      plant.advance(interval);
      totals.push_back(plant.total());
      if (totals.size() > 2) {
        highest = std::max(highest, plant.total());
      }
      // When the sun would give more than the cap, how close does it get?
      if (Plant::clearSkyShare(plant.time()) * plant.plantRating() * 0.6 > cap) {
        ++limitedIntervals;
        reachedIntervals += plant.total() >= cap * 0.95 ? 1 : 0;
      }
    }
    const int runAbove =
        longestRun<double>(totals, [cap](const double& total) { return total > cap + 0.05; });
    std::cout << "[ figures ] static cap " << cap << " W, " << plantControl::modeName(mode)
              << (lag ? ", limits obeyed an interval late" : "") << ": highest " << highest
              << " W, longest run above the cap " << runAbove
              << " interval(s), at 95 % of the cap or more in " << reachedIntervals << " of "
              << limitedIntervals << " sunny intervals, writes per microinverter at most "
              << plant.mostWrites() << std::endl;
    if (mode == Mode::strict) {
      // Only the first interval, before any limit, may pass it.
      EXPECT_LE(runAbove, lag ? 1 : 0);
    } else {
      // The interval the shade lifts, and the lag's.
      EXPECT_LE(runAbove, lag ? 2 : 1);
    }
    EXPECT_GT(limitedIntervals, 1000);
    EXPECT_GE(reachedIntervals, limitedIntervals * 9 / 10);
  }
}

struct Sample {
  double time;
  double grid;
};

void followLoadSteps(bool lag) {
  ControlledPlant plant(noon, 5);
  plant.setLag(lag);
  plantControl::ZeroExportSettings settings;
  settings.targetGridPower = 20.0;
  settings.hysteresis = 20.0;
  settings.minimumLimitPercent = 0;
  settings.meterTimeout = 30.0;
  const double rated = plant.plantRating();
  const double band = settings.hysteresis + 0.02 * rated;

  // 300 W, 1200 W, 150 W for ten minutes each, then 600 W for an hour.
  const std::vector<std::pair<double, double>> steps = {
      {0, 300}, {600, 1200}, {1200, 150}, {1800, 600}};
  auto loadAt = [&](double since) {
    double load = steps.front().second;
    for (const auto& step : steps) {
      load = since >= step.first ? step.second : load;
    }
    return load;
  };
  std::vector<Sample> samples;
  int steadyWrites = -1;
  while (plant.time() < noon + 5400.0) {
    const double since = plant.time() - noon;
    if (since >= 2400.0 && steadyWrites < 0) {
      plant.forgetWrites();  // ten minutes for the 600 W to settle
      steadyWrites = 0;
    }
    const double grid = loadAt(since) - plant.total();
    samples.push_back({since, grid});
    const auto decision = plantControl::decideZeroExport(
        plant.read(), plantControl::MeterReading{grid, 0.5, std::nullopt}, settings);
    ASSERT_TRUE(decision.accepted()) << decision.distribution.problem;
    plant.apply(decision.distribution);
    plant.advance(interval);
  }
  steadyWrites = plant.mostWrites();

  // After each step: back within the band by the third interval.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.second);
    int settledAt = -1;
    for (const auto& sample : samples) {
      if (sample.time >= step.first && sample.time < step.first + 600.0 && settledAt < 0 &&
          std::abs(sample.grid - settings.targetGridPower) <= band) {
        settledAt = static_cast<int>((sample.time - step.first) / interval);
      }
    }
    std::cout << "[ figures ] " << (lag ? "lagging, " : "") << "load step to " << step.second
              << " W: within " << band << " W of the target after " << settledAt << " interval(s)"
              << std::endl;
    EXPECT_GE(settledAt, 0);
    EXPECT_LE(settledAt, 3);
  }
  const double exportBound = 0.05 * rated;
  const int exportRun =
      longestRun<Sample>(samples, [exportBound](const Sample& s) { return s.grid < -exportBound; });
  std::cout << "[ figures ] " << (lag ? "lagging, " : "") << "export above " << exportBound
            << " W for at most " << exportRun << " interval(s) in a row; at a steady 600 W load "
            << steadyWrites << " write(s) per microinverter in the hour" << std::endl;
  // The interval of the step, and the lag's: the controller itself adds none.
  EXPECT_LE(exportRun, lag ? 2 : 1);
  EXPECT_LT(steadyWrites, 6);
}

TEST(ClosedLoopTest, ZeroExportFollowsLoadStepsWithoutOscillating) {
  for (bool lag : {false, true}) {
    SCOPED_TRACE(lag ? "limits obeyed an interval late" : "limits obeyed at once");
    followLoadSteps(lag);
  }
}

TEST(ClosedLoopTest, ASilentMeterBringsTheFallback) {
  ControlledPlant plant(noon, 3);
  plantControl::ZeroExportSettings settings;
  settings.meterTimeout = 30.0;
  settings.fallback = {PlantTarget::Unit::watts, 360.0};
  const double load = 2000.0;
  double lastHeard = 0.0;
  double fallbackFrom = -1.0;
  while (plant.time() < noon + 300.0) {
    const double since = plant.time() - noon;
    // The meter speaks for the first minute, then falls silent.
    if (since < 60.0) {
      lastHeard = since;
    }
    const plantControl::MeterReading meter{load - plant.total(), since - lastHeard, std::nullopt};
    const auto decision = plantControl::decideZeroExport(plant.read(), meter, settings);
    ASSERT_TRUE(decision.accepted()) << decision.distribution.problem;
    plant.apply(decision.distribution);
    plant.advance(interval);
    if (fallbackFrom < 0 && plant.total() <= 360.0 + 0.05) {
      fallbackFrom = plant.time() - noon;
    }
  }
  // Silent from 60 s on: the fallback is in force by 60 + 30 + one interval.
  std::cout << "[ figures ] meter silent from 60 s, time-out 30 s: plant at the fallback from "
            << fallbackFrom << " s" << std::endl;
  EXPECT_GT(fallbackFrom, 60.0);
  EXPECT_LE(fallbackFrom, 60.0 + settings.meterTimeout + interval);
  EXPECT_LE(plant.total(), 360.0 + 0.05);
}

}  // namespace

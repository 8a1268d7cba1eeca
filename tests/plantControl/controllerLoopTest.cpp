// The whole controller as the service runs it, in closed loop with the
// simulated plant's physics on a simulated clock, against microinverters
// that fail it as real ones do: a rating larger than configured, one that
// ignores its limit, one whose status never shows it, one that forgets it
// at a restart, each taking 8 s to act on a write. A refresh every 10 s
// reads the data, and the status at every sixth and whenever the controller
// asks; a write is acknowledged at once, and its status reads show it or
// not as the microinverter does. Deterministic: a fixed seed, no clouds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plant.h"
#include "plantControl/plantController.h"
#include "simulator/statusBlock.h"

namespace {

using plantControl::PlantController;
using plantControl::Problem;

constexpr double noon = 12 * 3600.0;
constexpr double interval = 10.0;
constexpr int statusEvery = 6;
constexpr double lag = 8.0;

PlantDescription plantWith(int misbehaving, LimitResponse response) {
  PlantDescription description = defaultPlant();
  for (std::size_t m = 0; m < description.microinverters.size(); ++m) {
    description.microinverters[m].lagSeconds = lag;
    if (static_cast<int>(m) == misbehaving) {
      description.microinverters[m].limitResponse = response;
    }
  }
  return description;
}

class ServedPlant {
 public:
  // `configured`: the rated powers the owner gave, per microinverter.
  ServedPlant(PlantDescription description, std::vector<double> configured,
              const PlantController::Settings& settings, double houseLoad = 0.0)
      : description(description),
        plant(description, noon, 5),
        controller(settings),
        configured(std::move(configured)),
        houseLoad(houseLoad) {
    status.resize(plant.portCount());
    std::size_t first = 0;
    for (const auto& microinverter : description.microinverters) {
      firstPorts.push_back(first);
      first += static_cast<std::size_t>(microinverter.ports);
    }
    shown.assign(firstPorts.size(), 100);
    writes.assign(firstPorts.size(), 0);
  }

  // A microinverter restarts: it forgets its limit.
  void restart(std::size_t m) {
    description.microinverters[m].restarts += 1;
    plant.reshape(description);
    for (int p = 0; p < description.microinverters[m].ports; ++p) {
      status[firstPorts[m] + static_cast<std::size_t>(p)] = sim::StatusBlock();
    }
  }

  // Runs for `seconds`, a second at a time; the plant's total at each.
  void run(double seconds) {
    for (const double end = now + seconds; now < end;) {
      now += 1.0;
      plant.advanceTo(now, status);
      const double total = plant.totalPower();
      totals.emplace_back(now, total);
      if (now >= nextRefresh) {
        refresh();
      }
    }
  }

  double highestAfter(double from) const {
    double highest = 0.0;
    for (const auto& [at, total] : totals) {
      if (at >= from) {
        highest = std::max(highest, total);
      }
    }
    return highest;
  }
  double secondsAbove(double from, double bound) const {
    double seconds = 0.0;
    for (const auto& [at, total] : totals) {
      seconds += at >= from && total > bound ? 1.0 : 0.0;
    }
    return seconds;
  }
  bool hasProblem(Problem::Kind kind, long long serial) const {
    for (const auto& problem : lastProblems) {
      if (problem.kind == kind && problem.serialNumber == serial) {
        return true;
      }
    }
    return false;
  }
  long long serial(std::size_t m) const {
    return std::stoll(description.microinverters[m].serialNumber);
  }
  // Grid power at the last refresh, import positive.
  double grid() const { return houseLoad - plant.totalPower(); }

  std::vector<int> writes;
  double now = noon;
  std::vector<Problem> lastProblems;

 private:
  void refresh() {
    ++refreshes;
    const bool statusRead = wantStatus || refreshes % statusEvery == 1;
    if (houseLoad > 0.0) {
      controller.meterMessage(std::to_string(grid()), now);
    }
    PlantController::Reading reading;
    reading.sequence = refreshes;
    reading.at = now;
    reading.statusRead = statusRead;
    const auto power = plant.microinverterPower();
    for (std::size_t m = 0; m < firstPorts.size(); ++m) {
      if (statusRead) {
        shown[m] = status[firstPorts[m]].word(sim::statusWord::powerLimit);
        // Status reads that do not show a write: after three, the notice.
        auto waiting = notices.find(m);
        if (waiting != notices.end() && shown[m] != waiting->second.first &&
            --waiting->second.second == 0) {
          controller.limitNotShown(serial(m), waiting->second.first, now);
          notices.erase(waiting);
        } else if (waiting != notices.end() && shown[m] == waiting->second.first) {
          notices.erase(waiting);
        }
      }
      plantControl::MicroinverterState state;
      state.serialNumber = serial(m);
      state.ratedPower = configured[m];
      state.power = power[m];
      state.limitPercent = shown[m];
      reading.microinverters.push_back(state);
    }
    const auto step = controller.decide(reading, now);
    nextRefresh = now + interval;
    wantStatus = false;
    if (!step) {
      return;
    }
    lastProblems = step->problems;
    wantStatus = step->statusWanted;
    if (wantStatus) {
      nextRefresh = now + 1.0;
    }
    for (std::size_t m = 0; m < firstPorts.size(); ++m) {
      const auto& limit = step->distribution.limits[m];
      // As the command path does: a value written is in force until its
      // notice, so it is not written again before.
      const auto waiting = notices.find(m);
      if (!limit.write || limit.percent == shown[m] ||
          (waiting != notices.end() && waiting->second.first == limit.percent)) {
        continue;
      }
      ++writes[m];
      controller.limitWritten(serial(m), limit.percent, now);
      notices[m] = {limit.percent, 3};
      const bool keeps = description.microinverters[m].limitResponse == LimitResponse::keepsStatus;
      for (int p = 0; p < description.microinverters[m].ports; ++p) {
        status[firstPorts[m] + static_cast<std::size_t>(p)].powerLimit(
            static_cast<std::uint16_t>(keeps ? 100 : limit.percent));
      }
      // A write counts as in force until a status read says otherwise.
      shown[m] = limit.percent;
    }
  }

  PlantDescription description;
  Plant plant;
  PlantController controller;
  std::vector<double> configured;
  double houseLoad;
  std::vector<sim::StatusBlock> status;
  std::vector<std::size_t> firstPorts;
  std::vector<int> shown;
  std::map<std::size_t, std::pair<int, int>> notices;
  std::vector<std::pair<double, double>> totals;
  std::uint64_t refreshes = 0;
  double nextRefresh = noon + 1.0;
  bool wantStatus = false;
};

PlantController::Settings strictCap(double watts) {
  PlantController::Settings settings;
  settings.mode = plantControl::Mode::strict;
  settings.cap = {plantControl::PlantTarget::Unit::watts, watts};
  settings.response.responseTime = 20.0;
  settings.maxWritesPerHour = 12;
  return settings;
}

const std::vector<double> rightRatings = {1500.0, 1500.0, 600.0};

TEST(ControllerLoopTest, AStrictCapHoldsOnMeasuredPowerWhateverTheMicroinvertersDo) {
  struct Case {
    std::string name;
    PlantDescription plant;
    std::vector<double> configured;
    // The microinverter the problem is about, and its kind.
    std::size_t about;
    Problem::Kind kind;
    // At most this many writes to any microinverter in the hour.
    int mostWrites;
  };
  const std::vector<Case> cases = {
      // 300 W a port configured, 375 W given.
      {"ratings larger than configured", plantWith(-1, LimitResponse::obeys),
       std::vector<double>{1200.0, 1200.0, 600.0}, 0, Problem::Kind::ratedPower, 4},
      // The 600 W one: what it delivers alone stays below the cap, so the
      // others can take the cut.
      {"one ignores its limit", plantWith(2, LimitResponse::ignores), rightRatings, 2,
       Problem::Kind::notFollowing, 4},
      {"one keeps showing 100 %", plantWith(2, LimitResponse::keepsStatus), rightRatings, 2,
       Problem::Kind::notFollowing, 4},
  };
  const double cap = 800.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedPlant plant(c.plant, c.configured, strictCap(cap));
    plant.run(3600.0);
    // Each case is over the cap at first, for as long as it takes to judge
    // (the lag, the response time and two refreshes per judgement); from
    // the fifth minute on it holds within the tolerance.
    const double from = noon + 300.0;
    std::cout << "[ figures ] strict cap " << cap << " W, " << c.name << ": above the cap for "
              << plant.secondsAbove(noon, cap * 1.01) << " s in the first five minutes, highest "
              << plant.highestAfter(from) << " W after them, writes per microinverter "
              << plant.writes[0] << ", " << plant.writes[1] << ", " << plant.writes[2] << std::endl;
    EXPECT_LE(plant.highestAfter(from), cap * 1.01);
    EXPECT_LE(plant.secondsAbove(noon, cap * 1.01), 240.0);
    EXPECT_TRUE(plant.hasProblem(c.kind, plant.serial(c.about)));
    EXPECT_LE(*std::max_element(plant.writes.begin(), plant.writes.end()), c.mostWrites);
  }
}

TEST(ControllerLoopTest, AMicroinverterThatForgetsItsLimitIsWrittenAgainAtOnce) {
  ServedPlant plant(plantWith(-1, LimitResponse::obeys), rightRatings, strictCap(800.0));
  plant.run(600.0);
  ASSERT_LE(plant.highestAfter(noon + 300.0), 808.0);
  const double restartedAt = plant.now;
  plant.restart(0);
  plant.run(600.0);
  // Seen above its share at the next refresh (10 s at most), its status
  // read at once, written, and obeyed 8 s later.
  const double above = plant.secondsAbove(restartedAt, 808.0);
  std::cout << "[ figures ] strict cap 800 W, a microinverter restarts: above the cap for " << above
            << " s, at most " << plant.highestAfter(restartedAt) << " W" << std::endl;
  EXPECT_LE(above, interval + 1.0 + lag + 2.0);
  EXPECT_LE(plant.highestAfter(restartedAt + interval + 1.0 + lag + 2.0), 808.0);
  EXPECT_TRUE(plant.lastProblems.empty());
}

TEST(ControllerLoopTest, ZeroExportMovesTheCutOffOneThatIgnoresItsLimit) {
  PlantController::Settings settings;
  settings.mode = plantControl::Mode::strict;
  settings.response.responseTime = 20.0;
  settings.maxWritesPerHour = 12;
  plantControl::ZeroExportSettings zero;
  zero.targetGridPower = 0.0;
  zero.hysteresis = 20.0;
  zero.meterTimeout = 30.0;
  settings.zeroExport = zero;
  // The house takes 2000 W; the one that ignores its limit delivers about
  // 1400 W of it, whatever it is told.
  ServedPlant plant(plantWith(1, LimitResponse::ignores), rightRatings, settings, 2000.0);
  plant.run(1800.0);
  const double exportBound = 0.05 * 3600.0;
  std::cout << "[ figures ] zero export, one ignores its limit: export above " << exportBound
            << " W for " << plant.secondsAbove(noon + 300.0, 2000.0 + exportBound)
            << " s after the fifth minute" << std::endl;
  EXPECT_EQ(plant.secondsAbove(noon + 300.0, 2000.0 + exportBound), 0.0);
  EXPECT_TRUE(plant.hasProblem(Problem::Kind::notFollowing, plant.serial(1)));
  EXPECT_LE(plant.writes[1], 4);
}

}  // namespace

// The history of the plant: what a day's energy is, what the file keeps and
// gives back after a restart, and how often it is written.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "history/dailyEnergy.h"
#include "history/historyStore.h"
#include "history/plantHistory.h"

namespace {

using namespace std::chrono_literals;
using WallClock = std::chrono::system_clock;

constexpr long long a = 116190000001;
constexpr long long b = 116190000002;

// A file of the test's own, gone with it, with SQLite's companions.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/history-test-" +
           std::to_string(getpid()) + "-" + name;
    clear();
  }
  ~ScratchFile() { clear(); }
  void clear() const {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::remove((path + suffix).c_str());
    }
  }
  std::string path;
};

TEST(DailyEnergy, ADayIsTheRiseOfTheLifetimeTotalSinceTheDayBefore) {
  struct Step {
    const char* day;
    std::vector<DailyEnergy::Reading> readings;
    // Expected of microinverter A's row and of the plant's, after the step.
    double energyA;
    bool completeA;
    double plantEnergy;
    bool plantComplete;
  };
  const std::vector<Step> steps = {
      // The first day counts from the first reading on, and says so.
      {"2026-12-30", {{a, 1000}, {b, 500}}, 0, false, 0, false},
      {"2026-12-30", {{a, 1400}, {b, 650}}, 400, false, 550, false},
      // A total read lower than before is no reading: the day never falls.
      {"2026-12-30", {{a, 1300}, {b, 700}}, 400, false, 600, false},
      // The next day counts from the day before's last reading, across the
      // night and the year's end, and the DTU's own daily reset plays no part.
      {"2026-12-31", {{a, 1450}, {b, 700}}, 50, true, 50, true},
      {"2027-01-01", {{a, 1500}}, 50, true, 50, false},  // B silent all day: the plant's is partial
      {"2027-01-01", {{a, 1600}, {b, 720}}, 150, true, 170, true},
      // A wall clock set back to a day already counted records nothing.
      {"2026-12-31", {{a, 1700}, {b, 800}}, 150, true, 170, true},
      // After a day without any reading, A's day counts from its first
      // reading only.
      {"2027-01-03", {{a, 1800}, {b, 900}}, 0, false, 0, false},
      {"2027-01-03", {{a, 1900}, {b, 900}}, 100, false, 100, false},
  };
  DailyEnergy daily;
  std::map<std::string, DayEnergy> rowsOfA;
  std::map<std::string, PlantDay> plantDays;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.day) + " after " + std::to_string(step.readings.size()) +
                 " readings");
    daily.record(step.day, step.readings, {a, b});
    for (const auto& row : daily.takeChangedRows()) {
      if (row.serialNumber == a) {
        rowsOfA[row.day] = row;
      }
    }
    for (const auto& day : daily.takeChangedPlantDays()) {
      plantDays[day.day] = day;
    }
    const std::string latestDay = std::prev(rowsOfA.end())->first;
    EXPECT_DOUBLE_EQ(rowsOfA[latestDay].energy(), step.energyA);
    EXPECT_EQ(rowsOfA[latestDay].complete, step.completeA);
    const auto& plant = std::prev(plantDays.end())->second;
    EXPECT_DOUBLE_EQ(plant.energy, step.plantEnergy);
    EXPECT_EQ(plant.complete, step.plantComplete);
  }
  EXPECT_EQ(rowsOfA.size(), 4U);
  EXPECT_DOUBLE_EQ(rowsOfA["2026-12-30"].energy(), 400);
}

TEST(DailyEnergy, TheDayBeforeCrossesMonthsYearsAndLeapDays) {
  for (const auto& [day, before] : std::vector<std::pair<std::string, std::string>>{
           {"2027-01-02", "2027-01-01"},
           {"2027-01-01", "2026-12-31"},
           {"2027-03-01", "2027-02-28"},
           {"2028-03-01", "2028-02-29"},
           {"2027-03-29", "2027-03-28"},  // the night clocks go forward in Europe
           {"2027-11-01", "2027-10-31"}}) {
    EXPECT_EQ(DailyEnergy::dayBefore(day), before) << day;
  }
}

std::string dayOf(int index) {
  const auto wall = WallClock::from_time_t(1767268800) + std::chrono::hours(24 * index);
  return PlantHistory::localDay(wall);
}

TEST(HistoryStore, AnSqliteFileKeepsFourHundredDaysAndThePowerOfTheLastDays) {
  ScratchFile file("days.sqlite");
  const auto start = WallClock::from_time_t(1767268800);  // 2027-01-01 12:00 UTC
  {
    std::string error;
    auto store = sqliteHistoryStore(file.path, 24h * 8, error);
    ASSERT_TRUE(store) << error;
    HistoryBatch batch;
    for (int day = 0; day < 450; ++day) {
      DayEnergy row;
      row.day = dayOf(day);
      row.serialNumber = a;
      row.baseTotal = 1000.0 * day;
      row.firstTotal = row.baseTotal + 10;
      row.lastTotal = row.baseTotal + 900;
      row.complete = day > 0;
      batch.days.push_back(row);
      batch.plantDays.push_back({row.day, 900, day > 0});
    }
    // Ten days of power, every hour; a wall clock set back a year in the
    // middle leaves the order as written.
    for (int hour = 0; hour < 240; ++hour) {
      const auto wall = start + std::chrono::hours(hour) - (hour >= 200 ? 24h * 365 : 0h);
      batch.power.push_back(
          {wall, hour % 10 == 0 ? std::nullopt : std::optional<double>(hour * 1.5)});
    }
    ASSERT_TRUE(store->save(batch, error)) << error;
    EXPECT_EQ(store->transactions(), 1U);
  }
  std::string error;
  auto reopened = sqliteHistoryStore(file.path, 24h * 8, error);
  ASSERT_TRUE(reopened) << error;
  const auto days = reopened->days(dayOf(0), dayOf(449));
  ASSERT_EQ(days.size(), 450U);
  EXPECT_DOUBLE_EQ(days.back().energy(), 900);
  EXPECT_FALSE(days.front().complete);
  EXPECT_EQ(reopened->plantDays(dayOf(0), dayOf(449)).size(), 450U);
  const auto latest = reopened->latestDays();
  ASSERT_EQ(latest.size(), 1U);
  EXPECT_EQ(latest[0].day, dayOf(449));
  // Kept: the samples within eight days of the newest one written (set back
  // a year), which are the ones written since the clock was set back.
  const auto power = reopened->power(WallClock::time_point::min(), WallClock::time_point::max());
  ASSERT_EQ(power.size(), 40U);
  EXPECT_EQ(power.front().wall, start + 200h - 24h * 365);
  EXPECT_DOUBLE_EQ(*power[1].power, 201 * 1.5);
  EXPECT_FALSE(power[0].power.has_value());
}

TEST(HistoryStore, AFileOfAnotherKindOrALaterFormatIsRefusedAndLeftAlone) {
  ScratchFile garbage("garbage.sqlite");
  std::ofstream(garbage.path) << "not a database, but some owner's notes\n";
  std::string error;
  EXPECT_FALSE(sqliteHistoryStore(garbage.path, 24h, error));
  EXPECT_NE(error.find("is it a history file of dtud's?"), std::string::npos) << error;
  std::ifstream kept(garbage.path);
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, "not a database, but some owner's notes");

  ScratchFile later("later.sqlite");
  {
    auto store = sqliteHistoryStore(later.path, 24h, error);
    ASSERT_TRUE(store) << error;
  }
  // What a later version of dtud would leave: a format this one does not know.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(later.path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 9", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_FALSE(sqliteHistoryStore(later.path, 24h, error));
  EXPECT_NE(error.find("written by a later version of dtud (format 9)"), std::string::npos)
      << error;
}

PlantSnapshot snapshotAt(WallClock::time_point wall, double power, double totalA) {
  PlantSnapshot snapshot;
  snapshot.refreshedAt = wall;
  snapshot.discovered = true;
  snapshot.plant.power = Reading{power, 1};
  MicroinverterSnapshot microinverter;
  microinverter.serialNumber = a;
  microinverter.available = true;
  microinverter.totalProduction = static_cast<long long>(totalA);
  snapshot.microinverters.push_back(microinverter);
  return snapshot;
}

// A refresh every 10 s for ten minutes, and a write asked for after each:
// one transaction a minute, however often the plant is refreshed.
TEST(PlantHistory, WritesAtMostOnceAMinute) {
  HistorySettings settings;
  PlantHistory history(settings, memoryHistoryStore(24h));
  const auto start = PlantHistory::Clock::now();
  const auto wallStart = std::chrono::floor<std::chrono::seconds>(WallClock::now());
  std::size_t writes = 0;
  for (int second = 0; second <= 600; second += 10) {
    const auto now = start + std::chrono::seconds(second);
    history.record(
        snapshotAt(wallStart + std::chrono::seconds(second), 100 + second, 1000 + second), now);
    std::string error;
    writes += history.writeIfDue(now, error) ? 1 : 0;
    EXPECT_TRUE(error.empty()) << error;
  }
  EXPECT_EQ(writes, history.transactions());
  EXPECT_LE(history.transactions(), 10U);
  EXPECT_GE(history.transactions(), 9U);
  // What waits for the next write is shown all the same.
  EXPECT_EQ(history.power(wallStart, wallStart + 600s).size(), 61U);
  const auto days =
      history.days(PlantHistory::localDay(wallStart), PlantHistory::localDay(wallStart + 600s));
  ASSERT_FALSE(days.empty());
  EXPECT_DOUBLE_EQ(days.back().lastTotal, 1600);
  // A snapshot without a new refresh (after a command) adds nothing.
  history.record(snapshotAt(wallStart + 600s, 1, 1), start + 601s);
  EXPECT_EQ(history.recent().size(), 61U);
}

// What a restart sees: the history written before it, aged by the wall
// clock once and by the monotonic clock from then on.
TEST(PlantHistory, ARestartFindsThePowerAndTheDailyEnergyWrittenBefore) {
  ScratchFile file("restart.sqlite");
  HistorySettings settings;
  settings.file = file.path;
  // Whole seconds, as the file keeps milliseconds.
  const auto wallStart = std::chrono::floor<std::chrono::seconds>(WallClock::now()) - 1h;
  const auto start = PlantHistory::Clock::now() - 1h;
  {
    std::string problem;
    auto history = PlantHistory::open(settings, problem);
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_TRUE(history->persistent());
    for (int minute = 0; minute < 30; ++minute) {
      history->record(
          snapshotAt(wallStart + std::chrono::minutes(minute), 500 + minute, 2000 + 10 * minute),
          start + std::chrono::minutes(minute));
    }
    std::string error;
    ASSERT_TRUE(history->writeNow(error)) << error;
  }
  std::string problem;
  auto restarted = PlantHistory::open(settings, problem);
  ASSERT_TRUE(problem.empty()) << problem;
  const auto now = PlantHistory::Clock::now();
  restarted->load(now, WallClock::now());
  const auto recent = restarted->recent();
  ASSERT_EQ(recent.size(), 30U);
  EXPECT_EQ(recent.front().wall, wallStart);
  EXPECT_DOUBLE_EQ(*recent.back().power, 529);
  // An hour old then, by the wall clock; by the monotonic one from now on.
  const auto age = std::chrono::duration_cast<std::chrono::minutes>(now - recent.front().at);
  EXPECT_GE(age.count(), 59);
  EXPECT_LE(age.count(), 61);
  // The day goes on from its first reading before the restart.
  restarted->record(snapshotAt(WallClock::now(), 700, 2500), now);
  const auto today = PlantHistory::localDay(WallClock::now());
  const auto days = restarted->days(PlantHistory::localDay(wallStart), today);
  ASSERT_FALSE(days.empty());
  EXPECT_DOUBLE_EQ(days.back().lastTotal, 2500);
  // Unless midnight came in the last hour, it is one day, counted from the
  // first reading of the run before the restart.
  if (days.size() == 1) {
    EXPECT_DOUBLE_EQ(days.back().firstTotal, 2000);
    EXPECT_DOUBLE_EQ(days.back().energy(), 500);
  }
}

TEST(PlantHistory, AFileThatCannotBeUsedLeavesTheHistoryInMemory) {
  HistorySettings settings;
  settings.file = "/nonexistent-folder/history.sqlite";
  std::string problem;
  auto history = PlantHistory::open(settings, problem);
  ASSERT_TRUE(history);
  EXPECT_FALSE(history->persistent());
  EXPECT_NE(problem.find("cannot keep the history in /nonexistent-folder/history.sqlite"),
            std::string::npos)
      << problem;
  EXPECT_NE(problem.find("keeping it in memory only"), std::string::npos) << problem;
}

}  // namespace

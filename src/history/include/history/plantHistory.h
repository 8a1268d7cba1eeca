#ifndef HOYMILES_HISTORY_PLANT_HISTORY_H
#define HOYMILES_HISTORY_PLANT_HISTORY_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/dailyEnergy.h"
#include "history/historyRing.h"
#include "history/historyStore.h"
#include "service/plantState.h"
#include "service/serviceLog.h"

struct HistorySettings {
  // The SQLite file; empty keeps the history in memory only.
  std::string file;
  // At most one transaction per interval (and one more at the end), so
  // that an SD card is written once a minute, not at every refresh.
  std::chrono::milliseconds writeInterval{60000};
  // The power the page charts, in memory.
  std::chrono::seconds span{std::chrono::hours(24)};
  // The power kept in the file; the daily energy is kept for ever (a row
  // per microinverter and day).
  std::chrono::hours powerRetention{24 * 8};
};

// The plant's history, made from its snapshots: its power at every refresh
// (the last day in memory, more in the store) and the energy of each day per
// microinverter and for the plant. What comes between two writes is kept in
// memory and shown beside what is stored. Thread-safe.
class PlantHistory {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  PlantHistory(HistorySettings settings, std::unique_ptr<HistoryStore> store);
  ~PlantHistory();

  PlantHistory(const PlantHistory&) = delete;
  PlantHistory& operator=(const PlantHistory&) = delete;

  // The history of `settings.file`, or one in memory without a file. A file
  // that cannot be used is said in `problem`, and the history is then kept
  // in memory, so that the plant is still served.
  static std::unique_ptr<PlantHistory> open(const HistorySettings& settings, std::string& problem);

  // What the store kept: the power of the last span and each
  // microinverter's latest day. Called once, before the first snapshot.
  void load(Clock::time_point now, WallClock::time_point wallNow);

  // One snapshot; only a new refresh adds to the history. `now` stands for
  // its refresh's start when the snapshot does not tell it.
  void record(const PlantSnapshot& snapshot, Clock::time_point now);

  // Writes what is pending once the interval since the last write has
  // passed (nothing when nothing is pending); true when it wrote. A failed
  // write keeps what it held for the next one; `error` then says why.
  bool writeIfDue(Clock::time_point now, std::string& error);
  // Writes what is pending now, as at the end.
  bool writeNow(std::string& error);

  // Follows `state` and writes on a thread of its own until stop(), which
  // writes once more; failed writes are logged.
  void start(PlantState& state, const ServiceLog& log);
  void stop();

  // The power of the last span, by the monotonic clock.
  std::vector<HistoryRing::Sample> recent() const;
  std::chrono::seconds span() const { return settings.span; }
  // Power samples with their wall time in [from, to], in the order taken:
  // what the file keeps, or without one the last span.
  std::vector<PowerRecord> power(WallClock::time_point from, WallClock::time_point to) const;
  // Daily energy with `from` <= day <= `to`, oldest first.
  std::vector<PlantDay> plantDays(const std::string& from, const std::string& to) const;
  std::vector<DayEnergy> days(const std::string& from, const std::string& to) const;

  bool persistent() const { return !settings.file.empty(); }
  std::size_t transactions() const { return store->transactions(); }

  // The local calendar day of a wall time ("2027-01-02").
  static std::string localDay(WallClock::time_point wall);

 private:
  bool write(Clock::time_point now, std::string& error);
  void writerLoop(const ServiceLog& log);

  HistorySettings settings;
  std::unique_ptr<HistoryStore> store;
  HistoryRing ring;

  mutable std::mutex mutex;
  DailyEnergy daily;
  std::vector<PowerRecord> pendingPower;
  // Taken for the write in progress, shown until it is stored.
  HistoryBatch inFlight;
  std::optional<WallClock::time_point> lastRefresh;
  Clock::time_point lastWrite;
  // One write at a time.
  std::mutex writeMutex;

  PlantState* followed = nullptr;
  int subscription = 0;
  std::thread writer;
  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;
};

#endif

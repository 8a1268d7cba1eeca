#ifndef HOYMILES_HISTORY_HISTORY_STORE_H
#define HOYMILES_HISTORY_HISTORY_STORE_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "history/dailyEnergy.h"

// One sample of the plant's power as kept: its wall time (for showing and
// for ranges) and the power, absent when not every microinverter answered.
struct PowerRecord {
  std::chrono::system_clock::time_point wall;
  std::optional<double> power;  // W
};

// What is written at once, in one transaction.
struct HistoryBatch {
  std::vector<PowerRecord> power;
  std::vector<DayEnergy> days;
  std::vector<PlantDay> plantDays;
};

// Where the history is kept. Power samples come back in the order they were
// written, which is the monotonic clock's, whatever the wall clock did.
// Thread-safe.
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  // Writes the batch in one transaction; false with `error` set when it
  // could not be written (nothing of it then is). Power samples farther
  // than `powerRetention` from the newest one, either way, are dropped.
  virtual bool save(const HistoryBatch& batch, std::string& error) = 0;

  // Power samples whose wall time lies in [from, to].
  virtual std::vector<PowerRecord> power(std::chrono::system_clock::time_point from,
                                         std::chrono::system_clock::time_point to) const = 0;
  // Daily rows with `from` <= day <= `to` ("2027-01-02"), oldest first.
  virtual std::vector<DayEnergy> days(const std::string& from, const std::string& to) const = 0;
  virtual std::vector<PlantDay> plantDays(const std::string& from, const std::string& to) const = 0;
  // The latest daily row of each microinverter.
  virtual std::vector<DayEnergy> latestDays() const = 0;

  // Transactions written since it was opened.
  virtual std::size_t transactions() const = 0;
};

// Kept in memory only, for a service without a state folder (and tests).
std::unique_ptr<HistoryStore> memoryHistoryStore(std::chrono::hours powerRetention);

// Kept in an SQLite file, created when missing. Absent with `error` set when
// the file cannot be opened or is not a history of this kind.
std::unique_ptr<HistoryStore> sqliteHistoryStore(const std::string& path,
                                                 std::chrono::hours powerRetention,
                                                 std::string& error);

#endif

/*
 * Stores power samples, daily rows per microinverter and plant days behind one interface, either
 * in memory or in an SQLite file. A batch goes in through save(), which also drops samples too far
 * in time from the last one written, and the range queries include both ends. Both stores replace
 * a day's row when it is saved again, return samples in the order written and let one call in at a
 * time with a mutex. sqliteHistoryStore() opens and checks the file, then hands the connection to
 * the store, which closes it.
 */
#include "history/historyStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>

namespace {

using WallClock = std::chrono::system_clock;

// Whole milliseconds since the clock's epoch, the unit of at_ms. Finer parts are cut off, so a
// time read back through wallOf() can differ from the one saved by less than a millisecond.
long long millisecondsOf(WallClock::time_point wall) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

WallClock::time_point wallOf(long long milliseconds) {
  return WallClock::time_point(std::chrono::milliseconds(milliseconds));
}

// Samples farther than the retention from the newest one written go, either
// way: after the wall clock was set back, those written before it would
// otherwise be kept until it catches up, a year later perhaps.
template <typename Records>
void dropOld(Records& records, std::chrono::hours retention) {
  if (records.empty()) {
    return;
  }
  // The last one written, not the one with the greatest time. With a retention of 24 hours and the
  // clock set back by 48, a sample from just before the change lies 48 hours ahead of the newest
  // and goes.
  const auto newest = records.back().wall;
  records.erase(std::remove_if(records.begin(), records.end(),
                               [&](const PowerRecord& r) {
                                 return r.wall < newest - retention || r.wall > newest + retention;
                               }),
                records.end());
}

// Holds the history only as long as the object lives. Its save() returns true and leaves the error
// text alone.
class MemoryStore : public HistoryStore {
 public:
  explicit MemoryStore(std::chrono::hours retention) : retention(retention) {}

  bool save(const HistoryBatch& batch, std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    samples.insert(samples.end(), batch.power.begin(), batch.power.end());
    dropOld(samples, retention);
    for (const auto& row : batch.days) {
      // Day and serial are the key, so a row saved again replaces the earlier one, as INSERT OR
      // REPLACE does in the file.
      rows[{row.day, row.serialNumber}] = row;
    }
    for (const auto& day : batch.plantDays) {
      plant[day.day] = day;
    }
    ++written;
    return true;
  }

  std::vector<PowerRecord> power(WallClock::time_point from,
                                 WallClock::time_point to) const override {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<PowerRecord> found;
    for (const auto& sample : samples) {
      if (sample.wall >= from && sample.wall <= to) {
        found.push_back(sample);
      }
    }
    return found;
  }

  std::vector<DayEnergy> days(const std::string& from, const std::string& to) const override {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<DayEnergy> found;
    // The map runs by day, then serial, the same order that the SQLite query asks for.
    for (const auto& [key, row] : rows) {
      if (key.first >= from && key.first <= to) {
        found.push_back(row);
      }
    }
    return found;
  }

  std::vector<PlantDay> plantDays(const std::string& from, const std::string& to) const override {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<PlantDay> found;
    for (const auto& [day, entry] : plant) {
      if (day >= from && day <= to) {
        found.push_back(entry);
      }
    }
    return found;
  }

  std::vector<DayEnergy> latestDays() const override {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<long long, DayEnergy> latest;
    for (const auto& [key, row] : rows) {
      // A serial met for the first time gets a row with an empty day, which the test below takes
      // as free. The map returns the rows by ascending serial.
      auto& kept = latest[row.serialNumber];
      if (kept.day.empty() || kept.day < row.day) {
        kept = row;
      }
    }
    std::vector<DayEnergy> found;
    for (const auto& entry : latest) {
      found.push_back(entry.second);
    }
    return found;
  }

  std::size_t transactions() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
  }

 private:
  std::chrono::hours retention;
  mutable std::mutex mutex;
  // In the order saved, which dropOld() needs to find the last one written.
  std::vector<PowerRecord> samples;
  std::map<std::pair<std::string, long long>, DayEnergy> rows;
  std::map<std::string, PlantDay> plant;
  std::size_t written = 0;
};

// The file's layout; a file written by a later version of it is left alone.
constexpr int formatVersion = 1;
// Run at each open, so its statements must leave existing tables and rows alone. The integer id
// grows with each insert and so records the order of writing, whatever the clock said. The version
// set at the end must equal formatVersion.
const char* const schema = R"(
CREATE TABLE IF NOT EXISTS power_samples (
  id INTEGER PRIMARY KEY,
  at_ms INTEGER NOT NULL,
  power_w REAL
);
CREATE INDEX IF NOT EXISTS power_samples_at ON power_samples (at_ms);
CREATE TABLE IF NOT EXISTS daily_energy (
  day TEXT NOT NULL,
  serial INTEGER NOT NULL,
  first_total_wh REAL NOT NULL,
  last_total_wh REAL NOT NULL,
  base_total_wh REAL NOT NULL,
  complete INTEGER NOT NULL,
  PRIMARY KEY (day, serial)
);
CREATE TABLE IF NOT EXISTS plant_daily_energy (
  day TEXT PRIMARY KEY,
  energy_wh REAL NOT NULL,
  complete INTEGER NOT NULL
);
PRAGMA user_version = 1;
)";

// A prepared statement, finalized when it goes.
class Statement {
 public:
  // If the SQL cannot be prepared, the pointer stays null and ok() tells so; finalizing a null
  // statement does nothing.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement, nullptr); }
  ~Statement() { sqlite3_finalize(statement); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement != nullptr; }
  // Parameters count from 1, while the columns read further down count from 0.
  Statement& bind(int index, long long value) {
    sqlite3_bind_int64(statement, index, value);
    return *this;
  }
  Statement& bind(int index, double value) {
    sqlite3_bind_double(statement, index, value);
    return *this;
  }
  Statement& bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the call.
    sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bindNull(int index) {
    sqlite3_bind_null(statement, index);
    return *this;
  }
  // One step; true while it gives a row.
  bool row() { return sqlite3_step(statement) == SQLITE_ROW; }
  // Runs it to the end, ready to run again; false when it failed.
  bool run() {
    const int status = sqlite3_step(statement);
    // A statement must be reset before new values can be bound for the next row. Clearing the
    // bindings makes a parameter that is not bound again NULL, rather than the previous row's
    // value.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return status == SQLITE_DONE || status == SQLITE_ROW;
  }
  long long integer(int column) const { return sqlite3_column_int64(statement, column); }
  double real(int column) const { return sqlite3_column_double(statement, column); }
  bool isNull(int column) const { return sqlite3_column_type(statement, column) == SQLITE_NULL; }
  std::string text(int column) const {
    // A NULL column gives a null pointer, from which a std::string must not be built.
    const auto* value = sqlite3_column_text(statement, column);
    return value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
  }

 private:
  sqlite3_stmt* statement = nullptr;
};

// Owns the connection it is given. The mutex also keeps a query out of another thread's unfinished
// save(): on the same connection it would see rows not yet committed.
class SqliteStore : public HistoryStore {
 public:
  SqliteStore(sqlite3* db, std::chrono::hours retention) : db(db), retention(retention) {}
  ~SqliteStore() override { sqlite3_close_v2(db); }

  bool save(const HistoryBatch& batch, std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex);
    // IMMEDIATE takes the write lock at once, so a file that another program is writing to fails
    // here, after the busy time-out, before a row is inserted.
    if (!execute("BEGIN IMMEDIATE")) {
      error = sqlite3_errmsg(db);
      return false;
    }
    // Once false it stays false: the remaining loops stop and the whole batch is rolled back. The
    // block below finalizes its statements before the transaction ends.
    bool ok = true;
    {
      Statement sample(db, "INSERT INTO power_samples (at_ms, power_w) VALUES (?, ?)");
      ok = ok && sample.ok();
      for (const auto& record : batch.power) {
        if (!ok) {
          break;
        }
        sample.bind(1, millisecondsOf(record.wall));
        if (record.power) {
          sample.bind(2, *record.power);
        } else {
          // A sample without a power value is stored as NULL, so power() gives it back as absent
          // and not as 0.
          sample.bindNull(2);
        }
        ok = sample.run();
      }
      Statement day(db,
                    "INSERT OR REPLACE INTO daily_energy (day, serial, first_total_wh, "
                    "last_total_wh, base_total_wh, complete) VALUES (?, ?, ?, ?, ?, ?)");
      ok = ok && day.ok();
      for (const auto& row : batch.days) {
        if (!ok) {
          break;
        }
        ok = day.bind(1, row.day)
                 .bind(2, row.serialNumber)
                 .bind(3, row.firstTotal)
                 .bind(4, row.lastTotal)
                 .bind(5, row.baseTotal)
                 .bind(6, static_cast<long long>(row.complete))
                 .run();
      }
      Statement plant(db,
                      "INSERT OR REPLACE INTO plant_daily_energy (day, energy_wh, complete) "
                      "VALUES (?, ?, ?)");
      ok = ok && plant.ok();
      for (const auto& entry : batch.plantDays) {
        if (!ok) {
          break;
        }
        ok = plant.bind(1, entry.day)
                 .bind(2, entry.energy)
                 .bind(3, static_cast<long long>(entry.complete))
                 .run();
      }
      // Farther than the retention from the newest sample written, either
      // way (as dropOld above).
      Statement drop(db,
                     "DELETE FROM power_samples WHERE abs(at_ms - (SELECT at_ms FROM "
                     "power_samples ORDER BY id DESC LIMIT 1)) > ?");
      // The retention in the unit of at_ms: 24 hours are 86400000. The last sample written is at
      // distance 0 and stays; in an empty table the subquery gives NULL and nothing is deleted.
      ok = ok && drop.ok() &&
           drop.bind(1,
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(retention).count()))
               .run();
    }
    if (!ok || !execute("COMMIT")) {
      error = sqlite3_errmsg(db);
      // Takes back the rows of this batch and ends the transaction, which, left open, would make
      // the next BEGIN fail.
      execute("ROLLBACK");
      return false;
    }
    ++written;
    return true;
  }

  std::vector<PowerRecord> power(WallClock::time_point from,
                                 WallClock::time_point to) const override {
    std::lock_guard<std::mutex> lock(mutex);
    // Ordered by id rather than time, the samples come as they were written even where the clock
    // was set back, as in the memory store.
    Statement query(db,
                    "SELECT at_ms, power_w FROM power_samples WHERE at_ms BETWEEN ? AND ? "
                    "ORDER BY id");
    std::vector<PowerRecord> found;
    if (!query.ok()) {
      return found;
    }
    query.bind(1, millisecondsOf(from)).bind(2, millisecondsOf(to));
    while (query.row()) {
      found.push_back({wallOf(query.integer(0)),
                       query.isNull(1) ? std::nullopt : std::optional<double>(query.real(1))});
    }
    return found;
  }

  std::vector<DayEnergy> days(const std::string& from, const std::string& to) const override {
    std::lock_guard<std::mutex> lock(mutex);
    // dayRows() reads the columns by position, so this list and the one in latestDays() must keep
    // its order.
    Statement query(db,
                    "SELECT day, serial, first_total_wh, last_total_wh, base_total_wh, complete "
                    "FROM daily_energy WHERE day BETWEEN ? AND ? ORDER BY day, serial");
    query.bind(1, from).bind(2, to);
    return dayRows(query);
  }

  std::vector<PlantDay> plantDays(const std::string& from, const std::string& to) const override {
    std::lock_guard<std::mutex> lock(mutex);
    Statement query(db,
                    "SELECT day, energy_wh, complete FROM plant_daily_energy WHERE day BETWEEN ? "
                    "AND ? ORDER BY day");
    std::vector<PlantDay> found;
    if (!query.ok()) {
      return found;
    }
    query.bind(1, from).bind(2, to);
    while (query.row()) {
      found.push_back({query.text(0), query.real(1), query.integer(2) != 0});
    }
    return found;
  }

  std::vector<DayEnergy> latestDays() const override {
    std::lock_guard<std::mutex> lock(mutex);
    // Each serial gets the row of its own last day: with rows for 1 and 3 May from one and for 2
    // May from another, the result is 3 May and 2 May.
    Statement query(db,
                    "SELECT day, serial, first_total_wh, last_total_wh, base_total_wh, complete "
                    "FROM daily_energy AS row WHERE day = (SELECT MAX(day) FROM daily_energy "
                    "WHERE serial = row.serial) ORDER BY serial");
    return dayRows(query);
  }

  std::size_t transactions() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
  }

 private:
  bool execute(const char* sql) const {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  static std::vector<DayEnergy> dayRows(Statement& query) {
    std::vector<DayEnergy> found;
    if (!query.ok()) {
      return found;
    }
    while (query.row()) {
      DayEnergy row;
      row.day = query.text(0);
      row.serialNumber = query.integer(1);
      row.firstTotal = query.real(2);
      row.lastTotal = query.real(3);
      row.baseTotal = query.real(4);
      row.complete = query.integer(5) != 0;
      found.push_back(row);
    }
    return found;
  }

  sqlite3* db;
  std::chrono::hours retention;
  mutable std::mutex mutex;
  std::size_t written = 0;
};

}  // namespace

std::unique_ptr<HistoryStore> memoryHistoryStore(std::chrono::hours powerRetention) {
  return std::make_unique<MemoryStore>(powerRetention);
}

std::unique_ptr<HistoryStore> sqliteHistoryStore(const std::string& path,
                                                 std::chrono::hours powerRetention,
                                                 std::string& error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // A failed open can still give a handle, which has to be closed; it is null only when there
    // was no memory for it. The message belongs to the connection, so it is copied before the
    // close.
    error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return nullptr;
  }
  const auto fail = [&](const std::string& why) -> std::unique_ptr<HistoryStore> {
    error = why;
    // This can run while the version query below still exists; sqlite3_close_v2() then puts off
    // the closing until that statement is finalized.
    sqlite3_close_v2(db);
    return nullptr;
  };
  // A lock held by another connection is waited for up to 5 seconds before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  int version = 0;
  {
    // Opening does not read the file yet, so one that is no database shows up here; a new file
    // gives version 0. The block finalizes the query before the journal mode is changed, which
    // cannot be done while a statement is still reading.
    Statement query(db, "PRAGMA user_version");
    if (!query.ok() || !query.row()) {
      return fail(std::string(sqlite3_errmsg(db)) + " (is it a history file of dtud's?)");
    }
    version = static_cast<int>(query.integer(0));
  }
  // Has to come before the schema, which would stamp the file with version 1.
  if (version > formatVersion) {
    return fail("it was written by a later version of dtud (format " + std::to_string(version) +
                "); install that version again, or move the file away to start a new history");
  }
  // The write-ahead log commits with fewer writes to the card, each minute.
  if (sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr,
                   nullptr) != SQLITE_OK ||
      sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqlite3_errmsg(db));
  }
  // From here on the store owns the connection, and fail() must no longer be used.
  return std::make_unique<SqliteStore>(db, powerRetention);
}

/*
 * Turns plant snapshots into a power curve and daily energy rows, and saves them in batches from a
 * background thread. A new refresh goes to the ring for the chart and, under mutex, to the daily
 * rows and, with a file, the pending power. A write moves what is pending into inFlight, saves it
 * without holding mutex, then clears it or puts it back. Readers lay inFlight and the pending data
 * over what the store returns. Where both locks are needed, writeMutex is taken before mutex.
 */
#include "history/plantHistory.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace {

// Power samples kept for a store that cannot be written, before the oldest
// go: a week of refreshes every 10 s.
constexpr std::size_t maxPendingPower = 60480;

}  // namespace

// The parameter hides the member of the same name and has been moved from, so the ring's span is
// read through this->. lastWrite starts at construction, so the first timed write comes at least
// one interval later.
PlantHistory::PlantHistory(HistorySettings settings, std::unique_ptr<HistoryStore> store)
    : settings(std::move(settings)),
      store(std::move(store)),
      ring(this->settings.span),
      lastWrite(Clock::now()) {}

// A std::thread destroyed while still joinable ends the program, so the writer is joined here.
PlantHistory::~PlantHistory() { stop(); }

std::unique_ptr<PlantHistory> PlantHistory::open(const HistorySettings& settings,
                                                 std::string& problem) {
  if (settings.file.empty()) {
    return std::make_unique<PlantHistory>(settings, memoryHistoryStore(settings.powerRetention));
  }
  std::string why;
  auto store = sqliteHistoryStore(settings.file, settings.powerRetention, why);
  if (store) {
    return std::make_unique<PlantHistory>(settings, std::move(store));
  }
  problem = "cannot keep the history in " + settings.file + ": " + why +
            "; keeping it in memory only, until dtud restarts";
  HistorySettings inMemory = settings;
  // With the name empty, persistent() is false: record() then queues no power and power() answers
  // from the ring.
  inMemory.file.clear();
  return std::make_unique<PlantHistory>(inMemory, memoryHistoryStore(settings.powerRetention));
}

// Uses the process's time zone: 23:30 UTC on 1 January is "2027-01-02" at UTC+1. The zero-padded
// year-month-day form makes text order the same as date order, which the range checks below rely
// on.
std::string PlantHistory::localDay(WallClock::time_point wall) {
  const std::time_t seconds = WallClock::to_time_t(wall);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

void PlantHistory::load(Clock::time_point now, WallClock::time_point wallNow) {
  // Kept samples have only their wall time: their age is taken from it once,
  // and from then on the monotonic clock ages them with the new ones.
  Clock::time_point previous = Clock::time_point::min();
  for (const auto& record : store->power(wallNow - settings.span, wallNow)) {
    auto at = now - std::chrono::duration_cast<Clock::duration>(wallNow - record.wall);
    // The ring ignores a sample older than its newest, and wall times can run backwards in the
    // store. Loaded at 12:00, records of 11:58 and then 11:50 get ages of 2 and 10 minutes; the
    // second is raised to the first's time and so is kept. A wall time after wallNow could not
    // exceed now either.
    at = std::clamp(at, previous, now);
    ring.add({at, record.wall, record.power});
    previous = at;
  }
  std::lock_guard<std::mutex> lock(mutex);
  daily.restore(store->latestDays());
}

void PlantHistory::record(const PlantSnapshot& snapshot, Clock::time_point now) {
  if (!snapshot.refreshedAt) {
    return;
  }
  // In milliseconds, as the file keeps it, so that a sample reads the same
  // before and after a restart.
  const WallClock::time_point wall =
      std::chrono::floor<std::chrono::milliseconds>(*snapshot.refreshedAt);
  std::optional<double> power;
  if (snapshot.plant.power) {
    power = snapshot.plant.power->value;
  }
  std::vector<DailyEnergy::Reading> readings;
  std::vector<long long> serials;
  for (const auto& microinverter : snapshot.microinverters) {
    // Every serial number is listed, read or not, so that a microinverter without a reading still
    // counts against the plant's day being complete.
    serials.push_back(microinverter.serialNumber);
    if (microinverter.available && microinverter.totalProduction) {
      readings.push_back(
          {microinverter.serialNumber, static_cast<double>(*microinverter.totalProduction)});
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A snapshot made between refreshes (after a command) brings no reading.
    if (lastRefresh && *lastRefresh == wall) {
      return;
    }
    lastRefresh = wall;
    // Without a file the ring is all the power there is to keep.
    if (persistent()) {
      pendingPower.push_back({wall, power});
      if (pendingPower.size() > maxPendingPower) {
        pendingPower.erase(pendingPower.begin());
      }
    }
    // A refresh that read no lifetime total still leaves its power sample, but does not touch the
    // daily rows.
    if (!readings.empty()) {
      daily.record(localDay(wall), readings, serials);
    }
  }
  // Aged from the refresh's start, as its wall time says, not from when
  // the snapshot came (after a discovery, seconds later).
  ring.add({snapshot.refreshStarted.value_or(now), wall, power});
}

bool PlantHistory::writeIfDue(Clock::time_point now, std::string& error) {
  std::lock_guard<std::mutex> one(writeMutex);
  if (now - lastWrite < settings.writeInterval) {
    return false;
  }
  return write(now, error);
}

bool PlantHistory::writeNow(std::string& error) {
  std::lock_guard<std::mutex> one(writeMutex);
  return write(Clock::now(), error);
}

// The caller holds writeMutex, which guards lastWrite and keeps a second write from replacing
// inFlight during the save. False with `error` untouched means nothing was pending.
bool PlantHistory::write(Clock::time_point now, std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    inFlight.power = std::move(pendingPower);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    pendingPower.clear();
    inFlight.days = daily.takeChangedRows();
    inFlight.plantDays = daily.takeChangedPlantDays();
    if (inFlight.power.empty() && inFlight.days.empty() && inFlight.plantDays.empty()) {
      return false;
    }
  }
  // Set before the outcome is known, so a failed write also waits a whole interval before the next
  // timed try. With nothing pending it is not moved, and the next data can be written at the next
  // check.
  lastWrite = now;
  // Saved without mutex, so that record() and the readers do not wait for the file.
  const bool saved = store->save(inFlight, error);
  std::lock_guard<std::mutex> lock(mutex);
  if (!saved) {
    // Kept for the next write, before what came since; of the rows, those
    // changed since are newer and win.
    inFlight.power.insert(inFlight.power.end(), pendingPower.begin(), pendingPower.end());
    pendingPower = std::move(inFlight.power);
    // The join can pass the limit by many samples: 60480 held back plus 3 new ones drops the
    // oldest 3.
    if (pendingPower.size() > maxPendingPower) {
      pendingPower.erase(pendingPower.begin(),
                         pendingPower.begin() +
                             static_cast<std::ptrdiff_t>(pendingPower.size() - maxPendingPower));
    }
    daily.markUnsaved(inFlight.days, inFlight.plantDays);
  }
  inFlight = {};
  return saved;
}

// `state` must live until stop() and `log` until the writer has ended, since both are kept by
// reference.
void PlantHistory::start(PlantState& state, const ServiceLog& log) {
  followed = &state;
  subscription =
      state.subscribe([this](const SnapshotPointer& snapshot) { record(*snapshot, Clock::now()); });
  writer = std::thread([this, &log] { writerLoop(log); });
}

void PlantHistory::writerLoop(const ServiceLog& log) {
  bool failing = false;
  // Logs only the change between working and failing, so a long outage gives one warning and not
  // one per interval.
  const auto report = [&](bool wrote, const std::string& error) {
    if (!error.empty() && !failing) {
      log.warning("cannot write the history to " + settings.file + ": " + error +
                  "; keeping it in memory and trying again");
    } else if (wrote && failing) {
      log.info("the history is written to " + settings.file + " again");
    }
    failing = !error.empty();
  };
  std::unique_lock<std::mutex> lock(stopMutex);
  while (!stopping) {
    stopSignal.wait_for(lock, settings.writeInterval, [this] { return stopping; });
    if (stopping) {
      break;
    }
    // Released during the write, so that stop() can set its flag without waiting for the file.
    lock.unlock();
    std::string error;
    const bool wrote = writeIfDue(Clock::now(), error);
    report(wrote, error);
    lock.lock();
  }
  lock.unlock();
  std::string error;
  // The last write ignores the interval. report() takes `error` by reference, so it sees the text
  // writeNow() set.
  report(writeNow(error), error);
}

// Unsubscribes before the writer's last write, so that this write comes after the snapshots have
// been cut off. A second call finds nothing to undo. Without start() there is no writer, and
// nothing pending is written here.
void PlantHistory::stop() {
  if (followed != nullptr) {
    followed->unsubscribe(subscription);
    followed = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    stopping = true;
  }
  stopSignal.notify_all();
  if (writer.joinable()) {
    writer.join();
  }
}

std::vector<HistoryRing::Sample> PlantHistory::recent() const { return ring.samples(); }

std::vector<PowerRecord> PlantHistory::power(WallClock::time_point from,
                                             WallClock::time_point to) const {
  if (!persistent()) {
    std::vector<PowerRecord> found;
    for (const auto& sample : ring.samples()) {
      if (sample.wall >= from && sample.wall <= to) {
        found.push_back({sample.wall, sample.power});
      }
    }
    return found;
  }
  auto found = store->power(from, to);
  std::lock_guard<std::mutex> lock(mutex);
  // Oldest first: the batch being written was taken before anything now pending.
  for (const auto* records : {&inFlight.power, &pendingPower}) {
    for (const auto& record : *records) {
      if (record.wall >= from && record.wall <= to) {
        found.push_back(record);
      }
    }
  }
  return found;
}

std::vector<PlantDay> PlantHistory::plantDays(const std::string& from,
                                              const std::string& to) const {
  std::map<std::string, PlantDay> byDay;
  for (const auto& day : store->plantDays(from, to)) {
    byDay[day.day] = day;
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto* days : {&inFlight.plantDays}) {
    for (const auto& day : *days) {
      if (day.day >= from && day.day <= to) {
        byDay[day.day] = day;
      }
    }
  }
  // Applied last, so the newest row of a day wins: 5000 Wh stored, 5200 in flight and 5300 changed
  // since gives 5300.
  for (const auto& day : daily.changedPlantDays()) {
    if (day.day >= from && day.day <= to) {
      byDay[day.day] = day;
    }
  }
  std::vector<PlantDay> found;
  for (const auto& entry : byDay) {
    found.push_back(entry.second);
  }
  return found;
}

std::vector<DayEnergy> PlantHistory::days(const std::string& from, const std::string& to) const {
  // Keyed by day and then serial number, which both replaces older copies of a row and gives the
  // oldest-first order.
  std::map<std::pair<std::string, long long>, DayEnergy> byKey;
  for (const auto& row : store->days(from, to)) {
    byKey[{row.day, row.serialNumber}] = row;
  }
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<DayEnergy> newer = inFlight.days;
  const auto changed = daily.changedRows();
  newer.insert(newer.end(), changed.begin(), changed.end());
  for (const auto& row : newer) {
    if (row.day >= from && row.day <= to) {
      byKey[{row.day, row.serialNumber}] = row;
    }
  }
  std::vector<DayEnergy> found;
  for (const auto& entry : byKey) {
    found.push_back(entry.second);
  }
  return found;
}

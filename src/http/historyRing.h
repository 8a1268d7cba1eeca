#ifndef HOYMILES_HTTP_HISTORY_RING_H
#define HOYMILES_HTTP_HISTORY_RING_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The plant's power over the last day, one sample per refresh, kept in
// memory for the page's chart. Bounded twice: samples older than the span
// before the newest one are dropped, and so is the oldest sample once the
// ring holds its capacity, whatever the refresh interval. Thread-safe.
class HistoryRing {
 public:
  using Clock = std::chrono::system_clock;

  struct Sample {
    Clock::time_point at;
    // W; absent when not every microinverter answered in that refresh.
    std::optional<double> power;
  };

  // A day of refreshes every 10 s is 8640 samples; the default capacity
  // leaves room for a refresh every second.
  explicit HistoryRing(std::chrono::seconds span = std::chrono::hours(24),
                       std::size_t capacity = 86400);

  // Samples must come in time order; one older than the newest is ignored.
  void add(Sample sample);

  std::vector<Sample> samples() const;
  std::size_t size() const;

  // {"span": 86400, "samples": [[1766390400.0, 812.5], [1766390410.0, null], ...]}:
  // seconds since the epoch and watts, oldest first.
  std::string json() const;

 private:
  std::chrono::seconds span;
  std::size_t capacity;
  mutable std::mutex mutex;
  std::deque<Sample> ring;
};

#endif

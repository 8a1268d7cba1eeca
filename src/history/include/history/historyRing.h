#ifndef HOYMILES_HISTORY_HISTORY_RING_H
#define HOYMILES_HISTORY_HISTORY_RING_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

// The plant's power over the last day, one sample per refresh, kept in
// memory for the page's chart. Samples are ordered and aged by the
// monotonic clock, so that a wall clock set back (or forward) neither stops
// the history nor cuts it short; the wall time of each is only for showing.
// Bounded twice: samples older than the span before the newest one are
// dropped, and so is the oldest sample once the ring holds its capacity,
// whatever the refresh interval. Thread-safe.
class HistoryRing {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  struct Sample {
    Clock::time_point at;        // orders and ages the samples
    WallClock::time_point wall;  // shown
    // W; absent when not every microinverter answered in that refresh.
    std::optional<double> power;
  };

  // A day of refreshes every 10 s is 8640 samples; the default capacity
  // leaves room for a refresh every second.
  explicit HistoryRing(std::chrono::seconds span = std::chrono::hours(24),
                       std::size_t capacity = 86400);

  // Samples must come in the order of the monotonic clock; one from before
  // the newest is ignored.
  void add(Sample sample);

  // Oldest first.
  std::vector<Sample> samples() const;
  std::size_t size() const;
  std::chrono::seconds span() const { return spanLength; }

 private:
  std::chrono::seconds spanLength;
  std::size_t capacity;
  mutable std::mutex mutex;
  std::deque<Sample> ring;
};

#endif

/*
 * Keeps power samples in time order under a mutex and renders them as compact JSON. Each addition
 * also trims the old end, so no separate clean-up is needed.
 */
#include "historyRing.h"

#include <cstdio>

// A capacity of at least 1 lets the newest sample survive the trimming in add(), so front() there
// never meets an empty ring.
HistoryRing::HistoryRing(std::chrono::seconds span, std::size_t capacity)
    : span(span), capacity(capacity == 0 ? 1 : capacity) {}

void HistoryRing::add(Sample sample) {
  std::lock_guard<std::mutex> lock(mutex);
  // The wall clock can be set back; the chart then keeps its order.
  if (!ring.empty() && sample.at < ring.back().at) {
    return;
  }
  ring.push_back(sample);
  while (ring.size() > capacity || ring.front().at < sample.at - span) {
    ring.pop_front();
  }
}

std::vector<HistoryRing::Sample> HistoryRing::samples() const {
  std::lock_guard<std::mutex> lock(mutex);
  return {ring.begin(), ring.end()};
}

std::size_t HistoryRing::size() const {
  std::lock_guard<std::mutex> lock(mutex);
  return ring.size();
}

std::string HistoryRing::json() const {
  // samples() takes the lock itself, so it must not be held here; formatting the copy then leaves
  // add() unblocked.
  const auto copy = samples();
  std::string out = "{\"span\":" + std::to_string(span.count()) + ",\"samples\":[";
  out.reserve(out.size() + copy.size() * 28);
  char buffer[64];
  bool first = true;
  for (const auto& sample : copy) {
    const double seconds = std::chrono::duration<double>(sample.at.time_since_epoch()).count();
    if (sample.power) {
      std::snprintf(buffer, sizeof buffer, "%s[%.3f,%.1f]", first ? "" : ",", seconds,
                    *sample.power);
    } else {
      std::snprintf(buffer, sizeof buffer, "%s[%.3f,null]", first ? "" : ",", seconds);
    }
    out += buffer;
    first = false;
  }
  out += "]}";
  return out;
}

/*
 * Keeps recent samples in time order under a mutex, refusing one older than the last and dropping
 * from the front what exceeds the capacity or the span.
 */
#include "history/historyRing.h"

HistoryRing::HistoryRing(std::chrono::seconds span, std::size_t capacity)
    : spanLength(span), capacity(capacity == 0 ? 1 : capacity) {}

void HistoryRing::add(Sample sample) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!ring.empty() && sample.at < ring.back().at) {
    return;
  }
  ring.push_back(sample);
  // With a capacity of at least 1 and a span that is not negative, the sample just added stays, so
  // front() has an element.
  while (ring.size() > capacity || ring.front().at < sample.at - spanLength) {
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

/*
 * Holds the latest snapshot and hands each new one to waiting threads and to subscribers. One
 * mutex guards the fields for short moments, the other is held through a whole delivery; where
 * both are needed, deliveryMutex is taken first.
 */
#include "service/plantState.h"

#include <utility>
#include <vector>

PlantState::PlantState() : current(std::make_shared<const PlantSnapshot>()) {}

SnapshotPointer PlantState::latest() const {
  std::lock_guard<std::mutex> lock(mutex);
  return current;
}

void PlantState::publish(SnapshotPointer snapshot) {
  std::lock_guard<std::mutex> delivery(deliveryMutex);
  // Copied so that the callbacks run without the field mutex: a subscriber may call latest(), but
  // not publish() or unsubscribe(), which take deliveryMutex again.
  std::vector<Subscriber> toCall;
  {
    std::lock_guard<std::mutex> lock(mutex);
    current = snapshot;
    for (const auto& entry : subscribers) {
      toCall.push_back(entry.second);
    }
  }
  published.notify_all();
  for (const auto& subscriber : toCall) {
    subscriber(snapshot);
  }
}

int PlantState::subscribe(Subscriber subscriber) {
  std::lock_guard<std::mutex> lock(mutex);
  const int id = nextId++;
  subscribers.emplace(id, std::move(subscriber));
  return id;
}

void PlantState::unsubscribe(int id) {
  // Waits for a delivery in progress, so a subscriber is never called after
  // it was removed.
  std::lock_guard<std::mutex> delivery(deliveryMutex);
  std::lock_guard<std::mutex> lock(mutex);
  subscribers.erase(id);
}

SnapshotPointer PlantState::waitNewer(std::uint64_t sequence,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex);
  // After a timeout the snapshot returned is not newer, so the caller has to compare its sequence.
  published.wait_for(lock, timeout, [&] { return current->sequence > sequence; });
  return current;
}

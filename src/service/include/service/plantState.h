#ifndef HOYMILES_SERVICE_PLANT_STATE_H
#define HOYMILES_SERVICE_PLANT_STATE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "service/plantSnapshot.h"

using SnapshotPointer = std::shared_ptr<const PlantSnapshot>;

// The latest snapshot of the plant, shared by the line thread that makes
// them and every output that shows them. Thread-safe.
class PlantState {
 public:
  using Subscriber = std::function<void(const SnapshotPointer&)>;

  PlantState();

  // The latest snapshot; never null (an empty, undiscovered plant at first).
  SnapshotPointer latest() const;

  // Makes `snapshot` the latest and calls every subscriber with it, on the
  // calling thread (the line thread), outside the state's lock. Subscribers
  // should be quick: the next refresh waits for them.
  void publish(SnapshotPointer snapshot);

  // Calls `subscriber` after each publish; the id removes it again.
  int subscribe(Subscriber subscriber);
  void unsubscribe(int id);

  // Waits until a snapshot with a sequence above `sequence` is the latest, or
  // until `timeout`; returns the latest either way.
  SnapshotPointer waitNewer(std::uint64_t sequence, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable published;
  SnapshotPointer current;
  std::map<int, Subscriber> subscribers;
  int nextId = 1;
  // Serialises the calls of subscribers, so that each sees snapshots in order.
  std::mutex deliveryMutex;
};

#endif

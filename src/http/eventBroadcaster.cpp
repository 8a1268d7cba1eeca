/*
 * Passes published events to any number of waiting clients through one short, shared history. A
 * publisher appends under the mutex and wakes the clients; each client remembers the last id it
 * was given and picks its next event from the history. Closing wakes them all, and they then get
 * nothing more.
 */
#include "http/eventBroadcaster.h"

#include <utility>

EventBroadcaster::EventBroadcaster(std::size_t maxClients) : maxClients(maxClients) {}

void EventBroadcaster::setMaxClients(std::size_t most) {
  std::lock_guard<std::mutex> lock(mutex);
  maxClients = most;
}

void EventBroadcaster::publish(Event event) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Ids must rise: after 7, another 7 or a 6 is dropped, which keeps the history sorted for the
    // clients' searches.
    if (!recent.empty() && event.id <= recent.back().id) {
      return;
    }
    recent.push_back(std::move(event));
    // A client that falls further behind than this history misses the events dropped from its
    // front.
    if (recent.size() > kept) {
      recent.pop_front();
    }
  }
  published.notify_all();
}

std::unique_ptr<EventBroadcaster::Client> EventBroadcaster::join() {
  std::lock_guard<std::mutex> lock(mutex);
  if (isClosed || clients >= maxClients) {
    return nullptr;
  }
  ++clients;
  // Id 0 is never published: it marks a client that has sent nothing yet.
  return std::unique_ptr<Client>(new Client(*this, 0));
}

void EventBroadcaster::close() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    isClosed = true;
  }
  published.notify_all();
}

std::size_t EventBroadcaster::clientCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return clients;
}

EventBroadcaster::Client::Client(EventBroadcaster& owner, std::uint64_t lastSent)
    : owner(owner), lastSent(lastSent) {}

EventBroadcaster::Client::~Client() {
  // The client uses its owner's mutex and counter here, so the broadcaster must outlive it.
  std::lock_guard<std::mutex> lock(owner.mutex);
  --owner.clients;
}

std::optional<EventBroadcaster::Event> EventBroadcaster::Client::next(
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(owner.mutex);
  const auto& recent = owner.recent;
  const auto waiting = [&] { return !recent.empty() && recent.back().id > lastSent; };
  owner.published.wait_for(lock, timeout, [&] { return owner.isClosed || waiting(); });
  if (owner.isClosed || !waiting()) {
    return std::nullopt;
  }
  // A new client starts with the plant as it is now, not with history.
  if (lastSent == 0) {
    lastSent = recent.back().id;
    return recent.back();
  }
  // The first higher id is the oldest unsent: after 5, a history of 4 to 7 gives 6.
  for (const auto& event : recent) {
    if (event.id > lastSent) {
      lastSent = event.id;
      return event;
    }
  }
  return std::nullopt;
}

bool EventBroadcaster::Client::closed() const {
  std::lock_guard<std::mutex> lock(owner.mutex);
  return owner.isClosed;
}

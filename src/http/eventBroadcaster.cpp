#include "eventBroadcaster.h"

#include <utility>

EventBroadcaster::EventBroadcaster(std::size_t maxClients) : maxClients(maxClients) {}

void EventBroadcaster::publish(Event event) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (event.id <= newest.id) {
      return;
    }
    newest = std::move(event);
  }
  published.notify_all();
}

std::unique_ptr<EventBroadcaster::Client> EventBroadcaster::join() {
  std::lock_guard<std::mutex> lock(mutex);
  if (isClosed || clients >= maxClients) {
    return nullptr;
  }
  ++clients;
  // Id 0 is never published, so a new client receives the newest event.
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
  std::lock_guard<std::mutex> lock(owner.mutex);
  --owner.clients;
}

std::optional<EventBroadcaster::Event> EventBroadcaster::Client::next(
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(owner.mutex);
  owner.published.wait_for(lock, timeout,
                           [&] { return owner.isClosed || owner.newest.id > lastSent; });
  if (owner.isClosed || owner.newest.id <= lastSent) {
    return std::nullopt;
  }
  lastSent = owner.newest.id;
  return owner.newest;
}

bool EventBroadcaster::Client::closed() const {
  std::lock_guard<std::mutex> lock(owner.mutex);
  return owner.isClosed;
}

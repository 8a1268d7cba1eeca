#ifndef HOYMILES_HTTP_EVENT_BROADCASTER_H
#define HOYMILES_HTTP_EVENT_BROADCASTER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Hands each event to every connected event-stream client. The publisher
// (the line thread) only stores a pointer and wakes the clients; each
// client sends from its own thread, so a slow or stalled client delays
// nobody else. The last few events are kept for all clients together, so
// a client that was held up for a moment still sends each of them; one that
// fell further behind goes on from the oldest event kept. Memory stays
// bounded whatever the clients do.
class EventBroadcaster {
 public:
  struct Event {
    // Rises with every event; a client sends each id at most once.
    std::uint64_t id = 0;
    std::shared_ptr<const std::string> data;
  };

  // One connected client; leaving its scope frees its place.
  class Client {
   public:
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The event after the last one this client took (the oldest kept, if
    // that one is gone), waiting up to `timeout` for one. Absent on time-out
    // or once the broadcaster is closed (see `closed()`).
    std::optional<Event> next(std::chrono::milliseconds timeout);
    bool closed() const;

   private:
    friend class EventBroadcaster;
    Client(EventBroadcaster& owner, std::uint64_t lastSent);
    EventBroadcaster& owner;
    std::uint64_t lastSent;
  };

  // Events kept for clients that are behind.
  static constexpr std::size_t kept = 8;

  explicit EventBroadcaster(std::size_t maxClients);

  // Makes `event` the newest; ids must rise.
  void publish(Event event);

  // A place for one more client, or null when `maxClients` are connected or
  // the broadcaster is closed. The client's first event is the newest one
  // published so far, if any.
  std::unique_ptr<Client> join();

  // Lowers or raises the bound for clients that join from now on.
  void setMaxClients(std::size_t most);

  // Ends every client's wait for good (at shutdown).
  void close();

  std::size_t clientCount() const;

 private:
  mutable std::mutex mutex;
  std::condition_variable published;
  std::size_t maxClients;
  std::size_t clients = 0;
  bool isClosed = false;
  // The last `kept` events, oldest first.
  std::deque<Event> recent;
};

#endif

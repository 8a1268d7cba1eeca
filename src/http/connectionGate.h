#ifndef HOYMILES_HTTP_CONNECTION_GATE_H
#define HOYMILES_HTTP_CONNECTION_GATE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/requestFrame.h"
#include "service/arrivalStamp.h"
#include "workerPool.h"

// The HTTP server's front door: it holds every connection between requests
// and while a request arrives, on one thread of its own, and hands a
// request to a worker only once it is whole. A worker therefore never waits
// for a client that sends slowly or not at all, and a client that opens a
// thousand connections costs a thousand descriptors at most for a moment,
// never a worker each.
//
// Bounds, whatever the clients do:
// - at most `maxConnections` connections at once: beyond it the one left
//   alone longest goes first (one already answered and closing, then an
//   idle one, then one whose request is still coming, and last one just
//   accepted); a new connection is refused (503) only when every one held
//   is being served;
// - no connection on a descriptor at or above `descriptorCeiling`: those
//   are kept for the line, the broker and the lock;
// - a connection idle for `idleTimeout` is closed, and a request that has
//   not arrived whole `requestTimeout` after its first byte is answered
//   408 and closed;
// - a head or a body longer than its bound is answered 431 or 413 at once,
//   without waiting for the rest.
class ConnectionGate {
 public:
  struct Settings {
    std::size_t maxConnections = 512;
    int descriptorCeiling = 1024 - 64;
    std::size_t workers = 108;
    std::chrono::milliseconds idleTimeout{5000};
    std::chrono::milliseconds requestTimeout{10000};
    RequestFrameLimits limits;
    // Told once when the bound on connections is reached, and again only
    // after the connections went well below it.
    std::function<void(const std::string&)> warn;
  };

  // Serves the whole request at the front of `buffered` on `fd`, on a
  // worker thread, and leaves in `buffered` what came after it. True when
  // the connection stays open for another request. `arrivedAt`: when the
  // request was whole (see ArrivalStamp).
  using Server = std::function<bool(int fd, std::string& buffered,
                                    std::chrono::steady_clock::time_point arrivedAt)>;

  ConnectionGate(Settings settings, Server server);
  ~ConnectionGate();

  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Starts the gate's thread and the workers. False with `error` set when
  // the system gives neither.
  bool start(std::string& error);
  // Takes a connection just accepted; the gate closes it in the end.
  // Called on the accepting thread.
  void admit(int fd);
  // Closes every connection and waits for the workers.
  void stop();

  std::size_t workers() const { return pool ? pool->size() : 0; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int fd = -1;
    std::string buffer;
    enum class Phase { idle, arriving, closing } phase = Phase::idle;
    // Since when it is in its phase; the oldest goes first beyond the bound.
    Clock::time_point since;
    Clock::time_point deadline;
    bool peerClosed = false;
    // Accepted, and nothing read from it yet.
    bool fresh = true;
    Clock::time_point arrivedAt;
  };

  void run();
  // The rest under `mutex`.
  // Closes the connection left alone longest while the bound is reached;
  // false when every one is with a worker.
  bool makeRoom();
  void add(Connection connection);
  void expire(Clock::time_point now);
  void onReadable(Connection& connection);
  // Frames what `connection` holds and acts on it: hands it to a worker,
  // answers it, or waits for more.
  void look(Connection& connection);
  void dispatch(Connection& connection);
  void answerAndClose(Connection& connection, int status, const char* reason,
                      const std::string& message, const char* headers = "");
  void forget(int fd);
  void giveBack(Connection connection);
  Clock::time_point nextDeadline() const;

  void close(int fd);
  void wake();

  Settings settings;
  Server server;
  std::unique_ptr<WorkerPool> pool;
  int epoll = -1;
  int wakeFd = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // The gate thread's: when what it reads arrived.
  ArrivalStamp arrival;
  // Every connection the gate has, waiting, arriving or with a worker.
  std::atomic<std::size_t> held{0};

  // The accepting thread, the gate's thread and the workers all take it.
  mutable std::mutex mutex;
  // The connections not with a worker.
  std::unordered_map<int, Connection> waiting;
  bool boundSaid = false;
};

#endif

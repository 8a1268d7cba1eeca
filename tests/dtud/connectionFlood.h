// Clients that attack dtud's HTTP side from one thread: many connections
// kept open (each one the server closes is opened again), each having sent
// an opening, some trickling a line now and then, none reading what they
// are sent beyond the status line.
#ifndef HOYMILES_TESTS_DTUD_CONNECTION_FLOOD_H
#define HOYMILES_TESTS_DTUD_CONNECTION_FLOOD_H

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class ConnectionFlood {
 public:
  struct Settings {
    int port = 0;
    std::size_t connections = 100;
    // Sent on each connection once it is open.
    std::string opening;
    // Sent on every open connection at each `every`; nothing when empty.
    std::string trickle;
    std::chrono::milliseconds every{1000};
  };

  explicit ConnectionFlood(Settings settings);
  // Closes every connection.
  ~ConnectionFlood();

  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Connections the server closed (or reset), since the start.
  std::size_t closedByServer() const { return closed.load(); }
  // Connections opened, since the start.
  std::size_t opened() const { return connected.load(); }
  // How many connections got each status ("200", "503", "408"), as the
  // first line of what they were sent.
  std::map<std::string, std::size_t> statuses() const;

 private:
  void run();

  Settings settings;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> closed{0};
  std::atomic<std::size_t> connected{0};
  mutable std::mutex mutex;
  std::map<std::string, std::size_t> seen;
  std::thread thread;
};

// One GET on a connection of its own: the status, or nothing when no answer
// came within `patience`.
std::optional<int> httpGet(int port, const std::string& path, std::chrono::milliseconds patience);

#endif

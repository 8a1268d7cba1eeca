#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simulator/faults.h"
#include "simulator/mbapFrame.h"

namespace sim {

// Where a simulated device listens for Modbus TCP clients.
struct TcpEndpoint {
  // A numeric address or a name of this machine ("127.0.0.1", "::1",
  // "localhost").
  std::string host = "127.0.0.1";
  // 0: a free port, chosen by the system (see TcpServer::port()).
  std::uint16_t port = 0;
  // Most clients served at once, as a DTU that serves one at a time; a
  // connection beyond them is closed as soon as it is made. 0: no limit.
  std::size_t maxClients = 0;
};

// The listening socket could not be made: the host does not resolve, the
// port is taken, the address is not this machine's.
class TcpListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Modbus TCP transport of a simulated device: a listening socket and a
// responder thread that serves every connection, one request at a time, in
// the order the requests arrive. It cuts each connection's stream into
// ADUs, hands the handler the RTU frame that carries the same request, and
// sends back the handler's reply under the request's transaction id, in one
// send(), so the device answers alike on both of its links. A transmission
// that is not a frame with a valid CRC (garbage, a spoiled reply) has no
// MBAP form and goes out as raw bytes. Closing the line closes only the one
// connection: the device keeps listening, and a client may connect again.
class TcpServer {
 public:
  // Called on the responder thread for every request.
  using FrameHandler = std::function<Transmission(const std::vector<std::uint8_t>& rtuFrame)>;

  // Binds, listens and starts the responder. Throws TcpListenError when
  // the address cannot be resolved or bound, std::system_error for the rest.
  TcpServer(FrameHandler handler, const TcpEndpoint& endpoint);
  // Stops the responder, even in the middle of a delayed reply, and closes
  // every socket.
  ~TcpServer();

  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  // The link address a client names: "tcp://127.0.0.1:1502", "tcp://[::1]:1502".
  std::string address() const;

  // Closes every client connection, as a device that restarts does; returns
  // once they are closed. The device goes on listening.
  void dropConnections();

  // Connections served; those closed at once for want of room are counted
  // apart, as refused.
  std::uint64_t connectionsAccepted() const { return accepted_; }
  std::uint64_t connectionsRefused() const { return refused_; }
  std::size_t openConnections() const { return open_; }

 private:
  enum class Wakeup { none, stop, drop };
  using Clock = std::chrono::steady_clock;

  struct Client {
    int fd = -1;
    MbapAssembler assembler;
  };

  void run();
  Wakeup takeWakeup();
  void dropNow();
  void accept();
  void readFrom(Client& client);
  void serve(Client& client, const std::vector<std::uint8_t>& adu);
  // Waits until `deadline`; false when a stop or a drop cancelled it.
  bool waitUntil(Clock::time_point deadline);
  bool sendAll(int fd, const std::vector<std::uint8_t>& bytes);
  void closeClient(Client& client);
  void wake();

  FrameHandler handler_;
  std::string host_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wakeFd_ = -1;
  std::vector<Client> clients_;  // touched by the responder thread only

  std::atomic<bool> stopRequested_{false};
  std::size_t maxClients_ = 0;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::size_t> open_{0};

  std::mutex dropMutex_;
  std::condition_variable dropDone_;
  std::uint64_t dropsRequested_ = 0;
  std::uint64_t dropsCompleted_ = 0;
  bool responderRunning_ = false;

  std::thread thread_;
};

}  // namespace sim

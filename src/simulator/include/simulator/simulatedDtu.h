#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simulator/dataBlock.h"
#include "simulator/faults.h"
#include "simulator/ptyLine.h"
#include "simulator/registerModel.h"
#include "simulator/request.h"
#include "simulator/statusBlock.h"
#include "simulator/tcpServer.h"

namespace sim {

struct DtuOptions {
  // DtuOptions{7}: a DTU on unit 7, everything else by default.
  explicit DtuOptions(std::uint8_t dtu = 101) : dtuUnit(dtu) {}

  std::uint8_t dtuUnit;
  // Unit of the SunSpec block; unset means dtuUnit + 1.
  std::optional<std::uint8_t> sunspecUnit;
  OutOfMapPolicy outOfMapPolicy = OutOfMapPolicy::exception;
  // Silence that ends a request frame whose length the function code does
  // not tell (3.5 characters at 9600 baud is about 4 ms).
  std::chrono::milliseconds frameGap{4};
  // Unset: replies leave at once, as a pty delivers them. Set: the device
  // answers at the pace of a serial line of that baud rate, after its
  // turnaround (see LinePacing).
  std::optional<LinePacing> pacing;
  // Set: the device also serves Modbus TCP there, beside the
  // pseudo-terminal, with the same registers, request log and faults.
  std::optional<TcpEndpoint> tcp;
};

// One request as the device lived it: when it had the whole request and
// when each frame it sent in answer left, so that a test can tell a reply
// that a fault made late from one that a busy machine did.
struct Exchange {
  using Clock = std::chrono::steady_clock;
  Request request;
  // When its first byte was read, which the device does at once even while
  // it is busy with an earlier reply.
  Clock::time_point receivedAt{};
  // When each frame was on the line (its last byte written), one entry a
  // frame, in order; empty when nothing was sent (silence, or a delayed
  // reply that a flush cancelled).
  std::vector<Clock::time_point> repliesSentAt;
  std::optional<FaultKind> fault;  // the fault applied to it, if any
};

// One thing the device did on the line, for a program that keeps a record
// of what it served: a request received whole (`request`, `fault`), or a
// frame put on the line in answer to the request with the same `tag`
// (`frame`: its bytes as written, half of them for a cut reply).
struct LineEvent {
  enum class Kind { received, sent };
  Kind kind = Kind::received;
  std::uint64_t tag = 0;
  Exchange::Clock::time_point when{};
  Request request;                  // received
  std::optional<FaultKind> fault;   // received
  std::vector<std::uint8_t> frame;  // sent
};

// A DTU on a pseudo-terminal, for tests: the constructor creates the device
// and starts answering, the destructor stops it and releases everything.
// A client opens devicePath() like a serial port, or connects to
// tcpAddress() when the device also serves Modbus TCP. Every member is safe to
// call from the test thread while the device answers.
class SimulatedDtu {
 public:
  explicit SimulatedDtu(const DtuOptions& options = DtuOptions());
  ~SimulatedDtu();

  SimulatedDtu(const SimulatedDtu&) = delete;
  SimulatedDtu& operator=(const SimulatedDtu&) = delete;

  const std::string& devicePath() const;
  std::uint8_t dtuUnit() const;
  std::uint8_t sunspecUnit() const;

  // --- the plant -------------------------------------------------------
  // Appends a port and returns its index.
  std::size_t addPort(const DataBlock& data, const StatusBlock& status = StatusBlock());
  // Appends `ports` consecutive ports of one microinverter: copies of
  // `prototype` numbered 1 to `ports` in their port-number word. Returns
  // the index of the first.
  std::size_t addMicroinverter(const DataBlock& prototype, std::size_t ports);
  std::size_t portCount() const;
  // Replaces every port at once (see RegisterModel::replacePorts): the
  // plant changed behind the DTU. Requests already received are answered
  // from the new plant.
  void replacePorts(std::vector<DataBlock> data, std::vector<StatusBlock> status);
  // Port access by index; throw std::out_of_range for a missing port.
  void setDataBlock(std::size_t port, const DataBlock& data);
  DataBlock dataBlock(std::size_t port) const;
  // What discovery's holding-register reads find there instead (see
  // RegisterModel::setHoldingDataBlock).
  void setHoldingDataBlock(std::size_t port, const DataBlock& data);
  void setStatusBlock(std::size_t port, const StatusBlock& status);
  // Shows what a client's writes did.
  StatusBlock statusBlock(std::size_t port) const;
  void setSunspecRegisters(std::vector<std::uint16_t> registers);
  void setOutOfMapPolicy(OutOfMapPolicy policy);

  // --- the line --------------------------------------------------------
  // Discards every byte in flight both ways (requests not yet read, replies
  // the client has not read) and any delayed reply still pending.
  void flush();
  // False once a closeLine fault closed the device side.
  bool lineOpen() const;
  LineCounters lineCounters() const;

  // --- Modbus TCP (only with DtuOptions::tcp) ---------------------------
  bool servesTcp() const;
  // The address a client names, e.g. "tcp://127.0.0.1:40123"; throws
  // std::logic_error without DtuOptions::tcp, as do the calls below.
  std::string tcpAddress() const;
  std::uint16_t tcpPort() const;
  // Closes every TCP connection, as a DTU that restarts does; the device
  // goes on listening.
  void dropTcpConnections();
  std::uint64_t tcpConnectionsAccepted() const;
  // Connections closed at once because TcpEndpoint::maxClients were served.
  std::uint64_t tcpConnectionsRefused() const;
  std::size_t tcpConnectionsOpen() const;

  // --- the request log -------------------------------------------------
  // Every request with a valid CRC, in the order received, for any unit.
  std::vector<Request> requests() const;
  void clearRequests();
  // The same requests with their times and faults; an entry may still gain
  // reply times while its transmission is under way.
  std::vector<Exchange> exchanges() const;
  // exchanges() and clearRequests() at once, so that no request slips in
  // between.
  std::vector<Exchange> takeExchanges();
  // Waits until the device has served every request it received and sent
  // every frame of its replies (a late one included); false on time-out.
  bool waitUntilIdle(std::chrono::milliseconds timeout) const;
  // Waits until the log holds at least `count` requests; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // --- fault injection -------------------------------------------------
  // Applies `fault` to the next `times` requests that `match` selects
  // (0 = every one). Faults armed earlier take precedence.
  void addFault(const FaultMatch& match, const Fault& fault, unsigned times = 1);
  void clearFaults();
  // See FaultInjector::setDraw; an empty function stops drawing.
  void setFaultDraw(FaultInjector::Draw draw);
  FaultCounts faultCounts() const;

  // --- a record of the traffic -----------------------------------------
  // Called for every request received and every frame sent, in the order
  // they happened, on the device's own threads with its lock held: it must
  // be quick and must not call back into the device. An empty function
  // (the default) stops it.
  void setLineObserver(std::function<void(const LineEvent&)> observer);

 private:
  std::uint64_t onReceived(const std::vector<std::uint8_t>& frame,
                           Exchange::Clock::time_point receivedAt);
  Transmission onServe(std::uint64_t tag);
  const TcpServer& tcpServer() const;
  void onSent(std::uint64_t tag, Exchange::Clock::time_point when);

  mutable std::mutex mutex_;
  mutable std::condition_variable requestLogged_;
  RegisterModel model_;
  FaultInjector faults_;
  std::vector<Exchange> log_;
  // Tag of log_'s first entry: tags count every request ever received, so
  // a reply time lands on its own entry even after the log was cleared.
  std::uint64_t firstTag_ = 0;
  // The device's reply to the request before, for a fault that sends it again.
  Reply previousReply_;
  // Requests logged, with the fault they drew, and not served yet, by tag.
  struct Pending {
    Request request;
    std::optional<Fault> fault;
  };
  std::map<std::uint64_t, Pending> pending_;
  std::function<void(const LineEvent&)> observer_;
  // The frames of transmissions under way, by tag, for the observer: each
  // one is handed over once it has left.
  std::map<std::uint64_t, std::vector<std::vector<std::uint8_t>>> inFlight_;
  static constexpr std::uint64_t noRequest = ~std::uint64_t{0};
  // Last member: its responder thread calls onFrame, so it must start after
  // and stop before everything above.
  std::unique_ptr<PtyLine> line_;
  std::unique_ptr<TcpServer> tcp_;
};

}  // namespace sim

/*
 * Joins a register model to a pseudo-terminal line and, if asked for, a Modbus TCP server. A
 * received frame is parsed, logged and given a tag along with any fault drawn for it; serving that
 * tag later asks the model and shapes the answer, and on the line each sent frame is then timed in
 * the log. The transports call back from their own threads, so one mutex guards the model, the
 * log, the pending requests, the faults and the observer. It must not be held while waiting for
 * the line's responder, which needs it too.
 */
#include "simulator/simulatedDtu.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include "simulator/rtuFrame.h"

namespace sim {

namespace {

// Without an explicit unit the next one is taken; the cast wraps, so 255 gives 0.
std::uint8_t sunspecUnitOf(const DtuOptions& options) {
  return options.sunspecUnit ? *options.sunspecUnit
                             : static_cast<std::uint8_t>(options.dtuUnit + 1);
}

}  // namespace

SimulatedDtu::SimulatedDtu(const DtuOptions& options)
    : model_(options.dtuUnit, sunspecUnitOf(options)) {
  // Set before the line exists, because its thread starts inside the PtyLine constructor and may
  // call back from then on. The callbacks capture this, so the object must stay where it was
  // built.
  model_.setOutOfMapPolicy(options.outOfMapPolicy);
  line_ = std::make_unique<PtyLine>(
      [this](const std::vector<std::uint8_t>& frame, Exchange::Clock::time_point receivedAt) {
        return onReceived(frame, receivedAt);
      },
      [this](std::uint64_t tag) { return onServe(tag); }, options.frameGap, options.pacing,
      [this](std::uint64_t tag, Exchange::Clock::time_point when) { onSent(tag, when); });
  if (options.tcp) {
    // One request at a time, received and served at once.
    tcp_ = std::make_unique<TcpServer>(
        [this](const std::vector<std::uint8_t>& frame) {
          // No sent callback is involved here, so exchanges over TCP carry no reply times in the
          // log.
          return onServe(onReceived(frame, Exchange::Clock::now()));
        },
        *options.tcp);
  }
}

// The transports are the last members, so their responders stop before the
// model goes.
SimulatedDtu::~SimulatedDtu() = default;

const std::string& SimulatedDtu::devicePath() const { return line_->devicePath(); }

std::uint8_t SimulatedDtu::dtuUnit() const { return model_.dtuUnit(); }

std::uint8_t SimulatedDtu::sunspecUnit() const { return model_.sunspecUnit(); }

std::size_t SimulatedDtu::addPort(const DataBlock& data, const StatusBlock& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_.addPort(data, status);
}

// Adds ports that differ from the prototype only in port number, counted from 1. The lock is held
// throughout, so their indices are contiguous: two ports added to a model of three get indices 3
// and 4 and numbers 1 and 2, and 3 is returned.
std::size_t SimulatedDtu::addMicroinverter(const DataBlock& prototype, std::size_t ports) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t first = model_.portCount();
  for (std::size_t i = 0; i < ports; ++i) {
    DataBlock port = prototype;
    port.portNumber(static_cast<std::uint16_t>(i + 1));
    model_.addPort(port);
  }
  return first;
}

void SimulatedDtu::replacePorts(std::vector<DataBlock> data, std::vector<StatusBlock> status) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_.replacePorts(std::move(data), std::move(status));
}

std::size_t SimulatedDtu::portCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_.portCount();
}

void SimulatedDtu::setDataBlock(std::size_t port, const DataBlock& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_.setDataBlock(port, data);
}

void SimulatedDtu::setHoldingDataBlock(std::size_t port, const DataBlock& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_.setHoldingDataBlock(port, data);
}

// Returns a copy, since a reference into the model would be used after the lock is released.
DataBlock SimulatedDtu::dataBlock(std::size_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_.dataBlock(port);
}

void SimulatedDtu::setStatusBlock(std::size_t port, const StatusBlock& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_.setStatusBlock(port, status);
}

StatusBlock SimulatedDtu::statusBlock(std::size_t port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_.statusBlock(port);
}

void SimulatedDtu::setSunspecRegisters(std::vector<std::uint16_t> registers) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_.setSunspecRegisters(std::move(registers));
}

void SimulatedDtu::setOutOfMapPolicy(OutOfMapPolicy policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_.setOutOfMapPolicy(policy);
}

void SimulatedDtu::flush() {
  std::uint64_t received = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first tag not yet given out. With firstTag_ at 10 and three requests logged this is 13,
    // so pending tags up to 12 are erased below and 13 stays.
    received = firstTag_ + log_.size();
  }
  // Called without the lock: it waits for the responder, which may itself be waiting for mutex_ in
  // a callback, and the two would block each other.
  line_->flush();
  // The line dropped the requests it had not served; one that comes in after
  // the flush keeps its place.
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.erase(pending_.begin(), pending_.lower_bound(received));
}

bool SimulatedDtu::lineOpen() const { return line_->isOpen(); }

LineCounters SimulatedDtu::lineCounters() const { return line_->counters(); }

bool SimulatedDtu::servesTcp() const { return tcp_ != nullptr; }

const TcpServer& SimulatedDtu::tcpServer() const {
  if (!tcp_) {
    throw std::logic_error("this simulated DTU does not serve Modbus TCP");
  }
  return *tcp_;
}

std::string SimulatedDtu::tcpAddress() const { return tcpServer().address(); }

std::uint16_t SimulatedDtu::tcpPort() const { return tcpServer().port(); }

void SimulatedDtu::dropTcpConnections() {
  // Called for its exception when there is no TCP server, before tcp_ is dereferenced.
  tcpServer();
  tcp_->dropConnections();
}

std::uint64_t SimulatedDtu::tcpConnectionsAccepted() const {
  return tcpServer().connectionsAccepted();
}

std::uint64_t SimulatedDtu::tcpConnectionsRefused() const {
  return tcpServer().connectionsRefused();
}

std::size_t SimulatedDtu::tcpConnectionsOpen() const { return tcpServer().openConnections(); }

std::vector<Request> SimulatedDtu::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Request> requests;
  requests.reserve(log_.size());
  for (const Exchange& exchange : log_) {
    requests.push_back(exchange.request);
  }
  return requests;
}

std::vector<Exchange> SimulatedDtu::exchanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

// firstTag_ advances by the number of entries removed, so tags stay unique and tag - firstTag_
// remains the log index. After clearing five entries from tag 0 on, the next request has index 0
// and tag 5. Requests still pending are not touched and will be served.
void SimulatedDtu::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  firstTag_ += log_.size();
  log_.clear();
}

std::vector<Exchange> SimulatedDtu::takeExchanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Exchange> taken;
  // The swap empties the log without copying it, so the count has to come from taken afterwards.
  taken.swap(log_);
  firstTag_ += taken.size();
  return taken;
}

// Counts the entries now in the log, so clearing or taking them starts the count again. Returns
// true at once if enough are there already.
bool SimulatedDtu::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return requestLogged_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

// Both conditions are needed: onServe() removes a request from pending_ before its reply is
// written, and the line's own idle state covers that remaining time. The state is tested before
// the deadline, so a zero timeout still makes one check.
bool SimulatedDtu::waitUntilIdle(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool served = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      served = pending_.empty();
    }
    if (served && line_->isIdle()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SimulatedDtu::addFault(const FaultMatch& match, const Fault& fault, unsigned times) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.add(match, fault, times);
}

void SimulatedDtu::clearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void SimulatedDtu::setFaultDraw(FaultInjector::Draw draw) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.setDraw(std::move(draw));
}

// The observer is called with mutex_ held, so it must not call back into methods that lock it.
// Frames noted for the former observer are dropped, and the new one gets no sent events for them.
void SimulatedDtu::setLineObserver(std::function<void(const LineEvent&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
  inFlight_.clear();
}

FaultCounts SimulatedDtu::faultCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.counts();
}

// Runs when a frame is complete, possibly well before it is served. A frame that does not parse
// yields noRequest and is neither logged nor made pending.
std::uint64_t SimulatedDtu::onReceived(const std::vector<std::uint8_t>& frame,
                                       Exchange::Clock::time_point receivedAt) {
  const auto request = parseRequest(frame);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!request) {
    return noRequest;
  }
  // Logged, and its fault drawn, the moment it is complete: a test that
  // looks at the log while the device is busy sees it in its place.
  const std::size_t index = log_.size();
  Exchange exchange;
  exchange.request = *request;
  exchange.receivedAt = receivedAt;
  // The index is a position in the current log, so it starts from 0 again after the log is
  // cleared.
  const auto fault = faults_.take(index, *request);
  if (fault) {
    exchange.fault = fault->kind;
  }
  log_.push_back(std::move(exchange));
  requestLogged_.notify_all();
  const std::uint64_t tag = firstTag_ + index;
  if (observer_) {
    LineEvent event;
    event.kind = LineEvent::Kind::received;
    event.tag = tag;
    event.when = receivedAt;
    event.request = *request;
    if (fault) {
      event.fault = fault->kind;
    }
    observer_(event);
  }
  // Stored before the tag is handed out, so that onServe() can find the request and the fault
  // drawn for it.
  pending_[tag] = Pending{*request, fault};
  return tag;
}

// A tag that is no longer pending, such as one removed by flush(), gives an empty transmission.
Transmission SimulatedDtu::onServe(std::uint64_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = pending_.find(tag);
  if (found == pending_.end()) {
    return {};
  }
  // Copied, because erasing the entry would leave a reference dangling.
  const Pending pending = found->second;
  pending_.erase(found);
  const Request& request = pending.request;
  Transmission out;
  if (!pending.fault) {
    const Reply reply = model_.answer(request);
    out = Transmission::of(reply.toFrame());
    previousReply_ = reply;
  } else {
    const Fault& fault = *pending.fault;
    Answers answers;
    // Taken before previousReply_ is overwritten below, so a fault can use the answer to the
    // earlier request.
    answers.previous = previousReply_;
    // Asking the model can change it, as a register write does, so a fault that skips it also
    // leaves that write undone.
    if (!faultSkipsModel(fault.kind, request)) {
      answers.correct = model_.answer(request);
    }
    if (fault.kind == FaultKind::siblingBlock) {
      answers.siblingBlock = model_.withSiblingBlock(request, answers.correct);
    }
    // Remembers the answer from before the fault is applied, not the altered frames.
    previousReply_ = answers.correct;
    out = FaultInjector::apply(fault, request, answers);
  }
  out.tag = tag;
  if (observer_) {
    // The line serves one request after the other: what an earlier one
    // still held was sent or flushed away by now.
    inFlight_.erase(inFlight_.begin(), inFlight_.lower_bound(tag));
    // Keeps the bytes of each frame so that onSent(), which is told only the tag and the time, can
    // report them.
    auto& frames = inFlight_[tag];
    for (const auto& frame : out.frames) {
      frames.push_back(frame.bytes);
    }
    if (out.cutInHalf && !frames.empty()) {
      frames.front().resize(frames.front().size() / 2);
    }
  }
  return out;
}

void SimulatedDtu::onSent(std::uint64_t tag, Exchange::Clock::time_point when) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The log may have been cleared since the request came in. The lower bound is tested first
  // because the unsigned subtraction would wrap: with firstTag_ at 5, tag 7 is entry 2 and tag 4
  // is skipped.
  if (tag >= firstTag_ && tag - firstTag_ < log_.size()) {
    log_[tag - firstTag_].repliesSentAt.push_back(when);
  }
  const auto found = inFlight_.find(tag);
  if (observer_ && found != inFlight_.end() && !found->second.empty()) {
    LineEvent event;
    event.kind = LineEvent::Kind::sent;
    event.tag = tag;
    event.when = when;
    // The line reports once per frame and in order, so the front entry is the one just sent;
    // removing it lines up the next call.
    event.frame = std::move(found->second.front());
    found->second.erase(found->second.begin());
    observer_(event);
  }
}

}  // namespace sim

#include "simulator/simulatedDtu.h"

#include "simulator/rtuFrame.h"

#include <stdexcept>
#include <utility>

namespace sim {

namespace {

std::uint8_t sunspecUnitOf(const DtuOptions& options) {
    return options.sunspecUnit ? *options.sunspecUnit
                               : static_cast<std::uint8_t>(options.dtuUnit + 1);
}

} // namespace

SimulatedDtu::SimulatedDtu(const DtuOptions& options)
    : model_(options.dtuUnit, sunspecUnitOf(options)) {
    model_.setOutOfMapPolicy(options.outOfMapPolicy);
    line_ = std::make_unique<PtyLine>(
        [this](const std::vector<std::uint8_t>& frame) { return onFrame(frame); },
        options.frameGap, options.pacing);
    if (options.tcp) {
        tcp_ = std::make_unique<TcpServer>(
            [this](const std::vector<std::uint8_t>& frame) { return onFrame(frame); },
            *options.tcp);
    }
}

// The transports are the last members, so their responders stop before the
// model goes.
SimulatedDtu::~SimulatedDtu() = default;

const std::string& SimulatedDtu::devicePath() const {
    return line_->devicePath();
}

std::uint8_t SimulatedDtu::dtuUnit() const {
    return model_.dtuUnit();
}

std::uint8_t SimulatedDtu::sunspecUnit() const {
    return model_.sunspecUnit();
}

std::size_t SimulatedDtu::addPort(const DataBlock& data, const StatusBlock& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    return model_.addPort(data, status);
}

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

std::size_t SimulatedDtu::portCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return model_.portCount();
}

void SimulatedDtu::setDataBlock(std::size_t port, const DataBlock& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    model_.setDataBlock(port, data);
}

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
    line_->flush();
}

bool SimulatedDtu::lineOpen() const {
    return line_->isOpen();
}

LineCounters SimulatedDtu::lineCounters() const {
    return line_->counters();
}

bool SimulatedDtu::servesTcp() const {
    return tcp_ != nullptr;
}

const TcpServer& SimulatedDtu::tcpServer() const {
    if (!tcp_) {
        throw std::logic_error("this simulated DTU does not serve Modbus TCP");
    }
    return *tcp_;
}

std::string SimulatedDtu::tcpAddress() const {
    return tcpServer().address();
}

std::uint16_t SimulatedDtu::tcpPort() const {
    return tcpServer().port();
}

void SimulatedDtu::dropTcpConnections() {
    tcpServer();
    tcp_->dropConnections();
}

std::uint64_t SimulatedDtu::tcpConnectionsAccepted() const {
    return tcpServer().connectionsAccepted();
}

std::uint64_t SimulatedDtu::tcpConnectionsRefused() const {
    return tcpServer().connectionsRefused();
}

std::size_t SimulatedDtu::tcpConnectionsOpen() const {
    return tcpServer().openConnections();
}

std::vector<Request> SimulatedDtu::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void SimulatedDtu::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

bool SimulatedDtu::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return requestLogged_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

void SimulatedDtu::addFault(const FaultMatch& match, const Fault& fault, unsigned times) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.add(match, fault, times);
}

void SimulatedDtu::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

FaultCounts SimulatedDtu::faultCounts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.counts();
}

Transmission SimulatedDtu::onFrame(const std::vector<std::uint8_t>& frame) {
    const auto request = parseRequest(frame);
    if (!request) {
        return {};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t index = log_.size();
    log_.push_back(*request);
    requestLogged_.notify_all();

    const auto fault = faults_.take(index, *request);
    if (!fault) {
        return Transmission{{}, model_.answer(*request).toFrame(), false};
    }
    const Reply reply =
        faultSkipsModel(fault->kind) ? Reply::noReply() : model_.answer(*request);
    return FaultInjector::apply(*fault, *request, reply);
}

} // namespace sim

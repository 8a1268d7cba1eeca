#include "simulator/faults.h"

#include "simulator/rtuFrame.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace sim {

FaultMatch FaultMatch::anyRequest() {
    return FaultMatch();
}

FaultMatch FaultMatch::requestAt(std::size_t logIndex) {
    FaultMatch match;
    match.logIndex_ = logIndex;
    return match;
}

FaultMatch FaultMatch::unit(std::uint8_t value) const {
    FaultMatch match = *this;
    match.unit_ = value;
    return match;
}

FaultMatch FaultMatch::function(std::uint8_t value) const {
    FaultMatch match = *this;
    match.function_ = value;
    return match;
}

FaultMatch FaultMatch::address(std::uint16_t value) const {
    FaultMatch match = *this;
    match.address_ = value;
    return match;
}

bool FaultMatch::matches(std::size_t logIndex, const Request& request) const {
    return (!logIndex_ || *logIndex_ == logIndex) && (!unit_ || *unit_ == request.unit) &&
           (!function_ || *function_ == request.function) &&
           (!address_ || *address_ == request.address);
}

const char* toString(FaultKind kind) {
    switch (kind) {
    case FaultKind::silence: return "silence";
    case FaultKind::exception: return "exception";
    case FaultKind::badCrc: return "badCrc";
    case FaultKind::wrongUnit: return "wrongUnit";
    case FaultKind::fewerRegisters: return "fewerRegisters";
    case FaultKind::garbage: return "garbage";
    case FaultKind::delay: return "delay";
    case FaultKind::closeLine: return "closeLine";
    case FaultKind::otherTransaction: return "otherTransaction";
    case FaultKind::cutReply: return "cutReply";
    }
    return "?";
}

Fault Fault::silence() {
    return Fault();
}

Fault Fault::exception(std::uint8_t code) {
    Fault fault;
    fault.kind = FaultKind::exception;
    fault.exceptionCode = code;
    return fault;
}

Fault Fault::badCrc() {
    Fault fault;
    fault.kind = FaultKind::badCrc;
    return fault;
}

Fault Fault::replyFromUnit(std::uint8_t unit) {
    Fault fault;
    fault.kind = FaultKind::wrongUnit;
    fault.unit = unit;
    return fault;
}

Fault Fault::fewerRegisters(std::uint16_t missing) {
    Fault fault;
    fault.kind = FaultKind::fewerRegisters;
    fault.missingRegisters = missing;
    return fault;
}

Fault Fault::garbage(std::vector<std::uint8_t> bytes) {
    Fault fault;
    fault.kind = FaultKind::garbage;
    fault.garbageBytes = std::move(bytes);
    return fault;
}

Fault Fault::delay(std::chrono::milliseconds before) {
    Fault fault;
    fault.kind = FaultKind::delay;
    fault.replyDelay = before;
    return fault;
}

Fault Fault::closeLine() {
    Fault fault;
    fault.kind = FaultKind::closeLine;
    return fault;
}

Fault Fault::otherTransactionId() {
    Fault fault;
    fault.kind = FaultKind::otherTransaction;
    return fault;
}

Fault Fault::cutReply() {
    Fault fault;
    fault.kind = FaultKind::cutReply;
    return fault;
}

std::uint64_t FaultCounts::of(FaultKind kind) const {
    return counts_[static_cast<std::size_t>(kind)];
}

std::uint64_t FaultCounts::total() const {
    return std::accumulate(counts_.begin(), counts_.end(), std::uint64_t{0});
}

void FaultCounts::add(FaultKind kind) {
    ++counts_[static_cast<std::size_t>(kind)];
}

bool faultSkipsModel(FaultKind kind) {
    return kind == FaultKind::silence || kind == FaultKind::exception ||
           kind == FaultKind::garbage || kind == FaultKind::closeLine;
}

void FaultInjector::add(const FaultMatch& match, const Fault& fault, unsigned times) {
    armed_.push_back(Armed{match, fault, times});
}

void FaultInjector::clear() {
    armed_.clear();
}

std::optional<Fault> FaultInjector::take(std::size_t logIndex, const Request& request) {
    const auto it = std::find_if(armed_.begin(), armed_.end(), [&](const Armed& armed) {
        return armed.match.matches(logIndex, request);
    });
    if (it == armed_.end()) {
        return std::nullopt;
    }
    Fault fault = it->fault;
    counts_.add(fault.kind);
    if (it->remaining != 0 && --it->remaining == 0) {
        armed_.erase(it);
    }
    return fault;
}

Transmission FaultInjector::apply(const Fault& fault, const Request& request,
                                  const Reply& reply) {
    Transmission out;
    switch (fault.kind) {
    case FaultKind::silence:
        break;
    case FaultKind::exception:
        out.bytes = buildExceptionReply(request.unit, request.function, fault.exceptionCode);
        break;
    case FaultKind::badCrc:
        out.bytes = reply.toFrame();
        if (out.bytes.size() >= 2) {
            out.bytes[out.bytes.size() - 1] ^= 0xFF;
            out.bytes[out.bytes.size() - 2] ^= 0xFF;
        }
        break;
    case FaultKind::wrongUnit: {
        Reply altered = reply;
        if (altered.kind != Reply::Kind::none) {
            altered.unit = fault.unit;
        }
        out.bytes = altered.toFrame();
        break;
    }
    case FaultKind::fewerRegisters: {
        Reply altered = reply;
        const std::size_t missing =
            std::min<std::size_t>(fault.missingRegisters, altered.registers.size());
        altered.registers.resize(altered.registers.size() - missing);
        out.bytes = altered.toFrame();
        break;
    }
    case FaultKind::garbage:
        out.bytes = fault.garbageBytes;
        break;
    case FaultKind::delay:
        out.delay = fault.replyDelay;
        out.bytes = reply.toFrame();
        break;
    case FaultKind::closeLine:
        out.closeLine = true;
        break;
    case FaultKind::otherTransaction:
        out.bytes = reply.toFrame();
        out.otherTransaction = true;
        break;
    case FaultKind::cutReply:
        out.bytes = reply.toFrame();
        out.cutInHalf = true;
        out.closeLine = true;
        break;
    }
    return out;
}

const FaultCounts& FaultInjector::counts() const {
    return counts_;
}

} // namespace sim

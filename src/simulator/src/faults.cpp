/*
 * Chooses which requests get a faulty answer and builds the frames of that answer. A match and a
 * fault are armed together as a pair. take() picks the fault for a request, uses up one of its
 * turns and counts it. apply() then turns the fault, the request and the candidate replies into a
 * Transmission, made of frames to send plus flags for effects that bytes alone cannot express.
 * apply() uses no injector state, so it can run later than take(), and a fault is counted even
 * when it yields no frame.
 */
#include "simulator/faults.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "simulator/rtuFrame.h"

namespace sim {

FaultMatch FaultMatch::anyRequest() { return FaultMatch(); }

FaultMatch FaultMatch::requestAt(std::size_t logIndex) {
  FaultMatch match;
  match.logIndex_ = logIndex;
  return match;
}

// Like the other narrowing methods below, works on a copy, so a match can be kept and refined in
// several ways. Conditions add up, and setting the same one again replaces it.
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

FaultMatch FaultMatch::addressBelow(std::uint16_t value) const {
  FaultMatch match = *this;
  match.addressBelow_ = value;
  return match;
}

FaultMatch FaultMatch::covering(std::uint16_t value) const {
  FaultMatch match = *this;
  match.covering_ = value;
  return match;
}

FaultMatch FaultMatch::quantity(std::uint16_t value) const {
  FaultMatch match = *this;
  match.quantity_ = value;
  return match;
}

// An unset condition accepts every request, and all the set ones must hold.
bool FaultMatch::matches(std::size_t logIndex, const Request& request) const {
  const bool read = request.function == functionCode::readHoldingRegisters ||
                    request.function == functionCode::readInputRegisters;
  // Computed in 32 bits because a range ending at 0xFFFF has its end at 0x10000, which would wrap
  // to 0 in 16 bits. The end is exclusive: a read of 50 registers at 0x4000 gives 0x4032, so it
  // covers 0x4031 but not 0x4032. A read of 0 registers covers nothing, and a non-read covers just
  // its own address.
  const std::uint32_t end =
      read ? std::uint32_t{request.address} + request.value : std::uint32_t{request.address} + 1;
  return (!logIndex_ || *logIndex_ == logIndex) && (!unit_ || *unit_ == request.unit) &&
         (!function_ || *function_ == request.function) &&
         (!address_ || *address_ == request.address) &&
         (!addressBelow_ || request.address < *addressBelow_) &&
         (!covering_ || (request.address <= *covering_ && *covering_ < end)) &&
         (!quantity_ || (read && *quantity_ == request.value));
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind. A value outside the enumeration gives "?".
const char* toString(FaultKind kind) {
  switch (kind) {
    case FaultKind::silence:
      return "silence";
    case FaultKind::exception:
      return "exception";
    case FaultKind::badCrc:
      return "badCrc";
    case FaultKind::wrongUnit:
      return "wrongUnit";
    case FaultKind::fewerRegisters:
      return "fewerRegisters";
    case FaultKind::garbage:
      return "garbage";
    case FaultKind::delay:
      return "delay";
    case FaultKind::closeLine:
      return "closeLine";
    case FaultKind::duplicate:
      return "duplicate";
    case FaultKind::exceptionThenReply:
      return "exceptionThenReply";
    case FaultKind::previousReply:
      return "previousReply";
    case FaultKind::wrongEcho:
      return "wrongEcho";
    case FaultKind::siblingBlock:
      return "siblingBlock";
    case FaultKind::otherTransaction:
      return "otherTransaction";
    case FaultKind::cutReply:
      return "cutReply";
  }
  return "?";
}

// Sets no kind, so it depends on silence being the kind of a default Fault.
Fault Fault::silence() { return Fault(); }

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

Fault Fault::delay(std::chrono::microseconds before) {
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

Fault Fault::replySentTwice(std::chrono::microseconds gap) {
  Fault fault;
  fault.kind = FaultKind::duplicate;
  fault.gap = gap;
  return fault;
}

Fault Fault::exceptionThenReply(std::uint8_t code, std::chrono::microseconds gap) {
  Fault fault;
  fault.kind = FaultKind::exceptionThenReply;
  fault.exceptionCode = code;
  fault.gap = gap;
  return fault;
}

Fault Fault::replyToPreviousRequest() {
  Fault fault;
  fault.kind = FaultKind::previousReply;
  return fault;
}

Fault Fault::echoAnotherAddress(std::uint16_t address) {
  Fault fault;
  fault.kind = FaultKind::wrongEcho;
  fault.echoAddress = address;
  return fault;
}

Fault Fault::echoAnotherValue(std::uint16_t value) {
  Fault fault;
  fault.kind = FaultKind::wrongEcho;
  fault.echoValue = value;
  return fault;
}

Fault Fault::blockOfSiblingPort() {
  Fault fault;
  fault.kind = FaultKind::siblingBlock;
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

// Empty bytes give a Transmission without frames, not one with an empty frame. apply() relies on
// this: a request that gets no reply stays unanswered under the faults that only alter the reply.
Transmission Transmission::of(std::vector<std::uint8_t> bytes) {
  Transmission out;
  if (!bytes.empty()) {
    out.frames.push_back({std::chrono::microseconds(0), std::move(bytes)});
  }
  return out;
}

std::uint64_t FaultCounts::of(FaultKind kind) const {
  // The enumerator's value is the index, so counts_ needs a slot for each kind.
  return counts_[static_cast<std::size_t>(kind)];
}

std::uint64_t FaultCounts::total() const {
  // The sum is kept in the type of the initial value, so a plain 0 would add up in int.
  return std::accumulate(counts_.begin(), counts_.end(), std::uint64_t{0});
}

void FaultCounts::add(FaultKind kind) { ++counts_[static_cast<std::size_t>(kind)]; }

// True when apply() builds its result from the fault and the request alone, without looking at the
// answers. Keep the two in step: a wrong echo qualifies for a write, but for other functions
// apply() falls back to the correct reply.
bool faultSkipsModel(FaultKind kind, const Request& request) {
  if (kind == FaultKind::wrongEcho) {
    return request.function == functionCode::writeSingleRegister;
  }
  return kind == FaultKind::silence || kind == FaultKind::exception || kind == FaultKind::garbage ||
         kind == FaultKind::closeLine;
}

// take() searches in insertion order, so a broad match hides a narrower one armed after it until
// its turns are used up, or until clear() when times is 0.
void FaultInjector::add(const FaultMatch& match, const Fault& fault, unsigned times) {
  armed_.push_back(Armed{match, fault, times});
}

// Removes the armed faults only; the draw function and the counts stay.
void FaultInjector::clear() { armed_.clear(); }

void FaultInjector::setDraw(Draw draw) { draw_ = std::move(draw); }

std::optional<Fault> FaultInjector::take(std::size_t logIndex, const Request& request) {
  const auto it = std::find_if(armed_.begin(), armed_.end(), [&](const Armed& armed) {
    return armed.match.matches(logIndex, request);
  });
  if (it == armed_.end()) {
    // The draw is consulted only when no armed fault matches, so armed faults override it.
    std::optional<Fault> drawn = draw_ ? draw_(request) : std::nullopt;
    if (drawn) {
      counts_.add(drawn->kind);
    }
    return drawn;
  }
  // Copied first, because erasing the entry below would leave the iterator dangling.
  Fault fault = it->fault;
  counts_.add(fault.kind);
  // An entry armed with 0 is never decremented and stays for good. One armed with 2 drops to 1 on
  // its first use and is erased on its second.
  if (it->remaining != 0 && --it->remaining == 0) {
    armed_.erase(it);
  }
  return fault;
}

Transmission FaultInjector::apply(const Fault& fault, const Request& request,
                                  const Answers& answers) {
  const Reply& reply = answers.correct;
  switch (fault.kind) {
    case FaultKind::silence:
      return {};
    case FaultKind::exception:
      return Transmission::of(
          buildExceptionReply(request.unit, request.function, fault.exceptionCode));
    case FaultKind::badCrc: {
      std::vector<std::uint8_t> bytes = reply.toFrame();
      if (bytes.size() >= 2) {
        // Flipping every bit changes both CRC bytes whatever they held, for example 0x12 becomes
        // 0xED, so the CRC cannot match by chance.
        bytes[bytes.size() - 1] ^= 0xFF;
        bytes[bytes.size() - 2] ^= 0xFF;
      }
      return Transmission::of(std::move(bytes));
    }
    case FaultKind::wrongUnit: {
      Reply altered = reply;
      if (altered.kind != Reply::Kind::none) {
        altered.unit = fault.unit;
      }
      return Transmission::of(altered.toFrame());
    }
    case FaultKind::fewerRegisters: {
      Reply altered = reply;
      // Capped at what the reply holds: asking for 60 missing out of 50 leaves 0 registers instead
      // of wrapping below zero. The frame is built afterwards, so its CRC fits the shortened
      // reply.
      const std::size_t missing =
          std::min<std::size_t>(fault.missingRegisters, altered.registers.size());
      altered.registers.resize(altered.registers.size() - missing);
      return Transmission::of(altered.toFrame());
    }
    case FaultKind::garbage:
      return Transmission::of(fault.garbageBytes);
    case FaultKind::delay: {
      Transmission out = Transmission::of(reply.toFrame());
      if (!out.frames.empty()) {
        out.frames.front().after = fault.replyDelay;
      }
      return out;
    }
    case FaultKind::closeLine: {
      Transmission out;
      out.closeLine = true;
      return out;
    }
    case FaultKind::duplicate: {
      Transmission out = Transmission::of(reply.toFrame());
      if (!out.frames.empty()) {
        out.frames.push_back({fault.gap, out.frames.front().bytes});
      }
      return out;
    }
    case FaultKind::exceptionThenReply: {
      Transmission out = Transmission::of(
          buildExceptionReply(request.unit, request.function, fault.exceptionCode));
      // When the correct reply is empty, the exception goes out alone.
      std::vector<std::uint8_t> real = reply.toFrame();
      if (!real.empty()) {
        out.frames.push_back({fault.gap, std::move(real)});
      }
      return out;
    }
    case FaultKind::previousReply:
      return Transmission::of(answers.previous.toFrame());
    case FaultKind::wrongEcho:
      if (request.function != functionCode::writeSingleRegister) {
        return Transmission::of(reply.toFrame());
      }
      // A part the fault leaves unset is taken from the request. With only the address set to
      // 0xD00C, a write of 50 to 0xD006 is echoed as 50 at 0xD00C.
      return Transmission::of(buildWriteEcho(request.unit,
                                             fault.echoAddress.value_or(request.address),
                                             fault.echoValue.value_or(request.value)));
    case FaultKind::siblingBlock:
      return Transmission::of(answers.siblingBlock.toFrame());
    case FaultKind::otherTransaction: {
      Transmission out = Transmission::of(reply.toFrame());
      // The bytes stay correct; the flag is the whole fault, as an RTU frame carries no
      // transaction id.
      out.otherTransaction = true;
      return out;
    }
    case FaultKind::cutReply: {
      Transmission out = Transmission::of(reply.toFrame());
      // The frame is still whole here, and cutting it is left to whoever sends it. The line is
      // marked for closing even when there is no frame to cut.
      out.cutInHalf = true;
      out.closeLine = true;
      return out;
    }
  }
  return {};
}

const FaultCounts& FaultInjector::counts() const { return counts_; }

bool mayAnswerAnotherRequest(const Fault& fault, std::chrono::milliseconds clientTimeout) {
  switch (fault.kind) {
    case FaultKind::duplicate:
    case FaultKind::exceptionThenReply:
      return fault.gap.count() > 0;
    case FaultKind::delay:
      // Strictly more than twice the timeout: with 100 ms, a delay of 200 ms gives false and 201
      // ms gives true. The units differ, but chrono converts them before comparing.
      return fault.replyDelay > 2 * clientTimeout;
    case FaultKind::previousReply:
      return true;
    default:
      return false;
  }
}

// Any positive delay or gap counts here, however short, whereas mayAnswerAnotherRequest() weighs a
// delay against the client's timeout.
bool keepsTheDeviceBusy(const Fault& fault) {
  return (fault.kind == FaultKind::delay && fault.replyDelay.count() > 0) ||
         ((fault.kind == FaultKind::duplicate || fault.kind == FaultKind::exceptionThenReply) &&
          fault.gap.count() > 0);
}

}  // namespace sim

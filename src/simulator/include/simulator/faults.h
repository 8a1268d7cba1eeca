#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "simulator/reply.h"
#include "simulator/request.h"

namespace sim {

// Selects the requests a fault applies to. Unset fields match anything.
// Fluent: FaultMatch::anyRequest().function(0x04).address(0x4019).
class FaultMatch {
 public:
  static FaultMatch anyRequest();
  // The request at this 0-based position in the request log (positions
  // restart when the log is cleared).
  static FaultMatch requestAt(std::size_t logIndex);

  FaultMatch unit(std::uint8_t value) const;
  FaultMatch function(std::uint8_t value) const;
  // Start address of the request.
  FaultMatch address(std::uint16_t value) const;
  // Requests that start below `value`, e.g. reads of data blocks but not of
  // status blocks.
  FaultMatch addressBelow(std::uint16_t value) const;
  // Reads whose registers include `value`, however long and wherever they
  // start (a block that never answers, in any run of blocks); a write to it.
  FaultMatch covering(std::uint16_t value) const;
  // Reads of exactly this many registers (one shape of read among others
  // of the same block).
  FaultMatch quantity(std::uint16_t value) const;

  bool matches(std::size_t logIndex, const Request& request) const;

 private:
  std::optional<std::size_t> logIndex_;
  std::optional<std::uint8_t> unit_;
  std::optional<std::uint8_t> function_;
  std::optional<std::uint16_t> address_;
  std::optional<std::uint16_t> addressBelow_;
  std::optional<std::uint16_t> covering_;
  std::optional<std::uint16_t> quantity_;
};

enum class FaultKind {
  silence,             // no reply at all
  exception,           // an exception reply with a chosen code
  badCrc,              // the correct reply with its CRC inverted
  wrongUnit,           // the correct reply, sent as if from another unit
  fewerRegisters,      // a read reply that lacks registers; its byte count agrees
  garbage,             // chosen bytes instead of the reply
  delay,               // the correct reply, late
  closeLine,           // the device side of the line is closed, no reply
  duplicate,           // the correct reply, then the same frame again after a gap
  exceptionThenReply,  // an exception reply, then the correct reply after a gap
  previousReply,       // the reply the device gave to the request before this one
  wrongEcho,           // a write echo naming another register or value; the write is not made
  siblingBlock,        // a data block of another port of the same microinverter
  otherTransaction,    // the correct reply under another Modbus TCP transaction id
  cutReply,            // the first half of the correct reply, then the line closes
};
constexpr std::size_t faultKindCount = 15;

const char* toString(FaultKind kind);

// One misbehaviour of the device. Silence, exception, garbage and closeLine
// act as if the request never reached the register model (a write does not
// land), and so does wrongEcho for a write; the others alter the reply of a
// request that was served.
struct Fault {
  FaultKind kind = FaultKind::silence;
  std::uint8_t exceptionCode = 0;           // exception, exceptionThenReply
  std::uint8_t unit = 0;                    // wrongUnit
  std::uint16_t missingRegisters = 0;       // fewerRegisters
  std::vector<std::uint8_t> garbageBytes;   // garbage
  std::chrono::microseconds replyDelay{0};  // delay
  // duplicate, exceptionThenReply: silence between the two frames; zero
  // puts both on the line in one write, back to back.
  std::chrono::microseconds gap{0};
  std::optional<std::uint16_t> echoAddress;  // wrongEcho: unset echoes the request's own
  std::optional<std::uint16_t> echoValue;    // wrongEcho: unset echoes the request's own

  static Fault silence();
  static Fault exception(std::uint8_t code);
  static Fault badCrc();
  static Fault replyFromUnit(std::uint8_t unit);
  // Drops this many registers from the end (at most all of them). Replies
  // that carry no registers (write echo, exception) go out unchanged.
  static Fault fewerRegisters(std::uint16_t missing = 1);
  static Fault garbage(std::vector<std::uint8_t> bytes);
  // A reply past the client's time-out arrives while it waits for the
  // answer to its next request: the stale-reply trap of a real line. Any
  // duration, so a test can ask for a multiple of its own time-out
  // (Fault::delay(timeout * 5 / 2)). The device is busy meanwhile: it logs
  // the next request at once, but answers it only once the late reply left.
  static Fault delay(std::chrono::microseconds before);
  static Fault closeLine();
  // The correct reply, and the very same frame again `gap` after it.
  static Fault replySentTwice(std::chrono::microseconds gap);
  // An exception reply with `code`, and `gap` after it the correct reply
  // (the request was served: a write lands).
  static Fault exceptionThenReply(std::uint8_t code,
                                  std::chrono::microseconds gap = std::chrono::microseconds(0));
  // The request is served, but the reply that goes out is the one the
  // device gave to the request before it (nothing at all for the first
  // request, or when the one before had no reply).
  static Fault replyToPreviousRequest();
  // A write is echoed with another register or another value and is not
  // made. Reads are served and answered as usual.
  static Fault echoAnotherAddress(std::uint16_t address);
  static Fault echoAnotherValue(std::uint16_t value);
  // In a read of data blocks, the block of the first port that shares its
  // serial number with another port carries the words of that other port
  // (the next one of the same microinverter, in map order). Status reads,
  // writes and ports without a sibling go out unchanged.
  static Fault blockOfSiblingPort();
  // Modbus TCP only: a serial line has no transaction ids, so there the
  // reply goes out unchanged.
  static Fault otherTransactionId();
  // The line goes in the middle of a reply (on Modbus TCP: the connection
  // drops). The request was served, so a write lands.
  static Fault cutReply();
};

// How many faults of each kind were applied.
class FaultCounts {
 public:
  std::uint64_t of(FaultKind kind) const;
  std::uint64_t total() const;
  void add(FaultKind kind);

 private:
  std::array<std::uint64_t, faultKindCount> counts_{};
};

// What the device puts on the line for one request: frames in order, each
// after its own silence (counted from the request, then from the frame before).
struct Transmission {
  struct Frame {
    std::chrono::microseconds after{0};
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Frame> frames;      // empty: no reply
  bool closeLine = false;         // close the device side afterwards
  bool cutInHalf = false;         // only the first half of the first frame goes out
  bool otherTransaction = false;  // Modbus TCP: not the request's transaction id
  // Handed back with the time each frame left, to tell which request it answered.
  std::uint64_t tag = 0;

  // The usual case: one frame at once.
  static Transmission of(std::vector<std::uint8_t> bytes);
};

// The replies a fault may choose from for one request.
struct Answers {
  Reply correct;       // the device's reply (none when the fault skips the model)
  Reply previous;      // the device's reply to the request before (none for the first)
  Reply siblingBlock;  // `correct` with one data block of a sibling port, or `correct`
};

// A fault whose frame may reach the client while it waits for the reply to
// a later request: a second copy or a reply after an exception, either after
// a gap, a reply later than the time-out and the settle after it, the
// previous request's reply.
bool mayAnswerAnotherRequest(const Fault& fault, std::chrono::milliseconds clientTimeout);

// A fault that holds a frame back, so that the device answers the requests
// behind it late as well.
bool keepsTheDeviceBusy(const Fault& fault);

// The list of armed faults. Not thread-aware: the owner locks.
class FaultInjector {
 public:
  // Arms `fault` for the next `times` requests that `match` selects
  // (0 = every one, for ever). Earlier-armed faults take precedence.
  void add(const FaultMatch& match, const Fault& fault, unsigned times = 1);
  // Clears the armed faults; a draw stays.
  void clear();

  // Asked for a fault for each request that no armed fault matches, so a
  // long-running device can meet faults at random without arming every
  // one in advance. An empty function (the default) draws none.
  using Draw = std::function<std::optional<Fault>(const Request& request)>;
  void setDraw(Draw draw);

  // The fault for this request, if an armed one matches; uses it up once
  // and counts it.
  std::optional<Fault> take(std::size_t logIndex, const Request& request);

  // What goes on the line for `request` under `fault`, where `answers`
  // hold the device's possible replies (only read by the faults that use them).
  static Transmission apply(const Fault& fault, const Request& request, const Answers& answers);

  const FaultCounts& counts() const;

 private:
  struct Armed {
    FaultMatch match;
    Fault fault;
    unsigned remaining;  // 0 = unlimited
  };
  std::vector<Armed> armed_;
  Draw draw_;
  FaultCounts counts_;
};

// True for the faults that replace the device's handling of `request`.
bool faultSkipsModel(FaultKind kind, const Request& request);

}  // namespace sim

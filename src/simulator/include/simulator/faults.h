#pragma once

#include "simulator/reply.h"
#include "simulator/request.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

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

    bool matches(std::size_t logIndex, const Request& request) const;

private:
    std::optional<std::size_t> logIndex_;
    std::optional<std::uint8_t> unit_;
    std::optional<std::uint8_t> function_;
    std::optional<std::uint16_t> address_;
};

enum class FaultKind {
    silence,       // no reply at all
    exception,     // an exception reply with a chosen code
    badCrc,        // the correct reply with its CRC inverted
    wrongUnit,     // the correct reply, sent as if from another unit
    fewerRegisters,// a read reply that lacks registers; its byte count agrees
    garbage,       // chosen bytes instead of the reply
    delay,         // the correct reply, late
    closeLine,     // the device side of the line is closed, no reply
    otherTransaction, // the correct reply under another Modbus TCP transaction id
    cutReply,      // the first half of the correct reply, then the line closes
};
constexpr std::size_t faultKindCount = 10;

const char* toString(FaultKind kind);

// One misbehaviour of the device. Silence, exception, garbage and closeLine
// act as if the request never reached the register model (a write does not
// land); the others alter the reply of a request that was served.
struct Fault {
    FaultKind kind = FaultKind::silence;
    std::uint8_t exceptionCode = 0;           // exception
    std::uint8_t unit = 0;                    // wrongUnit
    std::uint16_t missingRegisters = 0;       // fewerRegisters
    std::vector<std::uint8_t> garbageBytes;   // garbage
    std::chrono::milliseconds replyDelay{0};  // delay

    static Fault silence();
    static Fault exception(std::uint8_t code);
    static Fault badCrc();
    static Fault replyFromUnit(std::uint8_t unit);
    // Drops this many registers from the end (at most all of them). Replies
    // that carry no registers (write echo, exception) go out unchanged.
    static Fault fewerRegisters(std::uint16_t missing = 1);
    static Fault garbage(std::vector<std::uint8_t> bytes);
    // A reply past the client's time-out arrives while it waits for the
    // answer to its next request: the stale-reply trap of a real line.
    static Fault delay(std::chrono::milliseconds before);
    static Fault closeLine();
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

// What the device puts on the line for one request.
struct Transmission {
    std::chrono::milliseconds delay{0};  // silence before the bytes
    std::vector<std::uint8_t> bytes;     // one frame, or nothing
    bool closeLine = false;              // close the device side afterwards
    bool cutInHalf = false;              // only the first half of the bytes goes out
    bool otherTransaction = false;       // Modbus TCP: not the request's transaction id
};

// The list of armed faults. Not thread-aware: the owner locks.
class FaultInjector {
public:
    // Arms `fault` for the next `times` requests that `match` selects
    // (0 = every one, for ever). Earlier-armed faults take precedence.
    void add(const FaultMatch& match, const Fault& fault, unsigned times = 1);
    void clear();

    // The fault for this request, if an armed one matches; uses it up once
    // and counts it.
    std::optional<Fault> take(std::size_t logIndex, const Request& request);

    // What goes on the line for `request` under `fault`, where `reply` is
    // the device's correct reply (only read by the faults that alter it).
    static Transmission apply(const Fault& fault, const Request& request, const Reply& reply);

    const FaultCounts& counts() const;

private:
    struct Armed {
        FaultMatch match;
        Fault fault;
        unsigned remaining; // 0 = unlimited
    };
    std::vector<Armed> armed_;
    FaultCounts counts_;
};

// True for the faults that replace the device's handling of the request.
bool faultSkipsModel(FaultKind kind);

} // namespace sim

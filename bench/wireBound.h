#ifndef HOYMILES_BENCH_WIRE_BOUND_H
#define HOYMILES_BENCH_WIRE_BOUND_H

#include <cstdint>

#include "simulator/ptyLine.h"

// What crossed the line during one operation, as the device counted it.
struct Traffic {
  std::uint64_t requests = 0;
  std::uint64_t replies = 0;
  std::uint64_t requestBytes = 0;
  std::uint64_t replyBytes = 0;

  std::uint64_t bytes() const { return requestBytes + replyBytes; }
  static Traffic between(const sim::LineCounters& before, const sim::LineCounters& after);
};

// A serial line as far as the time of traffic goes. Worked out here from the
// line's rules, not from the simulator, whose pacing is what gets measured.
struct WireLine {
  int baudRate = 9600;
  int bitsPerCharacter = 10;  // 8N1
  double turnaroundSeconds = 0.010;

  double characterSeconds() const;
  // 3.5 characters, 1.75 ms above 19200 baud.
  double silenceSeconds() const;
  // The least time any Modbus RTU client can take for this traffic: every
  // byte at the character time, the silence between each two consecutive
  // frames, and the device's turnaround before each reply.
  double lowerBoundSeconds(const Traffic& traffic) const;
};

#endif

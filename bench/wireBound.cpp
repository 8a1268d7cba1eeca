/*
 * Turns the counters' growth during an operation into the least time a line needs for it. `before`
 * must be the earlier snapshot, as the unsigned differences would wrap.
 */
#include "wireBound.h"

Traffic Traffic::between(const sim::LineCounters& before, const sim::LineCounters& after) {
  Traffic traffic;
  traffic.requests = after.framesReceived - before.framesReceived;
  traffic.replies = after.framesSent - before.framesSent;
  traffic.requestBytes = after.bytesReceived - before.bytesReceived;
  traffic.replyBytes = after.bytesSent - before.bytesSent;
  return traffic;
}

double WireLine::characterSeconds() const {
  return static_cast<double>(bitsPerCharacter) / baudRate;
}

double WireLine::silenceSeconds() const {
  return baudRate > 19200 ? 0.00175 : 3.5 * characterSeconds();
}

// At 9600 baud with 10 ms turnaround, 8 bytes asked and 85 answered take 96.9 ms, plus 3.6 ms for
// one gap and 10 ms: 110.5 ms.
double WireLine::lowerBoundSeconds(const Traffic& traffic) const {
  const std::uint64_t frames = traffic.requests + traffic.replies;
  const std::uint64_t gaps = frames > 0 ? frames - 1 : 0;
  return static_cast<double>(traffic.bytes()) * characterSeconds() +
         static_cast<double>(gaps) * silenceSeconds() +
         static_cast<double>(traffic.replies) * turnaroundSeconds;
}

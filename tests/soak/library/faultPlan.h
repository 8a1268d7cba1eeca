// Which requests of a scenario meet a fault, and what each fault makes of
// the request as the client sees it.
#ifndef HOYMILES_SOAK_FAULT_PLAN_H
#define HOYMILES_SOAK_FAULT_PLAN_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "plantMap.h"
#include "random.h"
#include "simulator/faults.h"
#include "simulator/request.h"
#include "simulator/simulatedDtu.h"

namespace soak {

// A request as the client lived it.
struct Outcome {
  bool succeeded = false;
  std::vector<std::uint16_t> words;  // of a read that succeeded
  bool writeLanded = false;          // the device acted on a write, whatever the client saw
  bool closesLine = false;
  // A whole exception reply with a code that libmodbus knows.
  bool exceptionReply = false;
  // No byte came back within the time-out.
  bool silent = false;
};

// What the client gets for `request` when the device's correct answer is
// `answer` and `fault` (may be null) hits it.
Outcome outcomeOf(const sim::Request& request, const Answer& answer, const sim::Fault* fault);

// Which faults a soak draws. `classic`: a device that answers late within
// the time-out and the settle, or wrongly in ways the Modbus layer itself
// notices. `all` adds the replies that pass for the answer to another
// request: sent twice, late by up to three time-outs, after an exception,
// one request behind, a lying write echo and another port's data block.
enum class FaultSet { classic, all };

// Draws the faults of one scenario by position in the request log. Faults
// are armed on the simulator for the stretch of requests that one operation
// can send, and cleared after it, so the plan always knows exactly which
// request met which fault.
class FaultPlan {
 public:
  FaultPlan(Random& random, std::chrono::milliseconds responseTimeout, FaultSet set);

  // Arms faults for the log positions [first, first + count).
  void arm(sim::SimulatedDtu& simulated, std::size_t first, std::size_t count, bool discovery);
  // Drops the faults of positions from `logSize` on, which no request reached.
  void disarm(sim::SimulatedDtu& simulated, std::size_t logSize);

  // The fault armed for this log position, or null. In the `all` set, a
  // fault whose stray frame could pass for a status reply is armed for
  // requests below the status blocks only, so it may not have applied: the
  // simulator's log says whether it did.
  const sim::Fault* at(std::size_t logIndex) const;

  double rate() const { return faultRate; }

  // Bytes that are never a valid reply to any request the client sends.
  static std::vector<std::uint8_t> garbage(Random& random);

 private:
  sim::Fault draw();
  sim::Fault drawDelay();
  std::chrono::microseconds drawGap();

  Random& random;
  std::chrono::milliseconds responseTimeout;
  FaultSet set;
  double faultRate;
  double closeLineRate;
  bool quietDiscovery;
  std::map<std::size_t, sim::Fault> faults;
};

}  // namespace soak

#endif

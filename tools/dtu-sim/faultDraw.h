#ifndef HOYMILES_DTU_SIM_FAULT_DRAW_H
#define HOYMILES_DTU_SIM_FAULT_DRAW_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "simulator/faults.h"
#include "simulator/request.h"

// Which line faults the simulated DTU meets, and how often: each request
// draws one of `kinds` with probability `rate`.
struct FaultSettings {
  std::vector<sim::FaultKind> kinds;
  double rate = 0.0;
  // The client's response time-out, which late replies are measured against.
  std::chrono::milliseconds clientTimeout{500};

  bool any() const { return rate > 0.0 && !kinds.empty(); }
};

// "badCrc,delay", "all" or "none" (any case); "all" is every kind a serial
// line can carry and the device survives: a fault that closes the line
// would end the simulator's pseudo-terminal. Throws std::invalid_argument
// with the reason for anything else.
std::vector<sim::FaultKind> parseFaultKinds(const std::string& text);

// The text of a fault file: "KINDS RATE" ("badCrc,delay 0.1"), or "none",
// or nothing at all for no faults. Throws std::invalid_argument.
FaultSettings parseFaultFile(const std::string& text, std::chrono::milliseconds clientTimeout);

// Draws the faults of a running simulator, one request at a time.
//
// A late, doubled or repeated frame may reach the client while it waits
// for its next request's answer. A data block carries its microinverter and
// port, so a client can tell a stray one; a status block carries nothing of
// the kind. So such faults hit reads of data blocks only, and a device still
// busy with a held-back frame draws none for the next few requests: that
// would push a status reply past any settle, a fault no client can survive.
class FaultDraw {
 public:
  FaultDraw(FaultSettings settings, std::uint32_t seed);

  std::optional<sim::Fault> draw(const sim::Request& request);

 private:
  sim::Fault make(sim::FaultKind kind);
  std::vector<std::uint8_t> garbage();
  std::chrono::microseconds gap();
  int between(int low, int high);
  bool chance(double probability);

  FaultSettings settings;
  std::mt19937 random;
  int quietRequests = 0;
};

#endif

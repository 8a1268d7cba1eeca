#ifndef HOYMILES_TOOLS_STOP_SIGNALS_H
#define HOYMILES_TOOLS_STOP_SIGNALS_H

#include <chrono>
#include <csignal>

namespace tools {

// Ends a long-running tool cleanly on SIGINT (Ctrl-C) or SIGTERM.
//
// The two signals are blocked while an object lives, in the thread that makes
// it and in every thread started after it, so a signal never cuts a Modbus
// transaction or a register update in half: it waits, pending, until the
// tool asks at a point where stopping is safe. Make it before any thread.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Sleeps for `period` or until a stop signal arrives; true when one did
  // (now or earlier).
  bool waitFor(std::chrono::nanoseconds period);
  // True when a stop signal has arrived, without waiting.
  bool stopRequested();

 private:
  sigset_t stopSet;
  sigset_t previousMask;
  bool stopped = false;
};

}  // namespace tools

#endif

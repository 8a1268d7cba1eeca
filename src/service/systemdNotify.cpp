/*
 * Passes service state to systemd; the leading 0 keeps its environment variables set, so later
 * calls still work.
 */
#include "systemdNotify.h"

#include <systemd/sd-daemon.h>

namespace systemdNotify {

void ready() { sd_notify(0, "READY=1"); }

void stopping() { sd_notify(0, "STOPPING=1"); }

void watchdog() { sd_notify(0, "WATCHDOG=1"); }

void status(const std::string& text) { sd_notify(0, ("STATUS=" + text).c_str()); }

std::chrono::microseconds watchdogPeriod() {
  uint64_t period = 0;
  // Zero and negative error results both yield a zero period.
  if (sd_watchdog_enabled(0, &period) > 0) {
    return std::chrono::microseconds(period);
  }
  return std::chrono::microseconds(0);
}

}  // namespace systemdNotify

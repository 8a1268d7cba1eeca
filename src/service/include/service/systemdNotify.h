#ifndef HOYMILES_SERVICE_SYSTEMD_NOTIFY_H
#define HOYMILES_SERVICE_SYSTEMD_NOTIFY_H

#include <chrono>
#include <string>

// What the service tells systemd (sd_notify). Each call does nothing when
// the service was not started by systemd with Type=notify.
namespace systemdNotify {

// Opens the one socket every later message goes through; call it before
// anything else may take descriptors.
void prepare();
void ready();
void stopping();
void watchdog();
// A line for `systemctl status`.
void status(const std::string& text);
// The watchdog period systemd asked for, zero when none.
std::chrono::microseconds watchdogPeriod();

}  // namespace systemdNotify

#endif

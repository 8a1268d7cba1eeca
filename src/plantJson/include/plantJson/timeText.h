#ifndef HOYMILES_TIME_TEXT_H
#define HOYMILES_TIME_TEXT_H

#include <chrono>
#include <string>

// The two forms in which the outputs write a moment (ISO 8601 / RFC 3339):
// the owner's clock, as a listing shows it, or UTC, as a machine reads it.
enum class TimeForm {
  // Local time with its offset: "2026-06-21T12:00:00+02:00".
  local,
  // UTC: "2026-12-22T06:36:37Z", or with milliseconds "2026-12-22T06:36:37.123Z".
  utc,
};

std::string isoTime(std::chrono::system_clock::time_point time, TimeForm form = TimeForm::local,
                    bool milliseconds = false);

#endif

#ifndef HOYMILES_HTTP_HISTORY_DOCUMENT_H
#define HOYMILES_HTTP_HISTORY_DOCUMENT_H

#include <chrono>
#include <optional>
#include <string>

#include "history/plantHistory.h"

// What /api/history is asked for: a range of wall time, or by default the
// last day of power (as the monotonic clock ages it) and the last 30 days
// of energy.
struct HistoryQuery {
  std::optional<std::chrono::system_clock::time_point> from;
  std::optional<std::chrono::system_clock::time_point> to;
};

// Reads the query's "from" and "to": seconds since 1970 (1767225600), a
// date (2027-01-02, the day's start for "from" and its end for "to", local
// time) or a time (2027-01-02T12:00:00Z, or with an offset such as +01:00;
// local time without one). Absent with `problem` set for anything else.
std::optional<HistoryQuery> parseHistoryQuery(const std::optional<std::string>& from,
                                              const std::optional<std::string>& to,
                                              std::string& problem);

// The document of /api/history:
//   {"span": 86400, "now": 1767351234.5, "first": 1767300000.0,
//    "samples": [[1767300000.0, 812.5, 51234.5], [..., null, ...], ...],
//    "days": [{"day": "2027-01-02", "energy": 10386, "complete": true}, ...],
//    "microinverters": [{"serialNumber": "116190000001", "days": [...]}, ...],
//    "units": {"power": "W", "energy": "Wh"}}
// A sample is its wall time (seconds since 1970), the plant's power (null
// when not every microinverter answered) and, without a range, its age in
// seconds by the monotonic clock, which orders the samples whatever the
// wall clock did. "first" is the oldest sample's wall time (null without
// one); a day is "complete" when it counts from the last reading of the day
// before, rather than from the day's first reading.
std::string historyDocument(const PlantHistory& history, const HistoryQuery& query,
                            PlantHistory::Clock::time_point now,
                            PlantHistory::WallClock::time_point wallNow);

#endif

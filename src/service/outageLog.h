#ifndef HOYMILES_SERVICE_OUTAGE_LOG_H
#define HOYMILES_SERVICE_OUTAGE_LOG_H

#include <chrono>
#include <string>

#include "serviceLog.h"

// What the service logs while the DTU does not answer. A line can stay down
// for days, so a line per refresh would fill the log, yet the log must still
// show that it is down: one line when the outage begins, a reminder after
// 10, 100, 1000, ... failures in a row and at least once an hour, and one
// line when the DTU answers again.
class OutageLog {
 public:
  OutageLog(const ServiceLog& log, std::string what);

  // After each attempt that failed; `why` in a few words.
  void failed(const std::string& why);
  // After each attempt that succeeded.
  void answered();
  bool inOutage() const { return failures > 0; }

 private:
  using Clock = std::chrono::steady_clock;

  const ServiceLog& log;
  std::string what;
  long long failures = 0;
  std::string lastWhy;
  Clock::time_point lastSaid;
};

#endif

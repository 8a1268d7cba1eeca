/*
 * Keeps a long outage from filling the log: the first failure is logged, later ones only at
 * certain counts, after an hour's silence or for a new reason. answered resets the count, so the
 * next outage starts afresh.
 */
#include "outageLog.h"

#include <utility>

namespace {

// True for 10, 100, 1000 and so on: 300 shrinks to 3 and fails.
bool isReminderCount(long long failures) {
  if (failures < 10) {
    return false;
  }
  while (failures % 10 == 0) {
    failures /= 10;
  }
  return failures == 1;
}

}  // namespace

OutageLog::OutageLog(const ServiceLog& log, std::string what) : log(log), what(std::move(what)) {}

void OutageLog::failed(const std::string& why) {
  ++failures;
  const auto now = Clock::now();
  if (failures == 1) {
    log.warning(what + " does not answer: " + why + "; trying again");
  } else if (isReminderCount(failures) || now - lastSaid >= std::chrono::hours(1) ||
             why != lastWhy) {
    log.warning(what + " still does not answer after " + std::to_string(failures) +
                " attempts: " + why);
  } else {
    return;
  }
  lastWhy = why;
  lastSaid = now;
}

void OutageLog::answered() {
  if (failures > 0) {
    log.info(what + " answers again after " + std::to_string(failures) + " failed attempts");
  }
  failures = 0;
  lastWhy.clear();
}

/*
 * Counts failures in a row and passes on the first, the reminders and the end.
 */
#include "link/outageLog.h"

#include <utility>

OutageLog::OutageLog(Output output) : output(std::move(output)) {}

bool OutageLog::isReminderCount(long long failures) {
  if (failures < 10) {
    return false;
  }
  // 1000 shrinks to 1 and passes; 120 stops at 12 and does not.
  while (failures % 10 == 0) {
    failures /= 10;
  }
  return failures == 1;
}

void OutageLog::failed(const std::string& why) {
  ++failures;
  if (failures == 1) {
    say(OutageEvent::Kind::began, why);
  } else if (isReminderCount(failures) || Clock::now() - lastSaid >= std::chrono::hours(1)) {
    say(OutageEvent::Kind::continues, why);
  }
}

void OutageLog::answered() {
  // Said before the reset below, so the event still carries the failure count and whether the DTU
  // had answered earlier.
  if (failures > 0) {
    say(OutageEvent::Kind::ended, {});
  }
  failures = 0;
  everAnswered = true;
}

void OutageLog::say(OutageEvent::Kind kind, const std::string& why) {
  OutageEvent event;
  event.kind = kind;
  event.failures = failures;
  event.why = why;
  event.answeredBefore = everAnswered;
  output(event);
  lastSaid = Clock::now();
}

#ifndef HOYMILES_LINK_OUTAGE_LOG_H
#define HOYMILES_LINK_OUTAGE_LOG_H

#include <chrono>
#include <functional>
#include <string>

// What an outage log has to say; the program words it.
struct OutageEvent {
  enum class Kind {
    began,      // the first attempt that failed
    continues,  // a reminder: the outage goes on
    ended,      // the DTU answered again
  };
  Kind kind = Kind::began;
  // Failed attempts in a row, this one included; for `ended`, the ones
  // before the answer.
  long long failures = 0;
  // Why the last attempt failed, in a few words; empty for `ended`.
  std::string why;
  // Whether the DTU had answered before this outage: one that never did is
  // not yet there rather than gone.
  bool answeredBefore = false;
};

// When to speak while the DTU does not answer. A line can stay down for
// days, so a line per attempt would fill the log, yet the log must still
// show that it is down: one line when the outage begins, a reminder after
// 10, 100, 1000, ... failures in a row and at least once an hour, and one
// line when the DTU answers again. A cause that changes meanwhile waits for
// the next reminder: one that flips at every attempt (a network DTU
// alternately refusing and silent) must not bring a line per attempt.
class OutageLog {
 public:
  using Output = std::function<void(const OutageEvent&)>;

  explicit OutageLog(Output output);

  // After each attempt that failed; `why` in a few words.
  void failed(const std::string& why);
  // After each attempt that succeeded.
  void answered();
  bool inOutage() const { return failures > 0; }

  // True for the failure counts that get a reminder: 10, 100, 1000, ...
  static bool isReminderCount(long long failures);

 private:
  using Clock = std::chrono::steady_clock;

  void say(OutageEvent::Kind kind, const std::string& why);

  Output output;
  long long failures = 0;
  bool everAnswered = false;
  Clock::time_point lastSaid;
};

#endif

#ifndef HOYMILES_DTUCTL_OUTAGE_NOTICE_H
#define HOYMILES_DTUCTL_OUTAGE_NOTICE_H

#include <chrono>
#include <cstddef>
#include <string>

// What watch says on standard error while the DTU does not answer.
//
// A line can stay down for days under a service that logs standard error,
// so a line per refresh would fill the disk, yet the log must still show
// that it is down: one line when the DTU stops answering, a reminder after
// 10, 100, 1000, ... failed refreshes in a row and at least once an hour,
// and one line when it answers again. A DTU that is not there yet when
// watch starts gets the same, worded as a wait.
class OutageNotice {
 public:
  OutageNotice(std::string device, std::chrono::milliseconds interval);

  // After each refresh the DTU did not answer; `why` in a few words.
  void failed(const std::string& why);
  // After each refresh it answered. `reopenedWith`: the microinverters found
  // on a line opened again during the outage, 0 when the old line lived on.
  void answered(std::size_t reopenedWith);

  // True for the failure counts that get a reminder: 10, 100, 1000, ...
  static bool isReminderCount(long long failures);

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::hours longestSilence{1};

  void say(const std::string& message);

  std::string device;
  std::string every;
  long long failures = 0;
  // Until the DTU first answers, an outage is a wait for it to come up.
  bool everAnswered = false;
  Clock::time_point lastSaid;
};

// Seconds as a user typed them: "0.05", "10", "1.5".
std::string secondsText(std::chrono::milliseconds period);

#endif

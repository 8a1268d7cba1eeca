/*
 * Turns a run of failed refreshes into a few lines on standard error. A streak counter decides
 * what is printed: failed() raises it, answered() reports it and sets it back to zero, so one of
 * the two must be called after each refresh. Both print through say(), whose timestamp drives the
 * hourly reminder.
 */
#include "outageNotice.h"

#include <utility>

#include "linkAddress.h"
#include "messages.h"

std::string secondsText(std::chrono::milliseconds period) {
  const long long ms = period.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: 50 ms gives "1050", cut to "050", trimmed to "05", so
    // "0.05". The remainder is not zero here, so the trimming stops at a nonzero digit.
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') {
      fraction.pop_back();
    }
    text += "." + fraction;
  }
  return text;
}

OutageNotice::OutageNotice(std::string device, std::chrono::milliseconds interval)
    : device(std::move(device)), every(secondsText(interval)) {}

// Divides out tens: 100 ends at 1, 120 at 12. The early return also keeps 0 from looping forever.
bool OutageNotice::isReminderCount(long long failures) {
  if (failures < 10) {
    return false;
  }
  while (failures % 10 == 0) {
    failures /= 10;
  }
  return failures == 1;
}

void OutageNotice::failed(const std::string& why) {
  ++failures;
  const std::string check =
      isNetworkAddress(device) ? "the network" : "the adapter, the RS-485 wiring";
  if (failures == 1 && !everAnswered) {
    say("the DTU on " + device + " is not answering yet: " + why + "; retrying every " + every +
        " s (check " + check + " and the DTU's power)");
  } else if (failures == 1) {
    say("the DTU stopped answering on " + device + ": " + why + "; retrying every " + every +
        " s (check " + check + " and the DTU's power)");
  } else if (isReminderCount(failures) || Clock::now() - lastSaid >= longestSilence) {
    say("the DTU on " + device + " has still not answered after " + std::to_string(failures) +
        " failed refreshes: " + why + "; retrying every " + every + " s");
  }
}

void OutageNotice::answered(std::size_t reopenedWith) {
  // Read before the flag is set, or the first answer would be worded "again".
  const bool first = !everAnswered;
  everAnswered = true;
  if (failures == 0) {
    return;
  }
  std::string message =
      "the DTU on " + device + (first ? " is answering after " : " is answering again after ") +
      std::to_string(failures) + (failures == 1 ? " failed refresh" : " failed refreshes");
  if (reopenedWith > 0) {
    message += "; reopened the line and found " + std::to_string(reopenedWith) +
               (reopenedWith == 1 ? " microinverter" : " microinverters");
  }
  say(message);
  failures = 0;
}

void OutageNotice::say(const std::string& message) {
  tools::printError(message);
  lastSaid = Clock::now();
}

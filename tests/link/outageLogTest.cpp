// When an outage is said, and the one sorting of the library's errors.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <string>
#include <vector>

#include "link/lineFault.h"
#include "link/outageLog.h"

namespace {

// Renders an event as one line, so that a test can compare a whole sequence of them with plain
// strings. Each kind shows just the fields that the tests check for it.
std::string said(const OutageEvent& event) {
  switch (event.kind) {
    case OutageEvent::Kind::began:
      return std::string(event.answeredBefore ? "stopped" : "not yet") + ": " + event.why;
    case OutageEvent::Kind::continues:
      return "still after " + std::to_string(event.failures) + ": " + event.why;
    case OutageEvent::Kind::ended:
      return "again after " + std::to_string(event.failures);
  }
  // Reached only by a value outside the three kinds. Without a default in the switch, a compiler
  // can warn when a new kind is not handled.
  return {};
}

}  // namespace

TEST(OutageLogTest, SaysTheStartTheReminderCountsAndTheEndButNotEachChangeOfCause) {
  std::vector<std::string> lines;
  // The callback holds a reference to the lines, so they are declared first and outlive the log.
  OutageLog outage([&lines](const OutageEvent& event) { lines.push_back(said(event)); });
  // A DTU that is not there yet when the program starts, then answers.
  outage.failed("no such device");
  // Adds no line of its own but is counted, hence "again after 2".
  outage.failed("no such device");
  outage.answered();
  // An answer outside an outage says nothing.
  outage.answered();
  // Then 150 failures whose cause flips at each attempt.
  for (int i = 1; i <= 150; ++i) {
    // Odd attempts are "silent" and even ones "refused", so the outage starts with "silent" while
    // the reminders at 10 and 100 carry the cause of their own attempt, "refused".
    outage.failed(i % 2 == 0 ? "refused" : "silent");
  }
  EXPECT_TRUE(outage.inOutage());
  outage.answered();
  EXPECT_FALSE(outage.inOutage());
  // The count starts afresh with the second outage, and "stopped" replaces "not yet" because the
  // DTU has answered by then. The next reminder after 100 would come at 1000, which 150 failures
  // do not reach.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "not yet: no such device",
                       "again after 2",
                       "stopped: silent",
                       "still after 10: refused",
                       "still after 100: refused",
                       "again after 150",
                   }));
}

TEST(OutageLogTest, RemindersComeAtTenAndEachPowerOfTenAfter) {
  // 20 and 1010 are multiples of ten but not powers of it. 1 is a power of ten, yet gets no
  // reminder: the first failure is already said as the start.
  for (const auto& [failures, reminder] : std::vector<std::pair<long long, bool>>{{1, false},
                                                                                  {9, false},
                                                                                  {10, true},
                                                                                  {11, false},
                                                                                  {20, false},
                                                                                  {100, true},
                                                                                  {1000, true},
                                                                                  {1010, false},
                                                                                  {100000, true}}) {
    EXPECT_EQ(OutageLog::isReminderCount(failures), reminder) << failures;
  }
}

// The kind and the text are checked separately because the text alone does not settle the kind: 0
// and ETIMEDOUT read the same but are none and timeOut. For lineGone the system's own error text
// stands in brackets after "the line failed".
TEST(LineFaultTest, EachErrorOfTheLibraryHasOneKindAndOneText) {
  struct Case {
    int error;
    LineFault fault;
    const char* text;
  };
  for (const auto& [error, fault, text] : std::vector<Case>{
           {0, LineFault::none, "no reply within the time-out"},
           {ETIMEDOUT, LineFault::timeOut, "no reply within the time-out"},
           {EMBXILADD, LineFault::exception, "Illegal data address"},
           {EMBXGTAR, LineFault::exception, "Target device failed to respond"},
           {EMBBADCRC, LineFault::badCrc, "Invalid CRC"},
           {EIO, LineFault::lineGone, "the line failed (Input/output error)"},
           {ECONNRESET, LineFault::lineGone, "the line failed (Connection reset by peer)"},
           {EMBBADDATA, LineFault::other, "Invalid data"},
       }) {
    EXPECT_EQ(classifyLineFault(error), fault) << error;
    EXPECT_EQ(lineFaultText(error), text) << error;
  }
}

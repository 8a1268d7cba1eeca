#include "plantJson/timeText.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

std::string isoTime(std::chrono::system_clock::time_point time, TimeForm form, bool milliseconds) {
  const auto sinceEpoch = time.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  // Before 1970 a cast truncates toward zero; the second starts earlier.
  if (seconds > sinceEpoch) {
    seconds -= std::chrono::seconds(1);
  }
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm broken{};
  if (form == TimeForm::local) {
    localtime_r(&whole, &broken);
  } else {
    gmtime_r(&whole, &broken);
  }
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &broken);
  if (milliseconds) {
    length += static_cast<std::size_t>(
        std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis)));
  }
  if (form == TimeForm::utc) {
    std::snprintf(text + length, sizeof text - length, "Z");
    return text;
  }
  // strftime's %z gives +0200; ISO 8601's extended form wants +02:00.
  const long offset = broken.tm_gmtoff;
  const long minutes = std::labs(offset) / 60;
  std::snprintf(text + length, sizeof text - length, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return text;
}

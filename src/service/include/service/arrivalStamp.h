#ifndef HOYMILES_SERVICE_ARRIVAL_STAMP_H
#define HOYMILES_SERVICE_ARRIVAL_STAMP_H

#include <chrono>
#include <optional>

// When what a thread reads in one round of its loop arrived, as well as the
// thread can tell. A thread that waits at most a second at a time hears of
// its input within about a second; when a round begins long after the last
// one ended (the process was stopped, the machine suspended, the thread
// held up), what it reads now may have waited all that while, and is taken
// to have arrived when the last round ended: a command is then judged as
// old as it may be, never younger.
class ArrivalStamp {
 public:
  using Clock = std::chrono::steady_clock;

  // A gap between rounds beyond this is a stall, not a wait.
  static constexpr std::chrono::seconds stall{5};

  // At the start of a round, once its wait is over: when what it reads arrived.
  Clock::time_point roundBegins() {
    const auto now = Clock::now();
    stamp = lastEnd && now - *lastEnd > stall ? *lastEnd : now;
    return stamp;
  }
  // At the end of a round, before the next wait.
  void roundEnds() { lastEnd = Clock::now(); }
  // The stamp of the round under way.
  Clock::time_point current() const { return stamp; }

 private:
  std::optional<Clock::time_point> lastEnd;
  Clock::time_point stamp = Clock::now();
};

#endif

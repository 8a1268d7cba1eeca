#include "common/stopSignals.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace tools {

StopSignals::StopSignals() {
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSet, &previousMask);
}

StopSignals::~StopSignals() { pthread_sigmask(SIG_SETMASK, &previousMask, nullptr); }

bool StopSignals::waitFor(std::chrono::nanoseconds period) {
  if (stopped) {
    return true;
  }
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + period;
  for (;;) {
    const auto left = duration_cast<nanoseconds>(deadline - steady_clock::now());
    const auto wait = left.count() > 0 ? left : nanoseconds(0);
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
    timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    if (sigtimedwait(&stopSet, nullptr, &timeout) != -1) {
      stopped = true;
      return true;
    }
    // EINTR comes from some other signal (a stopped and continued job, for
    // example); keep waiting out the rest of the period.
    if (errno != EINTR || wait.count() == 0) {
      return false;
    }
  }
}

bool StopSignals::stopRequested() { return waitFor(std::chrono::nanoseconds(0)); }

}  // namespace tools

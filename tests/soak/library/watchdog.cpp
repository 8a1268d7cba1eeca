/*
 * A background thread sleeps until the armed deadline and ends the process if it still stands;
 * callers change that state under the mutex.
 */
#include "watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace soak {

// The thread is the last member declared, so the state it reads is already initialised.
Watchdog::Watchdog() : thread([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  thread.join();
}

void Watchdog::arm(std::string what, std::chrono::steady_clock::duration limit) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    current = std::move(what);
    deadline = std::chrono::steady_clock::now() + limit;
    armed = true;
  }
  changed.notify_all();
}

void Watchdog::disarm() {
  std::lock_guard<std::mutex> lock(mutex);
  // Needs no notify: at the old deadline the watcher finds armed false and waits again.
  armed = false;
}

void Watchdog::watch() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    if (!armed) {
      changed.wait(lock);
      continue;
    }
    // Kept to tell a rearm during the wait from a real timeout.
    const auto until = deadline;
    if (changed.wait_until(lock, until) == std::cv_status::timeout && armed && deadline == until &&
        std::chrono::steady_clock::now() >= until) {
      std::fprintf(stderr, "soak: %s did not end in time: the client hangs\n", current.c_str());
      std::fflush(stderr);
      // Skips destructors and exit handlers, which could block on the hung operation.
      std::_Exit(3);
    }
  }
}

}  // namespace soak

// Ends the process when an operation runs far past its bound: a client that
// hangs must fail the soak, not stall it.
#ifndef HOYMILES_SOAK_WATCHDOG_H
#define HOYMILES_SOAK_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace soak {

class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on, `what` must end within `limit`, or the process ends with
  // `what` on standard error and exit status 3.
  void arm(std::string what, std::chrono::steady_clock::duration limit);
  void disarm();

 private:
  void watch();

  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool stopping = false;
  std::string current;
  std::chrono::steady_clock::time_point deadline;
  std::thread thread;
};

}  // namespace soak

#endif

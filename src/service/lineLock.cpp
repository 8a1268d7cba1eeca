#include "lineLock.h"

#include <sys/file.h>

#include <cerrno>
#include <thread>

LineLock::LineLock(int fd, std::chrono::milliseconds patience, const std::function<bool()>& stop)
    : fd(fd) {
  if (fd < 0) {
    locked = true;
    this->fd = -1;
    return;
  }
  // Polled rather than blocking, so that a program that holds the line for
  // ever cannot keep the service from stopping or from its watchdog.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      locked = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // A descriptor that cannot be locked (not a file that flock knows):
      // nothing else can share it through the lock either.
      locked = true;
      this->fd = -1;
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline || (stop && stop())) {
      this->fd = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LineLock::~LineLock() {
  if (fd >= 0 && locked) {
    flock(fd, LOCK_UN);
  }
}

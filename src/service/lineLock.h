#ifndef HOYMILES_SERVICE_LINE_LOCK_H
#define HOYMILES_SERVICE_LINE_LOCK_H

#include <chrono>
#include <functional>

// An advisory lock (flock) on an opened serial line, held for one refresh
// or one write, so that other programs (dtuctl) that take the same lock can
// use the line between two of them.
class LineLock {
 public:
  // Waits at most `patience` for the lock on `fd`, asking `stop` between
  // tries; -1 for `fd` (no line) locks nothing and succeeds.
  LineLock(int fd, std::chrono::milliseconds patience, const std::function<bool()>& stop = {});
  ~LineLock();

  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  // The lock was taken (or there was no line to lock).
  bool held() const { return locked; }

 private:
  int fd;
  bool locked = false;
};

#endif

#ifndef HOYMILES_LINE_LOCK_H
#define HOYMILES_LINE_LOCK_H

#include <chrono>
#include <string>

// An exclusive advisory lock (flock) on a line to the DTU, held while the
// object lives, so that programs sharing one line take turns: each takes it
// for a whole operation (a discovery, a refresh, a write) and frees it
// between operations. Every program that uses the line must take it; the
// lock keeps out no program that does not.
//
// A lock on a serial device and one on its descriptor exclude each other,
// whichever path or descriptor they came through: the lock belongs to the
// device itself. Within one process, two locks on one device exclude each
// other too, so take one at a time.
class LineLock {
 public:
  // Holds nothing.
  LineLock() = default;
  ~LineLock();

  LineLock(LineLock&& other) noexcept;
  LineLock& operator=(LineLock&& other) noexcept;
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  // Locks the open line behind `descriptor`, which stays the caller's (the
  // lock holds a duplicate of it), waiting up to `wait` for another holder to free it (zero: one
  // try).
  static LineLock onDescriptor(int descriptor, std::chrono::milliseconds wait);
  // Opens `path` (a serial device, or a lock file that stands for a line
  // that has no device node, created when `create` is set) and locks it, as
  // onDescriptor does. The lock keeps its own descriptor.
  static LineLock onPath(const std::string& path, std::chrono::milliseconds wait,
                         bool create = false);

  bool held() const { return descriptor != -1; }
  // 0 when held. ETIMEDOUT when another holder kept the line for the whole
  // wait; otherwise the errno of the open or of flock.
  int error() const { return failure; }
  // After ETIMEDOUT, who holds the line as the system's lock table tells
  // it: "pid 1234 (dtud)", several separated by commas; empty when the
  // table does not say (another pid namespace, a lock taken over NFS).
  const std::string& holder() const { return holders; }

  // Frees the line now rather than at destruction.
  void release();

 private:
  explicit LineLock(int descriptor) : descriptor(descriptor) {}
  static LineLock failed(int error, std::string holders);
  // Takes the lock on a descriptor of its own, closed unless the lock is held.
  static LineLock take(int descriptor, std::chrono::milliseconds wait);

  int descriptor = -1;
  int failure = 0;
  std::string holders;
};

#endif

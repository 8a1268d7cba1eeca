#ifndef HOYMILES_ADDRESS_LOCK_H
#define HOYMILES_ADDRESS_LOCK_H

#include <sys/types.h>

#include <chrono>
#include <string>

// An advisory lock that keeps two programs (dtuctl and the service, two
// dtuctl runs) from interleaving their transactions on one DTU: a DTU
// serves one client at a time, and the replies of two would cross.
//
// The lock is an flock() on a lock file named after the link address, so it
// works for any link, also one with no device node to lock (Modbus TCP). A
// holder writes its process id into the file for the message of whoever
// waits. The file stays when the lock is released, so that any program that
// flocks the same file (with this class or not) takes part in the turns; a
// lock taken on a file that someone removed meanwhile is taken again on the
// new one. Two AddressLocks in one process exclude each other too.
//
// A lock file is created readable and writable by its group and readable by
// all (whatever the umask), and one that another user made is opened for
// reading only, which flock() needs no more than: every user of the DTU
// takes part. It is opened without following a symbolic link, and only a
// plain file is locked.
class AddressLock {
 public:
  // The folder that every program sharing a DTU uses when it is there:
  // made by systemd-tmpfiles (hoymiles-dtu.conf), writable by the group
  // dialout only, and the one folder of lock files that dtud's unit may
  // write to under its sandbox (its /tmp is its own, /run/lock read-only).
  static constexpr const char* sharedFolder = "/run/lock/hoymiles-dtu";

  // The lock file for `linkAddress`: "hoymiles-" and the address with every
  // character but letters, digits, '.' and '-' as '_', ".lock", in the
  // shared folder when it is a folder, otherwise in the first folder of
  // /run/lock, $XDG_RUNTIME_DIR and ${TMPDIR:-/tmp} that this process may
  // write to.
  static std::string lockFileFor(const std::string& linkAddress);

  // Locks nothing yet.
  explicit AddressLock(std::string lockFile);
  // Releases the lock if held.
  ~AddressLock();

  AddressLock(const AddressLock&) = delete;
  AddressLock& operator=(const AddressLock&) = delete;

  // Takes the lock, waiting up to `patience` (zero: one try) while another
  // holds it. False with errno EWOULDBLOCK when it stayed held (holder()
  // tells by whom), or the errno of a lock file that cannot be opened:
  // ELOOP for a symbolic link, EINVAL for anything but a plain file.
  // True at once when already held.
  bool acquire(std::chrono::milliseconds patience);
  void release();

  // What keeps the lock file from being used after acquire() failed with
  // `error` other than EWOULDBLOCK, and what to do: one line.
  std::string problem(int error) const;

  bool held() const { return fd >= 0; }
  // The process id the current holder wrote, after a failed acquire; 0 when
  // the file says none.
  pid_t holder() const { return lastHolder; }
  const std::string& path() const { return lockFile; }

 private:
  bool tryOnce();

  std::string lockFile;
  int fd = -1;
  pid_t lastHolder = 0;
};

#endif

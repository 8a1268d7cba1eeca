#include "lineLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The longest pause between two tries. A holder that frees the line for
// only a moment between its operations (a watch with a short interval)
// must still leave a waiter a fair chance.
constexpr std::chrono::milliseconds longestPause{20};

std::string commandOf(const std::string& pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952720 0 EOF",
// the file named by its device's major and minor number in hex and its inode.
std::vector<std::string> holderPidsIn(std::istream& locks, const std::string& fileId) {
  std::vector<std::string> pids;
  std::string line;
  // Bounded: the table holds one line per lock of the whole system.
  for (int lines = 0; lines < 100000 && std::getline(locks, line); ++lines) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, file;
    fields >> id >> kind;
    if (kind == "->") {
      // A waiter, not a holder.
      continue;
    }
    fields >> mode >> access >> pid >> file;
    // The table is read in pieces while other programs take and free their
    // locks, so a line may come twice and one may be missed.
    if (kind == "FLOCK" && file == fileId &&
        std::find(pids.begin(), pids.end(), pid) == pids.end()) {
      pids.push_back(pid);
    }
  }
  return pids;
}

std::string holdersOf(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    return {};
  }
  char fileId[64];
  std::snprintf(fileId, sizeof fileId, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                static_cast<unsigned long long>(status.st_ino));
  std::vector<std::string> pids;
  // A holder missed while the table moved is found by reading it again.
  for (int reading = 0; reading < 5 && pids.empty(); ++reading) {
    std::ifstream locks("/proc/locks");
    pids = holderPidsIn(locks, fileId);
  }
  std::string holders;
  for (const std::string& pid : pids) {
    const std::string name = commandOf(pid);
    holders += (holders.empty() ? "" : ", ") + ("pid " + pid) +
               (name.empty() ? std::string() : " (" + name + ")");
  }
  return holders;
}

}  // namespace

LineLock::~LineLock() { release(); }

LineLock::LineLock(LineLock&& other) noexcept
    : descriptor(std::exchange(other.descriptor, -1)),
      failure(other.failure),
      holders(std::move(other.holders)) {}

LineLock& LineLock::operator=(LineLock&& other) noexcept {
  if (this != &other) {
    release();
    descriptor = std::exchange(other.descriptor, -1);
    failure = other.failure;
    holders = std::move(other.holders);
  }
  return *this;
}

LineLock LineLock::failed(int error, std::string holders) {
  LineLock lock;
  lock.failure = error;
  lock.holders = std::move(holders);
  return lock;
}

LineLock LineLock::onDescriptor(int descriptor, std::chrono::milliseconds wait) {
  // A descriptor of its own for the same open line, so that the lock never
  // acts on a number that the caller closed and the system gave to another file.
  if (descriptor < 0) {
    return failed(EBADF, {});
  }
  const int own = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (own == -1) {
    // EMFILE when the process has no descriptor left: the lock is not held.
    return failed(errno, {});
  }
  return take(own, wait);
}

LineLock LineLock::onPath(const std::string& path, std::chrono::milliseconds wait, bool create) {
  // Opened without becoming the controlling terminal and without waiting
  // for a modem's carrier; the lock needs no reading or writing.
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  const int descriptor = open(path.c_str(), flags, 0644);
  if (descriptor == -1) {
    return failed(errno, {});
  }
  return take(descriptor, wait);
}

LineLock LineLock::take(int descriptor, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
      return LineLock(descriptor);
    }
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) {
      close(descriptor);
      return failed(error, {});
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      std::string holders = holdersOf(descriptor);
      close(descriptor);
      return failed(ETIMEDOUT, std::move(holders));
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, longestPause);
  }
}

void LineLock::release() {
  if (descriptor == -1) {
    return;
  }
  // Explicitly: the lock belongs to the open line, which other descriptors
  // (the caller's) may keep open after this one is closed.
  flock(descriptor, LOCK_UN);
  close(descriptor);
  descriptor = -1;
}

/*
 * Turns a link address into a lock file path and holds an exclusive flock() on that file through
 * an open descriptor. acquire() repeats tryOnce() until it succeeds, the patience runs out or an
 * error other than a busy lock comes up, and errno carries that difference between the two. The
 * descriptor stands for the lock: fd is set once the lock is taken and its file checked, and
 * release() closes it.
 */
#include "addressLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

namespace {

constexpr std::chrono::milliseconds retryPeriod{20};

bool writableFolder(const char* path) {
  struct stat status {};
  return path != nullptr && *path != '\0' && stat(path, &status) == 0 && S_ISDIR(status.st_mode) &&
         access(path, W_OK | X_OK) == 0;
}

// Reads at most 23 bytes, so the zeroed buffer stays terminated; an empty or unreadable file gives
// 0.
pid_t pidIn(int fd) {
  char text[24] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  return n > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
}

}  // namespace

std::string AddressLock::lockFileFor(const std::string& linkAddress) {
  std::string name = "hoymiles-";
  for (const char c : linkAddress) {
    // /dev/ttyUSB0 gives hoymiles-_dev_ttyUSB0.lock: no slash survives, so the name stays one file
    // in the chosen folder.
    const bool kept = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    name += kept ? c : '_';
  }
  name += ".lock";
  const char* const folders[] = {"/run/lock", std::getenv("XDG_RUNTIME_DIR"),
                                 std::getenv("TMPDIR")};
  for (const char* folder : folders) {
    if (writableFolder(folder)) {
      return std::string(folder) + "/" + name;
    }
  }
  return "/tmp/" + name;
}

AddressLock::AddressLock(std::string lockFile) : lockFile(std::move(lockFile)) {}

AddressLock::~AddressLock() { release(); }

bool AddressLock::acquire(std::chrono::milliseconds patience) {
  if (held()) {
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    errno = 0;
    if (tryOnce()) {
      return true;
    }
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(retryPeriod);
  }
}

bool AddressLock::tryOnce() {
  const int file = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (file < 0) {
    return false;
  }
  if (flock(file, LOCK_EX | LOCK_NB) != 0) {
    // pread() and close() may overwrite errno, by which acquire() decides whether to wait.
    const int error = errno;
    lastHolder = pidIn(file);
    close(file);
    errno = error;
    return false;
  }
  // Someone may have removed the file between our open and our lock: then
  // we would hold a lock on a file nobody else will open.
  struct stat opened {};
  struct stat named {};
  if (fstat(file, &opened) != 0 || stat(lockFile.c_str(), &named) != 0 ||
      opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
    close(file);
    // Passed off as a busy lock, so that acquire() tries again and opens the file now at that
    // path.
    errno = EWOULDBLOCK;
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Emptied only under the lock, so a waiter never wipes the holder's id; the lock counts even if
  // this write fails.
  if (ftruncate(file, 0) == 0) {
    [[maybe_unused]] const ssize_t written = pwrite(file, pid.data(), pid.size(), 0);
  }
  fd = file;
  lastHolder = 0;
  return true;
}

void AddressLock::release() {
  if (fd < 0) {
    return;
  }
  close(fd);
  fd = -1;
}

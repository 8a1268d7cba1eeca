#include "addressLock/addressLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    const bool kept = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    name += kept ? c : '_';
  }
  name += ".lock";
  struct stat shared {};
  if (lstat(sharedFolder, &shared) == 0 && S_ISDIR(shared.st_mode)) {
    // Used whether this process may write to it or not: a lock file that
    // another made there is still taken, and one that cannot be made is
    // said so, rather than each program taking turns in a folder of its own.
    return std::string(sharedFolder) + "/" + name;
  }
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
  // No symbolic link is followed, and opening blocks on nothing (a FIFO put
  // in its place).
  constexpr int how = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int file = open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL | how, 0664);
  bool writable = true;
  if (file >= 0) {
    // Whatever the umask (dtud's unit has 0077): every user of the DTU
    // must be able to open it.
    fchmod(file, 0664);
  } else if (errno == EEXIST) {
    file = open(lockFile.c_str(), O_RDWR | how);
    if (file < 0 && (errno == EACCES || errno == EPERM)) {
      // Another user's: flock() needs no more than reading.
      file = open(lockFile.c_str(), O_RDONLY | how);
      writable = false;
    }
    if (file < 0 && errno == ENOENT) {
      // Removed between the two opens: try again.
      errno = EWOULDBLOCK;
      return false;
    }
  }
  if (file < 0) {
    return false;
  }
  struct stat opened {};
  if (fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(file);
    errno = EINVAL;
    return false;
  }
  if (flock(file, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    lastHolder = pidIn(file);
    close(file);
    errno = error;
    return false;
  }
  // Someone may have removed the file between our open and our lock: then
  // we would hold a lock on a file nobody else will open.
  struct stat named {};
  if (lstat(lockFile.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev) {
    close(file);
    errno = EWOULDBLOCK;
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (writable && ftruncate(file, 0) == 0) {
    [[maybe_unused]] const ssize_t written = pwrite(file, pid.data(), pid.size(), 0);
  }
  fd = file;
  lastHolder = 0;
  return true;
}

std::string AddressLock::problem(int error) const {
  const std::string file = "the lock file " + lockFile;
  switch (error) {
    case ELOOP:
      return file +
             " is a symbolic link, which is never followed (another user may have put it "
             "there); remove it";
    case EINVAL:
      return file + " is not a plain file; remove it";
    case EACCES:
    case EPERM:
      return "may not create or open " + lockFile +
             (lockFile.rfind(sharedFolder, 0) == 0
                  ? std::string("; the users of a DTU share it: make this user a member of the "
                                "group dialout, which owns ") +
                        sharedFolder
                  : std::string("; check who owns it and its folder"));
    case EROFS:
      return "the folder of " + lockFile +
             " is read-only here; under systemd, give it in ReadWritePaths= (dtud's unit has " +
             sharedFolder + ", which systemd-tmpfiles makes)";
    default:
      return "cannot take " + file + ": " + std::strerror(error) +
             "; check that its folder may be written to";
  }
}

void AddressLock::release() {
  if (fd < 0) {
    return;
  }
  close(fd);
  fd = -1;
}

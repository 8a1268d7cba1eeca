/*
 * Tests a device path without opening it, in the order existence, kind, permission, and returns at
 * the first failure with advice that fits it. An empty result means that all three tests passed.
 */
#include "deviceCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string serialDeviceProblem(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    // Kept at once, since building the message may change errno.
    const int error = errno;
    if (error == ENOENT) {
      return "cannot open " + path +
             ": no such device; check that the RS-485 adapter is plugged in, or name it with "
             "--device PATH";
    }
    if (error == EACCES) {
      return "cannot open " + path +
             ": permission denied on a folder of its path; check the path or run as a user "
             "who may enter it";
    }
    return "cannot open " + path + ": " + std::strerror(error);
  }
  // Any character device passes, /dev/null too; whether it is a terminal is not asked here.
  if (!S_ISCHR(status.st_mode)) {
    return "cannot use " + path +
           ": not a serial device; name the adapter's device with --device PATH (for example "
           "/dev/ttyUSB0)";
  }
  if (access(path.c_str(), R_OK | W_OK) != 0) {
    const int error = errno;
    if (error == EACCES) {
      return "cannot open " + path +
             ": permission denied; join the group that owns it (usually dialout: sudo usermod "
             "-aG dialout $USER, then log in again)";
    }
    return "cannot open " + path + ": " + std::strerror(error);
  }
  return {};
}

/*
 * Reads the first line of a regular file, and tells a path that names something else, such as a
 * directory or a pipe, from a plain one.
 */
#include "service/plainFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A first line longer than this is no secret anyone typed.
constexpr std::size_t longestLine = 64 * 1024;

}  // namespace

std::optional<std::string> firstLineOf(const std::string& path, std::string& error) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. The type is checked after
  // the open, on the descriptor, so the check is about the very file that is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    error = "it is not a plain file";
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  while (text.find('\n') == std::string::npos && text.size() < longestLine) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error = std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') {
    text.pop_back();
  }
  return text;
}

bool isOtherThanPlainFile(const std::string& path) {
  struct stat status {};
  // An empty path, or one that stat cannot examine, gives false, so false does not mean that a
  // plain file is there.
  return !path.empty() && stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

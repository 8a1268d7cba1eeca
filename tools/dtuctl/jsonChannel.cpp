/*
 * Saves the real standard output with dup, points descriptor 1 at standard error with dup2, and
 * reverses both in the destructor.
 */
#include "jsonChannel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

JsonChannel::JsonChannel() : realStdout(dup(STDOUT_FILENO)) {
  std::cout.flush();
  std::fflush(stdout);
  if (realStdout != -1) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
  }
}

JsonChannel::~JsonChannel() {
  // Buffered trace must leave before descriptor 1 is restored, or it would follow the JSON
  // document.
  std::cout.flush();
  std::fflush(stdout);
  if (realStdout != -1) {
    dup2(realStdout, STDOUT_FILENO);
    close(realStdout);
  }
}

bool JsonChannel::write(const std::string& text) {
  if (realStdout == -1) {
    return false;
  }
  const std::string line = text + "\n";
  std::string::size_type sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::write(realStdout, line.data() + sent, line.size() - sent);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // write may take only part of the line, so the loop goes on from there.
    sent += static_cast<std::string::size_type>(n);
  }
  return true;
}

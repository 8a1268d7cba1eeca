/*
 * Drops debug messages unless verbose is on and passes the others to a sink, one at a time. The
 * sink built here writes to standard error, with a priority prefix for the journal and with the
 * program's name and a label otherwise.
 */
#include "service/serviceLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

ServiceLog::ServiceLog(Sink sink, bool verbose) : sink(std::move(sink)), verboseOn(verbose) {}

void ServiceLog::say(Level level, const std::string& message) const {
  if (level == Level::debug && !verboseOn) {
    return;
  }
  // Held while the sink runs, so a sink must not log through the same object.
  std::lock_guard<std::mutex> lock(mutex);
  sink(level, message);
}

bool ServiceLog::standardErrorIsJournal() {
  // systemd sets this to "device:inode" of the journal's stream. A process inherits it even when
  // its standard error was redirected, so the numbers are compared with the real descriptor.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) {
    return false;
  }
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
    return false;
  }
  struct stat status {};
  if (fstat(STDERR_FILENO, &status) != 0) {
    return false;
  }
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

ServiceLog::Sink ServiceLog::standardError(const std::string& program) {
  // Asked once, when the sink is made; a later redirection goes unnoticed.
  const bool journal = standardErrorIsJournal();
  return [journal, program](Level level, const std::string& message) {
    std::string line;
    if (journal) {
      // The journal names the program itself; the prefix gives the priority.
      line = "<" + std::to_string(static_cast<int>(level)) + ">" + message + "\n";
    } else {
      const char* label = level == Level::error     ? "error: "
                          : level == Level::warning ? "warning: "
                                                    : "";
      line = program + ": " + label + message + "\n";
    }
    ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    (void)written;
  };
}

// Runs the built tools as real child processes, the way a user or a script
// does, and collects what they print and how they end.
#ifndef HOYMILES_TESTS_TOOLS_CHILD_PROCESS_H
#define HOYMILES_TESTS_TOOLS_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace child {

struct Outcome {
  // The exit status, or 128 + the signal that ended the process.
  int status = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct RunOptions {
  std::chrono::milliseconds timeout{20000};
  // Run as this user (and group), for a process that must lack root's rights.
  std::optional<uid_t> user;
};

// Runs `program` with `arguments` to its end (killed after the time-out).
// Its XDG_CACHE_HOME is a folder of its own, removed afterwards, so no run
// sees what another kept there.
Outcome run(const std::string& program, const std::vector<std::string>& arguments,
            const RunOptions& options = {});
// The same with `cacheHome` as XDG_CACHE_HOME, for runs that share it.
Outcome run(const std::string& program, const std::vector<std::string>& arguments,
            const RunOptions& options, const std::string& cacheHome);

// Lines of `text`, without their line ends.
std::vector<std::string> lines(const std::string& text);

// A process that runs while a test talks to it; killed and reaped when the
// object goes, whatever happened in between.
class Background {
 public:
  // `user`: run as this user (and group) instead of the test's own.
  // `cacheHome`: its XDG_CACHE_HOME; unset, a folder of its own (see run).
  Background(const std::string& program, const std::vector<std::string>& arguments,
             std::optional<uid_t> user = std::nullopt,
             std::optional<std::string> cacheHome = std::nullopt);
  ~Background();

  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next line on its standard output; empty when none came in time or
  // the process closed its output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  void signal(int number);
  // Waits for the end; the outcome holds the standard output and error not
  // read yet. timedOut when it did not end in time (it is then killed).
  Outcome wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return processId; }

 private:
  void drain(std::chrono::steady_clock::time_point deadline, bool untilClosed);

  pid_t processId = -1;
  // The cache folder made for this process alone; empty when given one.
  std::string ownCacheHome;
  int outFd = -1;
  int errFd = -1;
  std::string outBuffer;
  std::string errBuffer;
  bool reaped = false;
};

}  // namespace child

#endif

/*
 * Starts a program with its standard output and error on two pipes and gathers both until it ends.
 * spawn forks and hands back the read ends; drain moves what arrives into two buffers, from which
 * readLine takes single lines and wait takes the rest. Both pipes are polled together, since a
 * child blocked on a full error pipe would stop printing. A descriptor of -1 marks a closed pipe,
 * and reaped tells the destructor whether a process is left to kill.
 */
#include "childProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace child {

namespace {

using Clock = std::chrono::steady_clock;

// Failures up to the fork throw; a failed change of user or start of the program shows up later as
// exit status 126 or 127.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            std::optional<uid_t> user, const std::string& cacheHome, int& outFd, int& errFd) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of the new program; the copies dup2 makes in the
  // child lack the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  // Opened while the rights are still the test's own: the user the child
  // becomes may not reach the build folder, but may run what it is handed.
  int programFd = -1;
  if (user) {
    programFd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (programFd < 0) {
      throw std::runtime_error("open " + program + ": " + std::strerror(errno));
    }
  }

  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    if (programFd >= 0) {
      close(programFd);
    }
    throw std::runtime_error(std::string("fork: ") + std::strerror(error));
  }
  if (pid == 0) {
    // A test runner may block signals; the tool must start as from a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // So are signals that a runner started in the background ignores.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGINT, &byDefault, nullptr);
    sigaction(SIGTERM, &byDefault, nullptr);
    sigaction(SIGPIPE, &byDefault, nullptr);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
    if (user) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups. The user's number serves as the group's too.
      if (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0) {
        // _exit, not exit: the forked copy must not run the test's exit handlers or flush its
        // buffered output a second time.
        _exit(126);
      }
      fexecve(programFd, argv.data(), environ);
      _exit(127);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (programFd >= 0) {
    close(programFd);
  }
  // While the parent held a write end, read would never report the end of the output.
  close(out[1]);
  close(err[1]);
  outFd = out[0];
  errFd = err[0];
  return pid;
}

// Turns waitpid's status into what a shell shows: exit(3) gives 3, death by SIGKILL (9) gives 128
// + 9 = 137.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    return WEXITSTATUS(waitStatus);
  }
  if (WIFSIGNALED(waitStatus)) {
    return 128 + WTERMSIG(waitStatus);
  }
  return -1;
}

}  // namespace

// "a\n\nb\n" gives "a", "" and "b": a line end at the very end adds no empty line, and empty text
// gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

Background::Background(const std::string& program, const std::vector<std::string>& arguments,
                       std::optional<uid_t> user, std::optional<std::string> cacheHome) {
  if (!cacheHome) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/hoymiles-child-cache.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    ownCacheHome = pattern;
    cacheHome = pattern;
    // mkdtemp makes the folder for the test's own user alone, so the other user could not write
    // there without this.
    if (user && chown(pattern.c_str(), *user, *user) != 0) {
      throw std::runtime_error(std::string("chown: ") + std::strerror(errno));
    }
  }
  processId = spawn(program, arguments, user, *cacheHome, outFd, errFd);
}

Background::~Background() {
  // Once wait has reaped the child, its number may belong to another process and must not be
  // killed.
  if (!reaped) {
    kill(processId, SIGKILL);
    waitpid(processId, nullptr, 0);
  }
  if (outFd != -1) close(outFd);
  if (errFd != -1) close(errFd);
  if (!ownCacheHome.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(ownCacheHome, ignored);
  }
}

// Reads until both pipes are closed or the deadline passes; with untilClosed false it also returns
// after a round that brought standard output, so that readLine can look for a full line.
void Background::drain(Clock::time_point deadline, bool untilClosed) {
  for (;;) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    const int open = (outFd != -1) + (errFd != -1);
    if (open == 0) {
      return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return;
    }
    bool gotOutput = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd == -1 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      int& fd = i == 0 ? outFd : errFd;
      if (n <= 0) {
        close(fd);
        fd = -1;
        continue;
      }
      (i == 0 ? outBuffer : errBuffer).append(buffer, static_cast<std::size_t>(n));
      gotOutput = gotOutput || i == 0;
    }
    if (!untilClosed && gotOutput) {
      return;
    }
  }
}

std::optional<std::string> Background::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // A line may be left from an earlier read, so the buffer is searched before the deadline is
    // looked at. An unfinished last line is not returned but stays for wait.
    const auto end = outBuffer.find('\n');
    if (end != std::string::npos) {
      std::string line = outBuffer.substr(0, end);
      outBuffer.erase(0, end + 1);
      return line;
    }
    if (outFd == -1 || Clock::now() >= deadline) {
      return std::nullopt;
    }
    drain(deadline, false);
  }
}

void Background::signal(int number) { kill(processId, number); }

Outcome Background::wait(std::chrono::milliseconds timeout) {
  Outcome outcome;
  const auto deadline = Clock::now() + timeout;
  drain(deadline, true);
  int waitStatus = 0;
  for (;;) {
    // A process can close its pipes and still run on, so its end is asked for separately, every 5
    // ms until the deadline.
    const pid_t done = waitpid(processId, &waitStatus, WNOHANG);
    if (done == processId) {
      outcome.status = statusOf(waitStatus);
      break;
    }
    if (Clock::now() >= deadline) {
      outcome.timedOut = true;
      kill(processId, SIGKILL);
      waitpid(processId, &waitStatus, 0);
      outcome.status = statusOf(waitStatus);
      break;
    }
    usleep(5000);
  }
  reaped = true;
  // Whatever is left once the process is gone (a grandchild could hold the
  // pipes open, so only what is there now).
  drain(Clock::now() + std::chrono::milliseconds(50), true);
  outcome.out = std::move(outBuffer);
  outcome.err = std::move(errBuffer);
  return outcome;
}

Outcome run(const std::string& program, const std::vector<std::string>& arguments,
            const RunOptions& options) {
  Background process(program, arguments, options.user);
  return process.wait(options.timeout);
}

Outcome run(const std::string& program, const std::vector<std::string>& arguments,
            const RunOptions& options, const std::string& cacheHome) {
  Background process(program, arguments, options.user, cacheHome);
  return process.wait(options.timeout);
}

}  // namespace child

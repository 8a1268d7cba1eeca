// A serial server in front of a simulated DTU, made of the two socat
// commands a user runs: one stands in for the RS-485-to-Ethernet server
// (the DTU's line carried raw over TCP), the other is the README's recipe,
// a pseudo-terminal linked to that server's port. The client opens path().
#ifndef HOYMILES_TESTS_SERIAL_SERVER_H
#define HOYMILES_TESTS_SERIAL_SERVER_H

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace plant {

class SerialServer {
 public:
  explicit SerialServer(const std::string& dtuLine) {
    const char* tmp = std::getenv("TMPDIR");
    linkPath = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/serial-server-" +
               std::to_string(getpid()) + "-" + std::to_string(++made()) + ".pty";
    for (int attempt = 0; attempt < 10 && port == 0; ++attempt) {
      const int candidate = freePort();
      const pid_t server =
          spawn({"tcp-listen:" + std::to_string(candidate) + ",bind=127.0.0.1,reuseaddr",
                 "file:" + dtuLine + ",raw,echo=0"});
      if (waitUntil([&] { return listening(candidate) || exited(server); }) && !exited(server)) {
        processes.push_back(server);
        port = candidate;
      } else {
        stop(server);  // the port was taken meanwhile; try another
      }
    }
    if (port == 0) {
      throw std::runtime_error("no socat serial server could listen");
    }
    processes.push_back(
        spawn({"pty,link=" + linkPath + ",raw,echo=0", "tcp:127.0.0.1:" + std::to_string(port)}));
    struct stat status {};
    if (!waitUntil([&] { return stat(linkPath.c_str(), &status) == 0; })) {
      throw std::runtime_error("socat made no pseudo-terminal at " + linkPath);
    }
  }
  ~SerialServer() {
    for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
      stop(*it);
    }
    unlink(linkPath.c_str());
  }
  SerialServer(const SerialServer&) = delete;
  SerialServer& operator=(const SerialServer&) = delete;

  const std::string& path() const { return linkPath; }

 private:
  static int& made() {
    static int count = 0;
    return count;
  }

  static pid_t spawn(const std::vector<std::string>& addresses) {
    std::vector<char*> argv;
    std::string program = HOYMILES_SOCAT;
    argv.push_back(program.data());
    std::vector<std::string> copies = addresses;
    for (auto& address : copies) {
      argv.push_back(address.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, HOYMILES_SOCAT, nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start socat");
    }
    return pid;
  }

  static bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
  }

  // socat sometimes goes on after SIGTERM while its peer goes away at the
  // same moment; a few seconds later it is killed, so a test never hangs on it.
  static void stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int tries = 0; tries < 100; ++tries) {
      if (exited(pid)) {
        return;
      }
      usleep(50000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }

  // A port nothing listens on now; socat may still lose it to another
  // program before it binds, which the caller retries.
  static int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
      close(fd);
    }
    return port;
  }

  // Asked of the kernel's table rather than by connecting: the server
  // accepts one connection only, which is the recipe's.
  static bool listening(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      if (line.find(std::string(local) + " 00000000:0000 0A") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Up to 10 s, in steps of 10 ms.
  template <typename Condition>
  static bool waitUntil(Condition&& condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::vector<pid_t> processes;
  std::string linkPath;
  int port = 0;
};

}  // namespace plant

#endif

// systemd's side of sd_notify for a test: a datagram socket named by
// NOTIFY_SOCKET, read as the service manager reads it.
#ifndef HOYMILES_TESTS_DTUD_NOTIFY_SOCKET_H
#define HOYMILES_TESTS_DTUD_NOTIFY_SOCKET_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifySocket() { close(fd); }
  bool ok() const { return bound; }
  // Forgets every datagram received so far.
  void drain() {
    char buffer[512];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  // Every datagram until `until` holds for one of them, or the time-out.
  std::vector<std::string> receiveUntil(const std::function<bool(const std::string&)>& until,
                                        std::chrono::seconds timeout) {
    std::vector<std::string> received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      char buffer[512];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.emplace_back(buffer, static_cast<std::size_t>(n));
        if (until(received.back())) {
          break;
        }
      }
    }
    return received;
  }

 private:
  int fd = -1;
  bool bound = false;
};

#endif

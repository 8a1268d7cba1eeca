#include "service/systemdNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace systemdNotify {

namespace {

// One socket for the process's life, opened with the first message. The
// library's sd_notify opens a socket for every message, and a process whose
// descriptors have all been taken (by a flood of connections) could then
// no longer ping the watchdog.
class NotifySocket {
 public:
  NotifySocket() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) {
      return;
    }
    const std::size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path) {
      return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') {
      // An abstract socket: its name starts with a NUL.
      address.sun_path[0] = '\0';
    }
    addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~NotifySocket() {
    if (fd >= 0) {
      close(fd);
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  void send(const std::string& message) {
    if (fd < 0) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    [[maybe_unused]] const ssize_t sent =
        sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), addressLength);
  }

 private:
  std::mutex mutex;
  int fd = -1;
  sockaddr_un address{};
  socklen_t addressLength = 0;
};

NotifySocket& notifySocket() {
  static NotifySocket socket;
  return socket;
}

}  // namespace

void prepare() { notifySocket(); }

void ready() { notifySocket().send("READY=1"); }

void stopping() { notifySocket().send("STOPPING=1"); }

void watchdog() { notifySocket().send("WATCHDOG=1"); }

void status(const std::string& text) { notifySocket().send("STATUS=" + text); }

std::chrono::microseconds watchdogPeriod() {
  uint64_t period = 0;
  // Zero and negative error results both yield a zero period.
  if (sd_watchdog_enabled(0, &period) > 0) {
    return std::chrono::microseconds(period);
  }
  return std::chrono::microseconds(0);
}

}  // namespace systemdNotify

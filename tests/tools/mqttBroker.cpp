/*
 * Runs a mosquitto process for one object's lifetime. The constructor makes a scratch folder,
 * writes a configuration naming a loopback port, starts the child and polls that port until a TCP
 * connect succeeds. Only a child that passed this probe is moved into `process`, so a non-null
 * `process` both ends the retry loop and marks success. The destructor takes things down in order:
 * child, configuration file, folder.
 */
#include "mqttBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "toolPaths.h"

namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// A port the kernel has just handed out and taken back: free, barring a
// race with another program in the next moments.
int MqttBroker::freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; `getsockname` then overwrites `address` with the port it chose,
  // in network byte order.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
  }
  close(fd);
  return ntohs(address.sin_port);
}

namespace {

bool acceptsConnections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const bool connected =
      fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return connected;
}

std::string scratchFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // `mkdtemp` replaces the six X's in place, so the pattern must be writable and holds the
  // folder's real name on return. An empty TMPDIR counts as unset.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hoymiles-broker-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  return pattern;
}

}  // namespace

MqttBroker::MqttBroker(int port) : folder(scratchFolder()) {
  const std::string config = folder + "/mosquitto.conf";
  // A port chosen by the caller is tried once; a free one again on a race.
  for (int attempt = 0; attempt < (port == 0 ? 5 : 1) && !process; ++attempt) {
    brokerPort = port == 0 ? freePort() : port;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the broker starts reading it. Each attempt overwrites the last one's port.
    std::ofstream(config) << "listener " << brokerPort << " 127.0.0.1\n"
                          << "allow_anonymous true\npersistence false\n";
    auto started = std::make_unique<child::Background>(toolPath::mosquitto,
                                                       std::vector<std::string>{"-c", config});
    // 100 probes 50 ms apart allow about five seconds for each attempt.
    for (int wait = 0; wait < 100; ++wait) {
      if (acceptsConnections(brokerPort)) {
        process = std::move(started);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  if (!process) {
    throw std::runtime_error("mosquitto did not take connections");
  }
}

MqttBroker::~MqttBroker() {
  process.reset();
  std::remove((folder + "/mosquitto.conf").c_str());
  // `rmdir` removes only an empty folder, so the configuration has to go first.
  rmdir(folder.c_str());
}

std::string MqttBroker::address() const { return "127.0.0.1:" + std::to_string(brokerPort); }

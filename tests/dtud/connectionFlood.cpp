#include "connectionFlood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

void sendAll(int fd, const std::string& text) {
  if (!text.empty()) {
    [[maybe_unused]] const ssize_t sent =
        send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

}  // namespace

ConnectionFlood::ConnectionFlood(Settings floodSettings) : settings(std::move(floodSettings)) {
  thread = std::thread([this] { run(); });
}

ConnectionFlood::~ConnectionFlood() {
  stopping = true;
  thread.join();
}

std::map<std::string, std::size_t> ConnectionFlood::statuses() const {
  std::lock_guard<std::mutex> lock(mutex);
  return seen;
}

void ConnectionFlood::run() {
  struct Client {
    int fd;
    bool answered;
  };
  std::vector<Client> clients;
  auto nextTrickle = Clock::now() + settings.every;
  while (!stopping) {
    // At most a hundred new connections a round, so that a server that
    // closes them at once is not met with a busy loop.
    for (int fresh = 0; fresh < 100 && clients.size() < settings.connections; ++fresh) {
      const int fd = connectTo(settings.port);
      if (fd < 0) {
        break;
      }
      ++connected;
      sendAll(fd, settings.opening);
      clients.push_back({fd, false});
    }
    std::vector<pollfd> waits;
    for (const auto& client : clients) {
      waits.push_back({client.fd, POLLIN, 0});
    }
    poll(waits.data(), waits.size(), 50);
    std::vector<Client> kept;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client client = clients[i];
      if ((waits[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        kept.push_back(client);
        continue;
      }
      char buffer[4096];
      const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        const std::string text(buffer, static_cast<std::size_t>(got));
        if (!client.answered && text.rfind("HTTP/1.1 ", 0) == 0 && text.size() >= 12) {
          client.answered = true;
          std::lock_guard<std::mutex> lock(mutex);
          ++seen[text.substr(9, 3)];
        }
        kept.push_back(client);
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        kept.push_back(client);
        continue;
      }
      ++closed;
      close(client.fd);
    }
    clients.swap(kept);
    if (!settings.trickle.empty() && Clock::now() >= nextTrickle) {
      for (const auto& client : clients) {
        sendAll(client.fd, settings.trickle);
      }
      nextTrickle = Clock::now() + settings.every;
    }
  }
  for (const auto& client : clients) {
    close(client.fd);
  }
}

std::optional<int> httpGet(int port, const std::string& path, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  const int fd = connectTo(port);
  if (fd < 0) {
    return std::nullopt;
  }
  sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string received;
  while (Clock::now() < deadline && received.find("\r\n") == std::string::npos) {
    pollfd wait{fd, POLLIN, 0};
    poll(&wait, 1, 100);
    char buffer[512];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  close(fd);
  if (received.rfind("HTTP/1.1 ", 0) != 0 || received.size() < 12) {
    return std::nullopt;
  }
  return std::stoi(received.substr(9, 3));
}

/*
 * Serves Modbus TCP clients from a single thread. run() polls the wake-up descriptor, the listener
 * and the clients; readFrom() collects bytes into ADUs, and serve() passes each on as an RTU frame
 * to the handler and wraps the replies again. clients_ belongs to that thread while it runs, so
 * others only ask: the destructor sets stopRequested_, dropConnections() raises a counter, and
 * both then write to wakeFd_. The waits inside serve() watch wakeFd_ as well, so a slow reply does
 * not hold up a stop or a drop.
 */
#include "simulator/tcpServer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace sim {

namespace {

constexpr std::size_t readChunk = 512;

// Tries the addresses found one by one until one can be bound and listened on; error keeps the
// last failure for the message.
int listenOn(const TcpEndpoint& endpoint, std::uint16_t& boundPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(endpoint.port);
  const int rc = getaddrinfo(endpoint.host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw TcpListenError("cannot find the host " + endpoint.host + ": " + gai_strerror(rc));
  }
  int error = EADDRNOTAVAIL;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 8) != 0) {
      error = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    throw TcpListenError("cannot listen on " + endpoint.host + " port " + service + ": " +
                         std::strerror(error));
  }
  // The port is read back from the socket, since with port 0 the system picks one.
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  boundPort = bound.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

}  // namespace

TcpServer::TcpServer(FrameHandler handler, const TcpEndpoint& endpoint)
    : handler_(std::move(handler)), host_(endpoint.host), maxClients_(endpoint.maxClients) {
  listener_ = listenOn(endpoint, port_);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    // A constructor that throws gets no destructor call, so what is open so far is closed by hand,
    // here and below.
    const int error = errno;
    close(listener_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  // Set before the thread starts: run() clears it when it ends, and setting it later could undo
  // that.
  responderRunning_ = true;
  try {
    thread_ = std::thread(&TcpServer::run, this);
  } catch (...) {
    close(listener_);
    close(wakeFd_);
    throw;
  }
}

TcpServer::~TcpServer() {
  // The flag comes before the wake-up, so the woken thread sees it. Only after the join may
  // clients_ be touched here and the descriptors closed, as the thread polls them until then.
  stopRequested_ = true;
  wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  for (Client& client : clients_) {
    closeClient(client);
  }
  close(listener_);
  close(wakeFd_);
}

std::string TcpServer::address() const {
  const bool ipv6 = host_.find(':') != std::string::npos;
  return "tcp://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

// Returns once the server thread has closed the connections or has ended. It must not be called
// from the handler, which runs on the very thread it waits for.
void TcpServer::dropConnections() {
  std::unique_lock<std::mutex> lock(dropMutex_);
  if (!responderRunning_) {
    return;
  }
  // Callers can share one round: with tickets 4 and 5 waiting, a drop that completes 5 releases
  // both.
  const std::uint64_t ticket = ++dropsRequested_;
  wake();
  dropDone_.wait(lock, [&] { return dropsCompleted_ >= ticket || !responderRunning_; });
}

void TcpServer::run() {
  std::vector<pollfd> fds;
  while (!stopRequested_) {
    fds.assign({{wakeFd_, POLLIN, 0}, {listener_, POLLIN, 0}});
    for (const Client& client : clients_) {
      fds.push_back({client.fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[0].revents & POLLIN) {
      const Wakeup wakeup = takeWakeup();
      if (wakeup == Wakeup::stop) {
        break;
      }
      if (wakeup == Wakeup::drop) {
        dropNow();
      }
      // The other results may name clients that were just closed, so poll again with a fresh list.
      continue;
    }
    if (fds[1].revents & POLLIN) {
      accept();
    }
    // Clients accepted just now have no entry in fds yet.
    for (std::size_t i = 0; i + 2 < fds.size() && !stopRequested_; ++i) {
      // Client i sits at i + 2, after the wake-up descriptor and the listener. accept() only
      // appends, so the indexes still match; fd is negative if the client was closed since the
      // poll.
      if (fds[i + 2].revents != 0 && clients_[i].fd >= 0) {
        readFrom(clients_[i]);
      }
    }
    // Closed clients are removed only here, because readFrom() and serve() work on references into
    // clients_.
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [](const Client& client) { return client.fd < 0; }),
                   clients_.end());
  }
  // However the loop ends, this releases callers still waiting in dropConnections().
  std::lock_guard<std::mutex> lock(dropMutex_);
  responderRunning_ = false;
  dropDone_.notify_all();
}

// The read resets the eventfd counter, so several wake-ups become one. What was asked for is in
// the shared state, and a stop goes before a drop.
TcpServer::Wakeup TcpServer::takeWakeup() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t ignored = read(wakeFd_, &count, sizeof count);
  if (stopRequested_) {
    return Wakeup::stop;
  }
  std::lock_guard<std::mutex> lock(dropMutex_);
  return dropsRequested_ > dropsCompleted_ ? Wakeup::drop : Wakeup::none;
}

void TcpServer::dropNow() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(dropMutex_);
    // Noted before the clients are closed, so a drop asked for meanwhile counts as a new one.
    ticket = dropsRequested_;
  }
  for (Client& client : clients_) {
    closeClient(client);
  }
  std::lock_guard<std::mutex> lock(dropMutex_);
  dropsCompleted_ = ticket;
  dropDone_.notify_all();
}

void TcpServer::accept() {
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    return;
  }
  if (maxClients_ != 0 && open_ >= maxClients_) {
    // A client that closed before this one connected has made room, even
    // if its close has not been read yet.
    for (Client& client : clients_) {
      std::uint8_t byte = 0;
      // MSG_PEEK leaves any data for readFrom(); 0 means that the client has closed and nothing is
      // left to read.
      if (client.fd >= 0 && recv(client.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        closeClient(client);
      }
    }
  }
  if (maxClients_ != 0 && open_ >= maxClients_) {
    // Counted first: the client may see the close before close() returns.
    ++refused_;
    close(fd);
    return;
  }
  // Replies leave in one send() each; Nagle would hold a reply back until
  // the client's acknowledgement of the one before.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Client client;
  client.fd = fd;
  clients_.push_back(std::move(client));
  ++accepted_;
  ++open_;
}

void TcpServer::readFrom(Client& client) {
  std::uint8_t buffer[readChunk];
  const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  if (n <= 0) {
    closeClient(client);
    return;
  }
  client.assembler.feed(buffer, static_cast<std::size_t>(n));
  // One read may bring several requests, and serving one may close the client, so both are checked
  // again each time.
  while (client.fd >= 0 && !stopRequested_) {
    auto adu = client.assembler.nextAdu();
    if (!adu) {
      break;
    }
    serve(client, *adu);
  }
  // A header no client sends leaves the rest of the stream unreadable.
  if (client.assembler.broken()) {
    closeClient(client);
  }
}

void TcpServer::serve(Client& client, const std::vector<std::uint8_t>& adu) {
  const auto header = parseMbapHeader(adu.data(), adu.size());
  const auto frame = rtuFrameOfAdu(adu);
  if (!header || !frame) {
    closeClient(client);
    return;
  }
  const Transmission transmission = handler_(*frame);
  // With otherTransaction the reply does not match its request: 7 becomes 8, and 65535 wraps to 0.
  const std::uint16_t transactionId = transmission.otherTransaction
                                          ? static_cast<std::uint16_t>(header->transactionId + 1)
                                          : header->transactionId;
  for (std::size_t i = 0; i < transmission.frames.size(); ++i) {
    const auto& frameOut = transmission.frames[i];
    // Each delay starts when the frame before has been sent, so they add up: 100 ms and then 50 ms
    // put the second frame at about 150 ms.
    if (frameOut.after.count() > 0 && !waitUntil(Clock::now() + frameOut.after)) {
      return;
    }
    if (client.fd < 0) {
      return;
    }
    // A frame that cannot be wrapped as an ADU is sent as it is.
    std::vector<std::uint8_t> bytes =
        aduOfRtuFrame(transactionId, frameOut.bytes).value_or(frameOut.bytes);
    if (transmission.cutInHalf) {
      bytes.resize(bytes.size() / 2);
    }
    if (!bytes.empty() && !sendAll(client.fd, bytes)) {
      closeClient(client);
      return;
    }
    if (transmission.cutInHalf) {
      break;
    }
  }
  if (transmission.closeLine) {
    closeClient(client);
  }
}

// False tells the caller to give up: a stop, a drop or a failed poll. After a wake-up with
// neither, the time left is worked out again and the wait goes on.
bool TcpServer::waitUntil(Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return true;
    }
    pollfd fd{wakeFd_, POLLIN, 0};
    const int rc = poll(&fd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) {
      return false;
    }
    if (rc > 0) {
      const Wakeup wakeup = takeWakeup();
      if (wakeup == Wakeup::stop) {
        return false;
      }
      if (wakeup == Wakeup::drop) {
        dropNow();
        return false;
      }
    }
  }
}

bool TcpServer::sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may take only a part: 300 of 500 bytes leaves 200 for the next round. MSG_NOSIGNAL
    // makes a closed connection an error here instead of a SIGPIPE that could end the process.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      // A client that leaves its replies unread; wait for room or the stop.
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLOUT, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        return false;
      }
      if (fds[0].revents & POLLIN) {
        const Wakeup wakeup = takeWakeup();
        if (wakeup == Wakeup::drop) {
          // This closes the client being served as well, so sending must not go on.
          dropNow();
        }
        if (wakeup != Wakeup::none) {
          return false;
        }
      }
      continue;
    }
    return false;
  }
  return true;
}

// May be called twice for a client: fd at -1 keeps open_ from being lowered again and a reused
// descriptor from being closed.
void TcpServer::closeClient(Client& client) {
  if (client.fd >= 0) {
    close(client.fd);
    client.fd = -1;
    --open_;
  }
}

void TcpServer::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(wakeFd_, &one, sizeof one);
}

}  // namespace sim

#include "connectionGate.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

// How long an answered connection is read and thrown away before it is
// closed: closing a socket with unread bytes resets it, and the client may
// then lose the answer it was sent.
constexpr std::chrono::seconds lingering{2};
// What chunk sizes may add to a chunked body (see frameRequest).
constexpr std::size_t chunkOverheadBytes = 4096;
// How long a connection just accepted is the last to be closed beyond the
// bound: time enough for a client's request to come and be read.
constexpr std::chrono::seconds freshness{1};

std::string jsonError(const std::string& message) {
  // The messages are the gate's own, plain ASCII without quotes.
  return "{\"error\":\"" + message + "\"}";
}

// A short answer written at once, best effort: the socket's buffer takes
// it, or the client is not reading and misses it.
void sendAnswer(int fd, int status, const char* reason, const std::string& message,
                const char* headers) {
  const std::string body = jsonError(message);
  const std::string text =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n" + headers + "\r\n" + body;
  [[maybe_unused]] const ssize_t sent =
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

ConnectionGate::ConnectionGate(Settings gateSettings, Server serve)
    : settings(std::move(gateSettings)), server(std::move(serve)) {}

ConnectionGate::~ConnectionGate() { stop(); }

bool ConnectionGate::start(std::string& error) {
  epoll = epoll_create1(EPOLL_CLOEXEC);
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll < 0 || wakeFd < 0) {
    error = std::string("cannot set up the HTTP server's connections: ") + std::strerror(errno);
    return false;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wakeFd;
  epoll_ctl(epoll, EPOLL_CTL_ADD, wakeFd, &event);
  pool = std::make_unique<WorkerPool>(settings.workers);
  if (pool->size() == 0) {
    error = "cannot start the HTTP server's worker threads (a limit on memory or threads?)";
    return false;
  }
  try {
    thread = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    error = std::string("cannot start the HTTP server's connection thread: ") + e.what();
    return false;
  }
  return true;
}

void ConnectionGate::stop() {
  stopping = true;
  if (thread.joinable()) {
    wake();
    thread.join();
  }
  if (pool) {
    pool->shutdown();
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [fd, connection] : waiting) {
    close(fd);
  }
  waiting.clear();
  for (int& fd : {std::ref(epoll), std::ref(wakeFd)}) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
}

void ConnectionGate::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
}

void ConnectionGate::admit(int fd) {
  std::lock_guard<std::mutex> lock(mutex);
  // Above the ceiling: the descriptors below it are taken (by the line,
  // the broker and files too, not only by connections), so the bound
  // comes down to what the process has room for.
  const bool aboveCeiling = fd >= settings.descriptorCeiling;
  if (aboveCeiling && held > 0) {
    settings.maxConnections = std::min(settings.maxConnections, held.load());
  }
  // Room first, at once: the next accept must find the descriptor freed.
  const bool room = !stopping && makeRoom();
  if (room && aboveCeiling) {
    // Moved down into the descriptor just freed.
    const int lower = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ::close(fd);
    fd = lower;
  }
  if (!room || fd < 0 || fd >= settings.descriptorCeiling) {
    if (fd >= 0) {
      sendAnswer(fd, 503, "Service Unavailable", "too many connections; try again later",
                 "Retry-After: 10\r\n");
      ::close(fd);
    }
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  ++held;
  Connection connection;
  connection.fd = fd;
  connection.since = Clock::now();
  connection.deadline = connection.since + settings.idleTimeout;
  add(std::move(connection));
}

void ConnectionGate::close(int fd) {
  ::close(fd);
  --held;
}

void ConnectionGate::forget(int fd) {
  epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
  waiting.erase(fd);
  close(fd);
}

void ConnectionGate::add(Connection connection) {
  const int fd = connection.fd;
  epoll_event event{};
  // Edge-triggered: the gate reads all there is at each event, and a
  // connection back from a worker with bytes already waiting gets one when
  // it is added.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.fd = fd;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    return;
  }
  Connection& added = waiting[fd] = std::move(connection);
  if (!added.buffer.empty()) {
    // A pipelined request came with the last one.
    added.phase = Connection::Phase::arriving;
    added.deadline = added.since + settings.requestTimeout;
    look(added);
  }
  // Its deadline may be the next one.
  wake();
}

void ConnectionGate::giveBack(Connection connection) {
  std::lock_guard<std::mutex> lock(mutex);
  if (stopping) {
    close(connection.fd);
    return;
  }
  connection.phase = Connection::Phase::idle;
  connection.fresh = false;
  connection.since = Clock::now();
  connection.deadline = connection.since + settings.idleTimeout;
  add(std::move(connection));
}

ConnectionGate::Clock::time_point ConnectionGate::nextDeadline() const {
  auto next = Clock::now() + std::chrono::seconds(1);
  for (const auto& [fd, connection] : waiting) {
    next = std::min(next, connection.deadline);
  }
  return next;
}

void ConnectionGate::run() {
  epoll_event events[64];
  while (!stopping) {
    Clock::time_point next;
    {
      std::lock_guard<std::mutex> lock(mutex);
      next = nextDeadline();
    }
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    arrival.roundEnds();
    const int ready = epoll_wait(epoll, events, 64, static_cast<int>(std::max<long long>(wait, 0)));
    std::lock_guard<std::mutex> lock(mutex);
    arrival.roundBegins();
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(wakeFd, &count, sizeof count);
        continue;
      }
      const auto found = waiting.find(fd);
      if (found != waiting.end()) {
        onReadable(found->second);
      }
    }
    expire(Clock::now());
  }
}

bool ConnectionGate::makeRoom() {
  while (held >= settings.maxConnections) {
    if (!boundSaid && settings.warn) {
      boundSaid = true;
      settings.warn("HTTP: " + std::to_string(settings.maxConnections) +
                    " connections at once, the most kept; closing the oldest idle ones (a "
                    "client that opens many connections?)");
    }
    // The one left alone longest: answered and closing, then idle, then
    // one still arriving, and last one just accepted, whose request has
    // had no time to come yet (a client's first request must not lose its
    // place to connections idle since their last answer). Those with a
    // worker are never taken.
    const auto now = Clock::now();
    const auto rank = [now](const Connection& c) {
      if (c.phase == Connection::Phase::closing) {
        return 0;
      }
      if (c.phase == Connection::Phase::arriving) {
        return 2;
      }
      return c.fresh && now - c.since < freshness ? 3 : 1;
    };
    Connection* oldest = nullptr;
    for (auto& [fd, connection] : waiting) {
      if (oldest == nullptr || rank(connection) < rank(*oldest) ||
          (rank(connection) == rank(*oldest) && connection.since < oldest->since)) {
        oldest = &connection;
      }
    }
    if (oldest == nullptr) {
      return false;
    }
    // One that looks idle may have sent its request while this thread was
    // busy accepting: it is not idle, and closing it would cut off a client
    // that did nothing wrong. Its bytes are taken in, and another one looked for.
    char byte = 0;
    if (oldest->phase == Connection::Phase::idle &&
        ::recv(oldest->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
      onReadable(*oldest);
      continue;
    }
    if (oldest->phase == Connection::Phase::arriving) {
      sendAnswer(oldest->fd, 503, "Service Unavailable", "too many connections; try again later",
                 "Retry-After: 10\r\n");
    }
    forget(oldest->fd);
  }
  if (held < settings.maxConnections * 3 / 4) {
    boundSaid = false;
  }
  return true;
}

void ConnectionGate::expire(Clock::time_point now) {
  std::vector<int> idle;
  std::vector<int> late;
  for (auto& [fd, connection] : waiting) {
    if (now < connection.deadline) {
      continue;
    }
    (connection.phase == Connection::Phase::arriving ? late : idle).push_back(fd);
  }
  for (const int fd : idle) {
    forget(fd);
  }
  for (const int fd : late) {
    answerAndClose(waiting[fd], 408, "Request Timeout",
                   "the request did not arrive whole within " +
                       std::to_string(settings.requestTimeout.count() / 1000) + " s");
  }
}

void ConnectionGate::onReadable(Connection& connection) {
  const std::size_t cap =
      settings.limits.headBytes + settings.limits.bodyBytes + chunkOverheadBytes + 1;
  char chunk[16384];
  for (;;) {
    if (connection.phase != Connection::Phase::closing && connection.buffer.size() >= cap) {
      break;
    }
    const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      if (connection.phase != Connection::Phase::closing) {
        connection.buffer.append(chunk, static_cast<std::size_t>(got));
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    connection.peerClosed = true;
    break;
  }
  if (connection.phase == Connection::Phase::closing) {
    if (connection.peerClosed) {
      forget(connection.fd);
    }
    return;
  }
  if (connection.phase == Connection::Phase::idle && !connection.buffer.empty()) {
    connection.fresh = false;
    connection.phase = Connection::Phase::arriving;
    connection.since = Clock::now();
    connection.deadline = connection.since + settings.requestTimeout;
  }
  look(connection);
}

void ConnectionGate::look(Connection& connection) {
  const RequestFrame frame = frameRequest(connection.buffer, settings.limits);
  switch (frame.state) {
    case RequestFrame::State::whole:
      dispatch(connection);
      return;
    case RequestFrame::State::headTooLarge:
      answerAndClose(connection, 431, "Request Header Fields Too Large",
                     "the request's head is longer than " +
                         std::to_string(settings.limits.headBytes) + " bytes");
      return;
    case RequestFrame::State::bodyTooLarge:
      answerAndClose(connection, 413, "Payload Too Large", "the request body is too large");
      return;
    case RequestFrame::State::malformed:
      answerAndClose(connection, 400, "Bad Request",
                     "the request's length cannot be told from its head");
      return;
    case RequestFrame::State::incomplete:
      if (connection.peerClosed) {
        forget(connection.fd);
      }
      return;
  }
}

void ConnectionGate::dispatch(Connection& connection) {
  epoll_ctl(epoll, EPOLL_CTL_DEL, connection.fd, nullptr);
  // On the gate's thread the round's stamp; a pipelined request handed
  // back by a worker came with the one just served.
  connection.arrivedAt =
      std::this_thread::get_id() == thread.get_id() ? arrival.current() : Clock::now();
  auto visit = std::make_shared<Connection>(std::move(connection));
  waiting.erase(visit->fd);
  pool->enqueue([this, visit] {
    const bool keep = server(visit->fd, visit->buffer, visit->arrivedAt);
    if (keep && !visit->peerClosed) {
      giveBack(std::move(*visit));
    } else {
      close(visit->fd);
    }
  });
}

void ConnectionGate::answerAndClose(Connection& connection, int status, const char* reason,
                                    const std::string& message, const char* headers) {
  sendAnswer(connection.fd, status, reason, message, headers);
  // What the client still sends is read and dropped for a moment, so that
  // the answer is not lost to a reset.
  ::shutdown(connection.fd, SHUT_WR);
  connection.buffer.clear();
  connection.buffer.shrink_to_fit();
  connection.phase = Connection::Phase::closing;
  connection.since = Clock::now();
  connection.deadline = connection.since + lingering;
  if (connection.peerClosed) {
    forget(connection.fd);
  }
}

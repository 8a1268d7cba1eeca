// The server's front door: what it answers a client that sends too slowly,
// too much or in pieces, before any worker is involved.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/httpServer.h"
#include "service/plantState.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The caller owns the returned descriptor and must close it. A failed connect is only recorded, so
// the descriptor comes back even then and the test goes on to its other checks.
int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Everything the server sends until it closes the connection, or until
// `patience` has passed; `trickle` is sent every `every` meanwhile.
std::string exchange(int port, const std::string& request, const std::string& trickle,
                     std::chrono::milliseconds patience) {
  const int fd = connectTo(port);
  // With an empty request this sends no bytes, which leaves the server with an open but silent
  // connection. MSG_NOSIGNAL matters here and for the trickle: the server may already have closed
  // its end, and a SIGPIPE would then kill the whole test program.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string received;
  const auto deadline = Clock::now() + patience;
  auto nextTrickle = Clock::now() + 200ms;
  while (Clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    // The short wait brings the loop back to the deadline and the trickle even while the server
    // says nothing.
    poll(&wait, 1, 50);
    // Hang-up and error count as readable too, so that recv gets to report the end instead of the
    // loop spinning until the deadline.
    if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[4096];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result a failure such as a reset; either way, what
      // came before is kept and returned.
      if (got <= 0) {
        break;
      }
      received.append(buffer, static_cast<std::size_t>(got));
    }
    if (!trickle.empty() && Clock::now() >= nextTrickle) {
      send(fd, trickle.data(), trickle.size(), MSG_NOSIGNAL);
      nextTrickle = Clock::now() + 200ms;
    }
  }
  close(fd);
  return received;
}

// The status line of each answer in `received`.
std::vector<std::string> statusLines(const std::string& received) {
  std::vector<std::string> lines;
  for (auto at = received.find("HTTP/1.1 "); at != std::string::npos;
       at = received.find("HTTP/1.1 ", at + 1)) {
    // If the line end has not arrived, the length becomes huge and substr cuts it to what is left,
    // so a truncated status line still shows up in the comparison.
    lines.push_back(received.substr(at, received.find("\r\n", at) - at));
  }
  return lines;
}

struct Case {
  const char* what;
  std::string request;
  std::string trickle;
  // The status lines, in order; none: the connection closes unanswered.
  std::vector<std::string> answers;
};

TEST(ConnectionGate, AnswersWhatNoWorkerShouldWaitForAndServesWhatIsWhole) {
  PlantState state;
  HttpServerSettings settings;
  // Port 0 lets the system pick a free one; the cases then ask the running server for its number.
  settings.port = 0;
  // The trickle comes about every 200 ms, well inside the 500 ms idle limit. A trickled request
  // therefore never looks idle, and only the 1000 ms limit on the whole request can end it with a
  // 408.
  settings.idleTimeout = 500ms;
  settings.requestTimeout = 1000ms;
  HttpServer server(settings, state, [](const CommandRequest&, ResultCallback) {});
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;

  const std::string host = "Host: 127.0.0.1\r\n";
  const std::vector<Case> cases = {
      {"a connection that sends nothing is closed once idle", "", "", {}},
      {"a request trickled past its time is answered 408",
       "GET /metrics HTTP/1.1\r\n",
       "X-Slow: 1\r\n",
       {"HTTP/1.1 408 Request Timeout"}},
      {"a head over the bound is answered 431 without the rest",
       "GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'a'),
       "",
       {"HTTP/1.1 431 Request Header Fields Too Large"}},
      {"a body declared over the bound is answered 413 before it comes",
       "POST /api/plant/limit HTTP/1.1\r\n" + host + "Content-Length: 5000\r\n\r\n",
       "",
       {"HTTP/1.1 413 Payload Too Large"}},
      {"a body framed two ways is answered 400",
       "POST /api/plant/limit HTTP/1.1\r\n" + host +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "",
       {"HTTP/1.1 400 Bad Request"}},
      {"pipelined requests are answered in order, and then the connection idles out",
       "GET /metrics HTTP/1.1\r\n" + host + "\r\nGET /nothing HTTP/1.1\r\n" + host + "\r\n",
       "",
       {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"}},
      {"a chunked body is read whole before the request is served",
       "POST /api/plant/limit HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"val\r\n7\r\nue\": 5}\r\n0\r\n\r\n",
       "",
       {"HTTP/1.1 403 Forbidden"}},
  };
  // The cases share one server but open a connection each, so a refused client must not spoil the
  // next one's answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Well past both time-outs: what comes, comes by then.
    const std::string received = exchange(server.port(), c.request, c.trickle, 5s);
    EXPECT_EQ(statusLines(received), c.answers) << received.substr(0, 300);
  }
  server.stop();
}

}  // namespace

#include "http/httpServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <system_error>
#include <utility>

#include "connectionGate.h"
#include "controlDocument.h"
#include "historyDocument.h"
#include "http/commandBody.h"
#include "http/plantDocument.h"
#include "plantPage.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* jsonType = "application/json";
constexpr const char* metricsType = "text/plain; version=0.0.4; charset=utf-8";

// The paths this server knows, with the methods each answers; any other
// method on them is 405, any other path 404.
struct Route {
  std::regex path;
  const char* allow;
};

const std::vector<Route>& knownRoutes() {
  static const std::vector<Route> routes = {
      {std::regex("/"), "GET, HEAD"},
      {std::regex("/metrics"), "GET, HEAD"},
      {std::regex("/api/plant"), "GET, HEAD"},
      {std::regex("/api/history"), "GET, HEAD"},
      {std::regex("/api/events"), "GET"},
      {std::regex("/api/plant/control"), "GET, HEAD"},
      {std::regex("/api/plant/(limit|power|max_power|mode|zero_export)"), "POST"},
      {std::regex("/api/microinverters/[^/]+/(limit|power)"), "POST"},
  };
  return routes;
}

// A loopback address written as an IP literal: 127.0.0.0/8 or ::1.
bool isLoopbackLiteral(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// This machine's loopback as a Host header names it: an IP literal in
// 127.0.0.0/8, [::1], or exactly the name localhost (with its root dot or
// not), each with a port or not. Nothing that merely starts like one: a
// name such as 127.0.0.1.nip.io is another site's, resolved here.
bool isLoopbackHost(const std::string& header) {
  std::string host = header;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    const auto end = host.find(']');
    if (end == std::string::npos) {
      return false;
    }
    port = host.substr(end + 1);
    host = host.substr(1, end - 1);
    if (host.find(':') == std::string::npos) {
      // Brackets hold an IPv6 address only.
      return false;
    }
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon);
    host.resize(colon);
  }
  if (!port.empty() && (port.size() < 2 || port.size() > 6 || port[0] != ':' ||
                        port.find_first_not_of("0123456789", 1) != std::string::npos)) {
    return false;
  }
  for (char& c : host) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return host == "localhost" || host == "localhost." || isLoopbackLiteral(host);
}

bool isLoopbackAddress(const std::string& address) {
  return address == "localhost" || isLoopbackLiteral(address);
}

void sendError(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  // A message may hold a piece of the request (a path); replaced rather
  // than thrown when it is not UTF-8.
  response.set_content(
      Json{{"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace), jsonType);
}

int httpStatusOf(CommandStatus status) {
  switch (status) {
    case CommandStatus::ok:
      return 200;
    case CommandStatus::invalid:
      return 400;
    case CommandStatus::refused:
    case CommandStatus::superseded:
      return 409;
    case CommandStatus::noAnswer:
    case CommandStatus::expired:
      return 504;
    case CommandStatus::partial:
      // The DTU let the command reach only the part of the plant it showed.
      return 502;
  }
  return 500;
}

Json resultJson(const CommandResult& result) {
  Json targets = Json::array();
  for (const auto& target : result.microinverters) {
    targets.push_back({{"serialNumber", std::to_string(target.serialNumber)},
                       {"status", toString(target.status)},
                       {"written", target.written},
                       {"reason", target.reason}});
  }
  Json out = {{"command", toString(result.kind)},
              {"plant", result.plant},
              {"status", toString(result.status)}};
  if (!result.plant) {
    out["serialNumber"] = std::to_string(result.serialNumber);
  }
  out["value"] = result.value ? Json(*result.value) : Json(nullptr);
  out["reason"] = result.reason;
  if (!result.unreached.empty()) {
    out["unreached"] = result.unreached;
  }
  out["microinverters"] = std::move(targets);
  return out;
}

// The first result of one command, handed from the line thread to the
// request's worker thread. Shared, since the request may have given up
// waiting by the time the result comes.
class ResultWaiter {
 public:
  void deliver(const CommandResult& result) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (first || result.notice) {
        return;
      }
      first = result;
    }
    arrived.notify_all();
  }
  std::optional<CommandResult> wait(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_for(lock, patience, [&] { return first.has_value(); });
    return first;
  }

 private:
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<CommandResult> first;
};

std::unique_ptr<PlantHistory> historyInMemory() {
  std::string unused;  // nothing can fail without a file
  return PlantHistory::open(HistorySettings{}, unused);
}

// When the request a worker serves arrived whole, for the commands' age.
thread_local std::chrono::steady_clock::time_point requestArrivedAt;

// Workers beyond the event streams' own, for every other request: an event
// stream never takes the last of them.
constexpr std::size_t requestWorkers = 8;
// How long one write to a client may wait for room in its socket.
constexpr std::chrono::seconds writeTimeout{5};
// Descriptors kept below the HTTP connections' ceiling for the line, the
// broker, the lock and the files the service opens.
constexpr int descriptorReserve = 64;

// Where the HTTP connections' descriptors end, and how many they may take.
// Below the process's limit, and below FD_SETSIZE as well: the MQTT and
// Modbus libraries wait in select(), which watches no descriptor above it,
// so a broker connection made again once HTTP clients held the low
// descriptors would fail. A reserve below the ceiling stays for them.
struct DescriptorBudget {
  int ceiling = 0;
  std::size_t free = 0;
};

DescriptorBudget descriptorBudget() {
  long most = FD_SETSIZE;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    most = std::min<long>(most, static_cast<long>(limit.rlim_cur));
  }
  DescriptorBudget budget;
  budget.ceiling = static_cast<int>(std::max<long>(most - descriptorReserve, 0));
  std::size_t open = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(folder)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) < budget.ceiling) {
        ++open;
      }
    }
    closedir(folder);
  }
  budget.free = static_cast<std::size_t>(budget.ceiling) > open
                    ? static_cast<std::size_t>(budget.ceiling) - open
                    : 0;
  return budget;
}

// The library hands each connection it accepts to its task queue; this one
// gives it straight to the gate, on the accepting thread.
class HandOver : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> job) override { job(); }
  void shutdown() override {}
};

std::string numericAddress(const sockaddr_storage& address, socklen_t length, int& port) {
  char host[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    port = -1;
    return {};
  }
  port = std::atoi(service);
  return host;
}

// A connection whose whole request the gate holds, as the library reads
// and writes it: the request from the gate's bytes, the answer to the
// socket, each write waiting at most `writeTimeout` for room.
class GatedStream : public httplib::Stream {
 public:
  GatedStream(int fd, std::string& buffered) : fd(fd), buffered(buffered) {}
  ~GatedStream() override { buffered.erase(0, position); }

  bool is_readable() const override {
    return position < buffered.size() || waitFor(POLLIN, std::chrono::milliseconds(0));
  }
  bool is_writable() const override {
    return waitFor(POLLOUT, std::chrono::duration_cast<std::chrono::milliseconds>(writeTimeout));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (position < buffered.size()) {
      const std::size_t n = std::min(size, buffered.size() - position);
      std::memcpy(ptr, buffered.data() + position, n);
      position += n;
      return static_cast<ssize_t>(n);
    }
    // The library reads no further than the request the gate framed; what
    // lies beyond is not waited for long.
    if (!waitFor(POLLIN, std::chrono::milliseconds(1000))) {
      return -1;
    }
    return ::recv(fd, ptr, size, 0);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t sent = ::send(fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return sent;
      }
      if (errno != EINTR &&
          !waitFor(POLLOUT, std::chrono::duration_cast<std::chrono::milliseconds>(writeTimeout))) {
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    port = -1;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      ip = numericAddress(address, length, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    port = -1;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      ip = numericAddress(address, length, port);
    }
  }
  socket_t socket() const override { return fd; }

 private:
  bool waitFor(short events, std::chrono::milliseconds patience) const {
    pollfd wait{fd, events, 0};
    int ready = 0;
    do {
      ready = poll(&wait, 1, static_cast<int>(patience.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (wait.revents & (events | POLLHUP | POLLERR)) != 0;
  }

  int fd;
  std::string& buffered;
  std::size_t position = 0;
};

}  // namespace

// The HTTP library with the connections left to the gate: it accepts, the
// gate holds each connection until its request is whole, and a worker then
// has the library parse and answer it.
class HttpServer::Library : public httplib::Server {
 public:
  explicit Library(HttpServer& owner) : owner(owner) {}

  bool serveOne(httplib::Stream& stream, bool& connectionClosed) {
    return process_request(stream, false, connectionClosed, nullptr);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // A response goes out as headers and then a body; without this the body
    // waits for the headers' delayed acknowledgement, 40 ms on Linux.
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    owner.gate->admit(sock);
    return true;
  }

  HttpServer& owner;
};

// The document and the metrics of the newest snapshot, made once per
// snapshot however many clients ask.
class HttpServer::Cache {
 public:
  explicit Cache(MetricsIdentity identity) : identity(std::move(identity)) {}

  std::shared_ptr<const std::string> document(const SnapshotPointer& snapshot) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!documentText || documentSequence != snapshot->sequence) {
      documentText = std::make_shared<const std::string>(plantDocument(*snapshot));
      documentSequence = snapshot->sequence;
    }
    return documentText;
  }

  std::shared_ptr<const std::string> metrics(const SnapshotPointer& snapshot) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!metricsText || metricsSequence != snapshot->sequence) {
      metricsText = std::make_shared<const std::string>(renderMetrics(*snapshot, identity));
      metricsSequence = snapshot->sequence;
    }
    return metricsText;
  }

 private:
  MetricsIdentity identity;
  std::mutex mutex;
  std::shared_ptr<const std::string> documentText;
  std::uint64_t documentSequence = 0;
  std::shared_ptr<const std::string> metricsText;
  std::uint64_t metricsSequence = 0;
};

HttpServer::HttpServer(HttpServerSettings settings, PlantState& plant, CommandSubmitter submit,
                       PlantControlService* control, PlantHistory* history)
    : settings(std::move(settings)),
      plant(plant),
      submit(std::move(submit)),
      control(control),
      token(this->settings.token),
      ownHistory(history == nullptr ? historyInMemory() : nullptr),
      plantHistory(history == nullptr ? ownHistory.get() : history),
      events(this->settings.maxEventClients),
      cache(std::make_unique<Cache>(this->settings.identity)),
      server(std::make_unique<Library>(*this)) {
  routes();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::onSnapshot(const SnapshotPointer& snapshot) {
  events.publish({snapshot->sequence, cache->document(snapshot)});
  // A history of the server's own follows the plant itself, after the
  // event, which clients wait for.
  if (ownHistory) {
    ownHistory->record(*snapshot, PlantHistory::Clock::now());
  }
}

bool HttpServer::start(std::string& error) {
  if (settings.control && token.empty()) {
    error = "control over HTTP needs a bearer token; set one or turn control off";
    return false;
  }
  const DescriptorBudget budget = descriptorBudget();
  if (budget.free < 2 * requestWorkers) {
    error = "the process may open too few files (its limit is " +
            std::to_string(budget.ceiling + descriptorReserve) +
            ") to serve HTTP beside the line and the broker; raise it (ulimit -n, "
            "LimitNOFILE=)";
    return false;
  }
  const auto warn = [this](const std::string& text) {
    if (settings.warn) {
      settings.warn(text);
    }
  };
  ConnectionGate::Settings gateSettings;
  gateSettings.maxConnections = std::min(settings.maxConnections, budget.free);
  if (gateSettings.maxConnections < settings.maxConnections) {
    warn("HTTP: at most " + std::to_string(gateSettings.maxConnections) +
         " connections at once, since the process may open only " +
         std::to_string(budget.ceiling + descriptorReserve) +
         " files (ulimit -n, LimitNOFILE=) and some stay for the line and the broker");
  }
  // An event stream holds its connection; the others need some too.
  if (settings.maxEventClients > gateSettings.maxConnections / 2) {
    settings.maxEventClients = gateSettings.maxConnections / 2;
    events.setMaxClients(settings.maxEventClients);
  }
  gateSettings.descriptorCeiling = budget.ceiling;
  // One worker per event-stream client, and a few for everything else.
  gateSettings.workers = settings.maxEventClients + requestWorkers;
  gateSettings.idleTimeout = settings.idleTimeout;
  gateSettings.requestTimeout = settings.requestTimeout;
  gateSettings.limits.bodyBytes = settings.maxBodyBytes;
  gateSettings.warn = settings.warn;
  gate = std::make_unique<ConnectionGate>(
      gateSettings,
      [this](int fd, std::string& buffered, std::chrono::steady_clock::time_point arrivedAt) {
        return serveRequest(fd, buffered, arrivedAt);
      });
  if (!gate->start(error)) {
    return false;
  }
  if (gate->workers() < gateSettings.workers) {
    // A limit on memory (each worker has a stack of its own) or on threads:
    // what started serves, with fewer event streams, and says so.
    const std::size_t workers = gate->workers();
    const std::size_t streams =
        workers > 2 * requestWorkers ? workers - requestWorkers : workers / 2;
    settings.maxEventClients = std::min(settings.maxEventClients, streams);
    events.setMaxClients(settings.maxEventClients);
    warn("HTTP: the system allowed " + std::to_string(workers) + " of " +
         std::to_string(gateSettings.workers) +
         " worker threads (a limit on memory or threads?); serving at most " +
         std::to_string(settings.maxEventClients) + " event streams at once");
  }
  server->new_task_queue = [] { return new HandOver; };

  // The library's own options would add SO_REUSEPORT, which lets a second
  // server bind the same port and take part of its requests; a port in use
  // must fail instead. SO_REUSEADDR alone lets a restart bind at once.
  server->set_socket_options([this](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listeningSocket = socket;
  });
  errno = 0;
  if (settings.port == 0) {
    boundPort = server->bind_to_any_port(settings.address);
    if (boundPort < 0) {
      boundPort = 0;
    }
  } else if (server->bind_to_port(settings.address, settings.port)) {
    boundPort = settings.port;
  }
  if (boundPort == 0) {
    const int why = errno;
    error = "cannot listen on " + settings.address + " port " + std::to_string(settings.port) +
            ": " +
            (why == EADDRINUSE      ? "another program uses the port; choose another"
             : why == EADDRNOTAVAIL ? "the address is not one of this machine's"
             : why == EACCES        ? "ports below 1024 need privileges; choose a higher one"
                                    : "give an address of this machine and a free port");
    return false;
  }
  // The library listens with a backlog of 5: a page's few requests and a
  // burst of event-stream clients would see dropped connections retried
  // seconds later. Listening again on the bound socket raises it.
  if (listeningSocket >= 0) {
    ::listen(listeningSocket, SOMAXCONN);
  }
  // The newest snapshot goes into the history and the stream at once; the
  // subscription brings every later one.
  subscription = plant.subscribe([this](const SnapshotPointer& snapshot) { onSnapshot(snapshot); });
  onSnapshot(plant.latest());
  try {
    thread = std::thread([this] { server->listen_after_bind(); });
  } catch (const std::system_error& e) {
    plant.unsubscribe(subscription);
    subscription = 0;
    error = std::string("cannot start the HTTP server's thread: ") + e.what();
    return false;
  }
  // A stop before the thread has begun to listen would find nothing to
  // stop, and the thread would then listen for ever.
  for (int wait = 0; wait < 5000 && !server->is_running(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void HttpServer::stop() {
  if (subscription != 0) {
    plant.unsubscribe(subscription);
    subscription = 0;
  }
  events.close();
  server->stop();
  if (thread.joinable()) {
    thread.join();
  }
  if (gate) {
    gate->stop();
  }
}

bool HttpServer::serveRequest(int fd, std::string& buffered,
                              std::chrono::steady_clock::time_point arrivedAt) {
  requestArrivedAt = arrivedAt;
  bool closed = false;
  bool served = false;
  {
    GatedStream stream(fd, buffered);
    served = server->serveOne(stream, closed);
  }
  return served && !closed;
}

void HttpServer::routes() {
  httplib::Server& http = *server;
  http.set_payload_max_length(settings.maxBodyBytes);
  // Reading and its time-outs are the gate's (see ConnectionGate); writing
  // is GatedStream's.

  // A server on the loopback serves this machine's own browsers only. A
  // page from elsewhere can still reach it under a name of its own that
  // resolves to 127.0.0.1 (DNS rebinding) and read the plant; such requests
  // carry that foreign name as their Host and are turned away.
  if (isLoopbackAddress(settings.address)) {
    http.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
      if (isLoopbackHost(request.get_header_value("Host"))) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      sendError(response, 403,
                "this server answers only requests for localhost; set http.listen to serve "
                "other names");
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  http.set_post_routing_handler([this](const httplib::Request&, httplib::Response& response) {
    response.set_header("X-Content-Type-Options", "nosniff");
    if (!settings.allowOrigin.empty()) {
      response.set_header("Access-Control-Allow-Origin", settings.allowOrigin);
      response.set_header("Vary", "Origin");
    }
  });
  // Errors that the library answers itself (a body over the bound, a bad
  // request line) get a body that says what went wrong.
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        if (response.status == 413) {
          sendError(response, 413, "the request body is too large");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));

  const std::string page = plantPageHtml(settings.control);
  http.Get("/", [page](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    // The page brings everything it needs; nothing may come from elsewhere.
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'unsafe-inline'; style-src "
                        "'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
                        "frame-ancestors 'none'");
    response.set_content(page, "text/html; charset=utf-8");
  });

  http.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    const auto metrics = cache->metrics(plant.latest());
    if (control == nullptr) {
      response.set_content(*metrics, metricsType);
      return;
    }
    response.set_content(*metrics + renderControlMetrics(control->status(), settings.identity),
                         metricsType);
  });

  http.Get("/api/plant", [this](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(*cache->document(plant.latest()), jsonType);
  });

  http.Get("/api/plant/control", [this](const httplib::Request&, httplib::Response& response) {
    if (control == nullptr) {
      sendError(response, 404, "this service runs no plant control");
      return;
    }
    response.set_header("Cache-Control", "no-store");
    response.set_content(controlDocument(control->status()), jsonType);
  });

  http.Get("/api/history", [this](const httplib::Request& request, httplib::Response& response) {
    const auto parameter = [&](const char* name) -> std::optional<std::string> {
      if (!request.has_param(name)) {
        return std::nullopt;
      }
      return request.get_param_value(name);
    };
    std::string problem;
    const auto query = parseHistoryQuery(parameter("from"), parameter("to"), problem);
    if (!query) {
      sendError(response, 400, problem);
      return;
    }
    response.set_header("Cache-Control", "no-store");
    response.set_content(historyDocument(*plantHistory, *query, PlantHistory::Clock::now(),
                                         PlantHistory::WallClock::now()),
                         jsonType);
  });

  http.Get("/api/events", [this](const httplib::Request&, httplib::Response& response) {
    std::shared_ptr<EventBroadcaster::Client> client = events.join();
    if (!client) {
      response.set_header("Retry-After", "10");
      sendError(response, 503, "too many event-stream clients; try again later");
      return;
    }
    response.set_header("Cache-Control", "no-store");
    const auto keepAlive = settings.keepAlive;
    response.set_chunked_content_provider(
        "text/event-stream", [client, keepAlive](std::size_t, httplib::DataSink& sink) {
          const auto event = client->next(keepAlive);
          if (client->closed()) {
            sink.done();
            return true;
          }
          std::string chunk;
          if (event) {
            chunk = "id: " + std::to_string(event->id) + "\nevent: plant\ndata: ";
            chunk += *event->data;
            chunk += "\n\n";
          } else {
            chunk = ": keep-alive\n\n";
          }
          return sink.write(chunk.data(), chunk.size());
        });
  });

  // Every command first: control on, and the token.
  const auto admitted = [this](const httplib::Request& request, httplib::Response& response) {
    if (!settings.control) {
      sendError(response, 403, "control over HTTP is off in this service's settings");
      return false;
    }
    if (!token.admits(request.get_header_value("Authorization"))) {
      response.set_header("WWW-Authenticate", "Bearer");
      sendError(response, 401, "a valid bearer token is needed to give commands");
      return false;
    }
    return true;
  };
  const auto command = [this, admitted](const httplib::Request& request,
                                        httplib::Response& response, CommandKind kind,
                                        std::optional<std::string> serialText) {
    if (!admitted(request, response)) {
      return;
    }
    CommandRequest commandRequest;
    commandRequest.kind = kind;
    commandRequest.sentAt = requestArrivedAt;
    if (serialText) {
      const auto serial = parseSerial(*serialText);
      const SnapshotPointer snapshot = plant.latest();
      if (!snapshot->discovered) {
        sendError(response, 503, "the plant is not discovered yet; try again after a refresh");
        return;
      }
      if (!serial || snapshot->find(*serial) == nullptr) {
        sendError(response, 404, "no microinverter " + *serialText + " behind this DTU");
        return;
      }
      commandRequest.serialNumber = *serial;
    }
    std::string problem;
    const auto payload = payloadOf(request.body, problem);
    if (!payload) {
      sendError(response, 400, problem);
      return;
    }
    commandRequest.payload = *payload;

    auto waiter = std::make_shared<ResultWaiter>();
    submit(commandRequest, [waiter](const CommandResult& result) { waiter->deliver(result); });
    const auto result = waiter->wait(settings.commandWait);
    if (!result) {
      response.status = 202;
      response.set_content(
          Json{{"command", toString(kind)},
               {"status", "pending"},
               {"reason", "no result yet; the plant's next events show the value in force"}}
              .dump(),
          jsonType);
      return;
    }
    response.status = httpStatusOf(result->status);
    response.set_content(resultJson(*result).dump(-1, ' ', false, Json::error_handler_t::replace),
                         jsonType);
  };
  const auto kindOf = [](const std::string& name) {
    return name == "limit" ? CommandKind::limit : CommandKind::power;
  };
  // The controller answers at once whether it takes a cap, a mode or zero
  // export; the limits it then writes show in /api/plant/control.
  http.Post(R"(/api/plant/(max_power|mode|zero_export))",
            [this, admitted](const httplib::Request& request, httplib::Response& response) {
              if (!admitted(request, response)) {
                return;
              }
              if (control == nullptr) {
                sendError(response, 404, "this service runs no plant control");
                return;
              }
              std::string problem;
              const auto payload = payloadOf(request.body, problem);
              if (!payload) {
                sendError(response, 400, problem);
                return;
              }
              const std::string name = request.matches[1];
              problem = name == "max_power" ? control->setCap(*payload)
                        : name == "mode"    ? control->setMode(*payload)
                                            : control->setZeroExport(*payload);
              const ControlStatus status = control->status();
              Json answer{{"command", name}, {"status", problem.empty() ? "ok" : "invalid"}};
              if (name == "max_power") {
                answer["target"] = status.target;
              } else if (name == "mode") {
                answer["mode"] = status.mode;
              } else {
                answer["zeroExport"] = status.zeroExport;
              }
              answer["reason"] = problem;
              response.status = problem.empty() ? 200 : 400;
              response.set_content(answer.dump(-1, ' ', false, Json::error_handler_t::replace),
                                   jsonType);
            });
  http.Post(R"(/api/plant/(limit|power))",
            [command, kindOf](const httplib::Request& request, httplib::Response& response) {
              command(request, response, kindOf(request.matches[1]), std::nullopt);
            });
  http.Post(R"(/api/microinverters/([^/]+)/(limit|power))",
            [command, kindOf](const httplib::Request& request, httplib::Response& response) {
              command(request, response, kindOf(request.matches[2]),
                      std::string(request.matches[1]));
            });

  if (!settings.allowOrigin.empty()) {
    http.Options(R"(/api/.*)", [](const httplib::Request&, httplib::Response& response) {
      response.status = 204;
      response.set_header("Access-Control-Allow-Methods", "GET, POST");
      response.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
      response.set_header("Access-Control-Max-Age", "600");
    });
  }

  // Whatever no handler above took: a known path with another method, or
  // an unknown path.
  const auto unmatched = [](const httplib::Request& request, httplib::Response& response) {
    for (const auto& route : knownRoutes()) {
      if (std::regex_match(request.path, route.path)) {
        response.set_header("Allow", route.allow);
        sendError(response, 405,
                  request.method + " is not allowed on " + request.path + "; use " + route.allow);
        return;
      }
    }
    sendError(response, 404, "nothing at " + request.path);
  };
  http.Get(".*", unmatched);
  http.Post(".*", unmatched);
  http.Put(".*", unmatched);
  http.Patch(".*", unmatched);
  http.Delete(".*", unmatched);
  http.Options(".*", unmatched);
}

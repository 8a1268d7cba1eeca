#include "httpServer.h"

#include <httplib.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <utility>

#include "commandBody.h"
#include "controlDocument.h"
#include "historyDocument.h"
#include "plantDocument.h"
#include "plantPage.h"
#include "workerPool.h"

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

// A name or address of this machine's loopback: "localhost", 127.x.x.x or
// ::1, as a Host header gives it (with or without a port).
bool isLoopbackHost(std::string host) {
  if (!host.empty() && host.front() == '[') {
    const auto end = host.find(']');
    return end != std::string::npos && host.substr(1, end - 1) == "::1";
  }
  const auto colon = host.find(':');
  if (colon != std::string::npos) {
    host.resize(colon);
  }
  for (char& c : host) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return host == "localhost" || host.rfind("127.", 0) == 0;
}

bool isLoopbackAddress(const std::string& address) {
  return address == "::1" || address == "localhost" || address.rfind("127.", 0) == 0;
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

}  // namespace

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
                       PlantControlLoop* control, PlantHistory* history)
    : settings(std::move(settings)),
      plant(plant),
      submit(std::move(submit)),
      control(control),
      token(this->settings.token),
      ownHistory(history == nullptr ? historyInMemory() : nullptr),
      plantHistory(history == nullptr ? ownHistory.get() : history),
      events(this->settings.maxEventClients),
      cache(std::make_unique<Cache>(this->settings.identity)),
      server(std::make_unique<httplib::Server>()) {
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
  // One worker per event-stream client, and a few for everything else.
  const std::size_t workers = settings.maxEventClients + 8;
  server->new_task_queue = [workers] { return new WorkerPool(workers); };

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
  thread = std::thread([this] { server->listen_after_bind(); });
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
}

void HttpServer::routes() {
  httplib::Server& http = *server;
  http.set_payload_max_length(settings.maxBodyBytes);
  http.set_read_timeout(std::chrono::seconds(5));
  http.set_write_timeout(std::chrono::seconds(5));
  // A response goes out as headers and then a body; without this the body
  // waits for the headers' delayed acknowledgement, 40 ms on Linux.
  http.set_tcp_nodelay(true);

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

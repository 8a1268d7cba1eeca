#ifndef HOYMILES_HTTP_HTTP_SERVER_H
#define HOYMILES_HTTP_HTTP_SERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "history/plantHistory.h"
#include "http/bearerToken.h"
#include "http/eventBroadcaster.h"
#include "http/metricsRenderer.h"
#include "plantControlService/plantControlService.h"
#include "service/commandPath.h"
#include "service/plantState.h"

class ConnectionGate;

struct HttpServerSettings {
  // Loopback only unless another address is chosen on purpose.
  std::string address = "127.0.0.1";
  // 0 picks a free port (see HttpServer::port()).
  int port = 8080;
  // Commands over HTTP; each then needs the bearer token.
  bool control = false;
  std::string token;
  // The one origin whose pages may call the API from another site; empty
  // sends no CORS header at all, so browsers keep other sites out.
  std::string allowOrigin;
  MetricsIdentity identity;
  // Event-stream clients served at once; each holds a worker thread.
  std::size_t maxEventClients = 100;
  // Connections held at once, idle or not (see ConnectionGate); fewer when
  // the process may open fewer descriptors.
  std::size_t maxConnections = 512;
  // A connection left idle this long is closed, and a request that has not
  // arrived whole this long after its first byte is answered 408.
  std::chrono::milliseconds idleTimeout{5000};
  std::chrono::milliseconds requestTimeout{10000};
  // Told what the server could not have as asked (fewer threads or
  // descriptors than its settings want) and when a bound is reached.
  std::function<void(const std::string&)> warn;
  // Command bodies are a few bytes; anything longer is refused unread.
  std::size_t maxBodyBytes = 1024;
  // How long a command request waits for its result before it is answered
  // 202 (still pending).
  std::chrono::milliseconds commandWait{30000};
  // An event-stream comment at this interval finds clients that have gone.
  std::chrono::milliseconds keepAlive{15000};
};

// Hands a command to the service's one command path (CommandPath::submit).
using CommandSubmitter = std::function<void(const CommandRequest&, ResultCallback)>;

// The service over HTTP: the plant page, Prometheus metrics, the plant as
// JSON, its history, an event stream with one event per refresh, and the
// commands. Everything is served from the snapshots in `plant`; nothing
// here touches the line, and commands go through `submit` with no rule of
// their own. Connections wait in a ConnectionGate until a request has
// arrived whole; a pool of worker threads serves it. With the
// plant controller given, its state is served too (and in /metrics), and a
// cap for the whole plant is one more command. The history is the
// service's (kept across restarts) when given, else one of its own in memory.
class HttpServer {
 public:
  HttpServer(HttpServerSettings settings, PlantState& plant, CommandSubmitter submit,
             PlantControlService* control = nullptr, PlantHistory* history = nullptr);
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address and starts serving on a thread of its own. False
  // when the address cannot be bound; `error` then says why.
  bool start(std::string& error);
  // Ends every event stream, stops serving and waits. Safe to call twice.
  void stop();

  // The port bound, once started.
  int port() const { return boundPort; }

  const PlantHistory& history() const { return *plantHistory; }

 private:
  class Cache;
  class Library;

  void onSnapshot(const SnapshotPointer& snapshot);
  void routes();
  // Serves the whole request at the front of `buffered` (ConnectionGate::Server).
  bool serveRequest(int fd, std::string& buffered, std::chrono::steady_clock::time_point arrivedAt);

  HttpServerSettings settings;
  PlantState& plant;
  CommandSubmitter submit;
  PlantControlService* control;
  BearerToken token;
  std::unique_ptr<PlantHistory> ownHistory;
  PlantHistory* plantHistory;
  EventBroadcaster events;
  std::unique_ptr<Cache> cache;
  std::unique_ptr<Library> server;
  std::unique_ptr<ConnectionGate> gate;
  std::thread thread;
  int subscription = 0;
  int boundPort = 0;
  // The socket the server listens on, once bound.
  int listeningSocket = -1;
};

#endif

#ifndef HOYMILES_HTTP_HTTP_SERVER_H
#define HOYMILES_HTTP_HTTP_SERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bearerToken.h"
#include "commandPath.h"
#include "eventBroadcaster.h"
#include "metricsRenderer.h"
#include "plantControlLoop.h"
#include "plantHistory.h"
#include "plantState.h"

namespace httplib {
class Server;
}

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
// their own. Requests are served by a pool of worker threads. With the
// plant controller given, its state is served too (and in /metrics), and a
// cap for the whole plant is one more command. The history is the
// service's (kept across restarts) when given, else one of its own in memory.
class HttpServer {
 public:
  HttpServer(HttpServerSettings settings, PlantState& plant, CommandSubmitter submit,
             PlantControlLoop* control = nullptr, PlantHistory* history = nullptr);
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

  void onSnapshot(const SnapshotPointer& snapshot);
  void routes();

  HttpServerSettings settings;
  PlantState& plant;
  CommandSubmitter submit;
  PlantControlLoop* control;
  BearerToken token;
  std::unique_ptr<PlantHistory> ownHistory;
  PlantHistory* plantHistory;
  EventBroadcaster events;
  std::unique_ptr<Cache> cache;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int subscription = 0;
  int boundPort = 0;
  // The socket the server listens on, once bound.
  int listeningSocket = -1;
};

#endif

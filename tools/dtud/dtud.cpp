// dtud: the plant's unattended service. Owns one serial line to a Hoymiles
// DTU, keeps the plant in memory and serves it over MQTT with Home Assistant
// discovery, and over HTTP. See `dtud --help`.
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/messages.h"
#include "history/plantHistory.h"
#include "http/bearerToken.h"
#include "http/httpServer.h"
#include "mqtt/mqttBridge.h"
#include "options.h"
#include "plantControlService/controlTopics.h"
#include "plantControlService/plantControlService.h"
#include "service/commandPath.h"
#include "service/plantState.h"
#include "service/serviceLog.h"
#include "service/serviceLoop.h"
#include "service/systemdNotify.h"

namespace {

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken here one
// at a time, so that no signal cuts a transaction or a publish in half.
class Signals {
 public:
  Signals() {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  // The next of them, waiting at most a second; 0 when none came.
  int next() {
    timespec second{1, 0};
    const int number = sigtimedwait(&set, nullptr, &second);
    return number > 0 ? number : 0;
  }

 private:
  sigset_t set;
};

#ifndef HOYMILES_VERSION
#define HOYMILES_VERSION "unknown"
#endif

// The HTTP server's settings from [http]; absent with `problem` set when the
// token file cannot be read.
std::optional<HttpServerSettings> httpServerSettings(const DtudConfig& config,
                                                     std::string& problem) {
  HttpServerSettings settings;
  settings.address = config.http.listen;
  settings.port = config.http.port;
  settings.control = config.http.control;
  settings.token = config.http.token;
  if (!config.http.tokenFile.empty()) {
    std::string why;
    const auto token = readTokenFile(config.http.tokenFile, why);
    if (!token) {
      problem = "cannot read the HTTP token file " + config.http.tokenFile + ": " + why +
                "; put the token on its first line, readable by dtud";
      return std::nullopt;
    }
    settings.token = *token;
  }
  settings.allowOrigin = config.http.allowOrigin;
  settings.identity = {config.mqtt.id, HOYMILES_VERSION};
  return settings;
}

// A secret file that other users may read is no secret; said once at the
// start, without stopping, as a file that worked yesterday should not stop
// a plant today.
void warnAboutOpenSecrets(const DtudConfig& config, const ServiceLog& log) {
  const std::pair<const char*, const std::string*> secretFiles[] = {
      {"MQTT password file", &config.mqtt.passwordFile},
      {"MQTT client key", &config.mqtt.keyFile},
      {"HTTP token file", &config.http.tokenFile}};
  for (const auto& [what, path] : secretFiles) {
    struct stat status {};
    if (path->empty() || stat(path->c_str(), &status) != 0) {
      continue;
    }
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      log.warning(std::string("the ") + what + " " + *path +
                  " may be read by other users; make it readable by dtud only (chmod 600), "
                  "or hand it over with systemd's LoadCredential=");
    }
  }
}

int serve(const DtudConfig& config) {
  // Before any thread, so that every thread inherits the mask.
  Signals signals;
  systemdNotify::prepare();
  ServiceLog log(ServiceLog::standardError("dtud"), config.verbose);
  warnAboutOpenSecrets(config, log);

  PlantState state;
  CommandPath commands(config.commands);
  // Plant power control: a cap, zero export, or a cap that comes by command.
  PlantControlService control(config.plant, state, commands, log);
  // HTTP first: a token file or an address it cannot have ends dtud before
  // any other thread runs or anything is announced on the broker. The
  // history, which only HTTP shows, comes with it; it is made first, so
  // that the server that reads it is gone before it.
  std::unique_ptr<PlantHistory> history;
  std::unique_ptr<HttpServer> http;
  if (config.http.enabled) {
    std::string historyProblem;
    history = PlantHistory::open(config.history, historyProblem);
    if (!historyProblem.empty()) {
      log.warning(historyProblem);
    }
    history->load(PlantHistory::Clock::now(), PlantHistory::WallClock::now());
    std::string problem;
    auto settings = httpServerSettings(config, problem);
    if (settings) {
      settings->warn = [&log](const std::string& text) { log.warning(text); };
      http = std::make_unique<HttpServer>(
          std::move(*settings), state,
          [&commands](const CommandRequest& request, ResultCallback onResult) {
            commands.submit(request, std::move(onResult));
          },
          &control, history.get());
      if (!http->start(problem)) {
        http.reset();
      }
    }
    if (!http) {
      tools::printError(problem);
      return dtudExit::failure;
    }
    // An IPv6 address stands in brackets in a URL.
    const std::string host = config.http.listen.find(':') == std::string::npos
                                 ? config.http.listen
                                 : "[" + config.http.listen + "]";
    log.info("serving the plant over HTTP at http://" + host + ":" + std::to_string(http->port()) +
             "/" + (config.http.control ? " with control" : ""));
    history->start(state, log);
  }

  MqttBridge mqtt(config.mqtt, state, commands, log);
  // The control topics on the bridge's one connection.
  ControlTopics controlTopics(mqtt, control, log);
  const std::string problem = mqtt.start();
  if (!problem.empty()) {
    tools::printError(problem);
    return dtudExit::failure;
  }
  std::string threadProblem = controlTopics.start();
  ServiceLoop loop(config.service, state, commands, log);
  if (threadProblem.empty()) {
    threadProblem = loop.start();
  }
  if (!threadProblem.empty()) {
    tools::printError(threadProblem);
    return dtudExit::failure;
  }
  log.info("serving the DTU on " + config.service.device + " as " + config.mqtt.topicRoot() +
           " on the MQTT broker at " + config.mqtt.host + ":" + std::to_string(config.mqtt.port));
  // The broker is being connected and the line being opened (or waited for).
  systemdNotify::ready();

  for (;;) {
    const int number = signals.next();
    if (number == SIGHUP) {
      log.info("SIGHUP ignored: restart dtud to read its configuration again");
      continue;
    }
    if (number == SIGINT || number == SIGTERM) {
      log.info(std::string("stopping on ") + (number == SIGINT ? "SIGINT" : "SIGTERM"));
      break;
    }
  }
  systemdNotify::stopping();
  // Consumers learn first that the values stop; then the line thread ends
  // and answers what still waited, and the bridge disconnects.
  mqtt.announceOffline();
  controlTopics.stop();
  if (http) {
    http->stop();
  }
  loop.stop();
  // After the line thread: the last refresh is written too.
  if (history) {
    history->stop();
  }
  mqtt.stop();
  return dtudExit::success;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives every thread that allocates an arena of its own, up to
  // eight per core, and each keeps the memory freed in it. dtud's threads
  // (above all the HTTP workers, one per event-stream client) mostly wait,
  // so they share two; over days, that keeps the memory held for past
  // requests to two arenas' worth instead of a hundred.
  mallopt(M_ARENA_MAX, 2);
  tools::setProgramName("dtud");
  ParseOutcome outcome = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&outcome)) {
    return *status;
  }
  const RunRequest& request = std::get<RunRequest>(outcome);
  if (request.checkOnly) {
    std::cout << request.config.configFile << ": no problem found\n";
    return dtudExit::success;
  }
  return serve(request.config);
}

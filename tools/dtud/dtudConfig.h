#ifndef HOYMILES_DTUD_DTUD_CONFIG_H
#define HOYMILES_DTUD_DTUD_CONFIG_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "history/plantHistory.h"
#include "mqtt/mqttSettings.h"
#include "plantControlService/plantControlService.h"
#include "service/commandPath.h"
#include "service/serviceLoop.h"

// The HTTP side of dtud: section [http] of the configuration file.
struct HttpSettings {
  bool enabled = false;
  std::string listen = "127.0.0.1";
  int port = 8080;
  // Commands over HTTP; off unless asked for.
  bool control = false;
  // The bearer token for commands; never logged. A token file wins.
  std::string token;
  std::string tokenFile;
  // The one other origin whose pages may call the API; empty: none.
  std::string allowOrigin;
};

// Everything dtud runs with, from the configuration file and the command
// line (an option wins over the file).
struct DtudConfig {
  // The frame trace is for looking at the line by hand, not for a service's log.
  DtudConfig() { service.link.trace = false; }

  std::string configFile;
  ServiceSettings service;
  CommandSettings commands;
  MqttSettings mqtt;
  HttpSettings http;
  // The power history and the daily energy, kept with [http] enabled. The
  // file as given (history.file), else history.sqlite in systemd's
  // StateDirectory once finishConfig has looked; empty: in memory only.
  std::optional<std::string> historyFile;
  HistorySettings history;
  // The plant cache (plant_cache) as given; once finishConfig has looked,
  // its default, in systemd's StateDirectory or dtuctl's cache; empty: none.
  std::optional<std::string> plantCacheFile;
  bool verbose = false;
  // Sections [plant] and [zero_export]; zero export is on once finishConfig
  // has found it enabled.
  PlantControlSettings plant;
  plantControl::ZeroExportSettings zeroExport;
  bool zeroExportEnabled = false;
  // plant.state_file was given (an empty one keeps nothing).
  bool stateFileGiven = false;
};

// One thing wrong with a configuration, where it was found.
struct ConfigProblem {
  std::string key;   // "mqtt.port"
  int line = 0;      // 0 when not from a line of the file
  std::string what;  // "must be a whole number from 1 to 65535"
};

#endif

/*
 * Turns dtud's arguments into a configuration ready to run or check, or into an exit status.
 * Parsing only records what was typed, as key and text pairs, because the file to read is known
 * only once parsing has ended. The file is then read into the configuration, the recorded settings
 * and names are applied on top, and finishConfig judges the result as a whole. Problems from these
 * steps gather in one list, so that a single run reports them together.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <iostream>
#include <vector>

#include "common/messages.h"
#include "configFile.h"

#ifndef HOYMILES_VERSION
#define HOYMILES_VERSION "unknown"
#endif

namespace {

// The exit statuses at the end repeat the dtudExit constants, so the two must change together.
const char* const helpFooter = R"(
Every setting of the configuration file (see dtud.example.toml) is also an
option; an option wins over the file. True-or-false settings are flags:
--discovery and --no-discovery. The MQTT password and the HTTP token are
read from the file or a file of their own, never from the command line,
where every user could see them.

Topics: <base>/<id>/status (online/offline, retained, the last will),
<base>/<id>/link (up/down), <base>/<id>/plant/..., <base>/<id>/<serial>/...,
<base>/<id>/<serial>/<port>/...; commands on <base>/<id>/<serial>/cmd/limit
(0..100) and .../cmd/power (ON/OFF), or <base>/<id>/plant/cmd/... for every
microinverter; results on the command's topic + /result.

Signals: SIGTERM and SIGINT stop dtud cleanly (status "offline" first);
SIGHUP is ignored (restart dtud to read its configuration again).

Exit status:
  0  stopped by a signal
  1  the service could not start (the broker settings, the credentials)
  2  bad usage or a problem in the configuration; with --check-config,
     every problem is listed with its line and key)";

// One setting as typed, held back until the file has been read; applied earlier, the file would
// overwrite it.
struct Given {
  std::string key;
  std::string text;
};

}  // namespace

// An int in the result means that the process ends with that status, its message already printed.
ParseOutcome parseCommandLine(int argc, char** argv) {
  CLI::App app{"dtud: serves a Hoymiles DTU's plant over MQTT, with Home Assistant discovery",
               "dtud"};
  app.footer(helpFooter);
  app.set_version_flag("--version", std::string("dtud ") + HOYMILES_VERSION);
  app.option_defaults()->always_capture_default(false);

  std::string configFile;
  std::string checkFile;
  app.add_option("-c,--config", configFile, "the configuration file (TOML)");
  app.add_option("--check-config", checkFile,
                 "check the configuration file FILE, say what is wrong, and exit");

  // In the order given, after the file.
  std::vector<Given> given;
  std::vector<std::string> names;
  app.add_option("--name", names,
                 "a microinverter's name, SERIAL=NAME (repeatable; [microinverters.\"SERIAL\"] "
                 "name in the file)");
  for (const auto& info : settingInfos()) {
    if (info.option.empty()) {
      continue;
    }
    const std::string key = info.key;
    if (info.kind == "true or false") {
      // Drops the leading "--", so "--discovery" gives "discovery" and its opposite
      // "--no-discovery". A true-or-false option must therefore begin with two dashes.
      const std::string name = info.option.substr(2);
      app.add_flag_callback(
          info.option,
          [&given, key] {
            given.push_back({key, "true"});
          },
          info.help);
      app.add_flag_callback(
          "--no-" + name,
          [&given, key] {
            given.push_back({key, "false"});
          },
          "not: " + info.help);
    } else {
      // The text is kept unchecked here; applySetting reports a bad value later, beside the file's
      // problems.
      app.add_option_function<std::string>(
          info.option,
          [&given, key](const std::string& text) {
            given.push_back({key, text});
          },
          info.help + " (" + info.kind + "; " + info.key + " in the file)");
    }
  }

  try {
    // CLI11 signals help and version by exceptions derived from ParseError, so their handlers must
    // stand before the general one, or --help would end as bad usage with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    tools::printError(std::string(e.what()) + "; run 'dtud --help' for usage");
    return dtudExit::badConfig;
  }

  RunRequest request;
  // With both "-c a.toml" and "--check-config b.toml", only b.toml is read and nothing is served.
  request.checkOnly = !checkFile.empty();
  const std::string file = request.checkOnly ? checkFile : configFile;
  request.config.configFile = file;
  std::vector<ConfigProblem> problems;
  // A file that could not be parsed at all (or read) tells nothing of what
  // it holds, so nothing is said of what it lacks either.
  bool fileUnread = false;
  // A file is optional: without one, the options alone fill the configuration and finishConfig
  // still judges it.
  if (!file.empty()) {
    problems = readConfigFile(file, request.config);
    fileUnread = std::any_of(problems.begin(), problems.end(),
                             [](const ConfigProblem& p) { return p.key.empty(); });
  }
  for (const auto& option : given) {
    for (auto& problem : applySetting(option.key, option.text, request.config)) {
      // Said of the option the user typed, not of the file's key.
      for (const auto& info : settingInfos()) {
        // A bad --mqtt-port comes back under "mqtt.port" and is renamed to "--mqtt-port".
        if (info.key == problem.key && !info.option.empty()) {
          problem.key = info.option;
        }
      }
      problems.push_back(problem);
    }
  }
  for (const auto& name : names) {
    for (auto& problem : applyName(name, request.config)) {
      problems.push_back(problem);
    }
  }
  // What the whole configuration lacks is said too, but not again of a key
  // already named (an id of the wrong type is also a missing id).
  for (auto& problem : fileUnread ? std::vector<ConfigProblem>{} : finishConfig(request.config)) {
    // The list grows during this loop, so of two finishConfig problems with the same key only the
    // first is kept.
    const bool named = std::any_of(problems.begin(), problems.end(),
                                   [&](const ConfigProblem& p) { return p.key == problem.key; });
    if (!named) {
      problems.push_back(problem);
    }
  }
  if (!problems.empty()) {
    // One line per problem; each says what the setting must be.
    for (const auto& problem : problems) {
      tools::printError(describe(file, problem));
    }
    return dtudExit::badConfig;
  }
  // An unread file leaves at least one problem, so a request returned here has been through
  // finishConfig.
  return request;
}

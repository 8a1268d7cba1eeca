// dtuctl: lists, watches and controls the microinverters behind a Hoymiles
// DTU over Modbus RTU or Modbus TCP. See `dtuctl --help` for the commands and
// exit statuses.
#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/messages.h"
#include "common/stopSignals.h"
#include "dtuLink.h"
#include "exitStatus.h"
#include "hoymiles/dtu.h"
#include "hoymiles/linkAddress.h"
#include "jsonChannel.h"
#include "link/lineFault.h"
#include "link/lineSession.h"
#include "link/outageLog.h"
#include "options.h"
#include "plantJson/plantJson.h"
#include "plantJson/plantTotals.h"
#include "plantLimit.h"
#include "textListing.h"

namespace {

std::string serialList(const std::vector<long long>& serials) {
  std::string text;
  for (long long serial : serials) {
    text += (text.empty() ? "" : ", ") + std::to_string(serial);
  }
  return text;
}

// Where the listings go: the text listing on standard output, or one JSON
// document (a line for watch) through the JSON channel.
class Listing {
 public:
  Listing(const DtuctlConfig& config, JsonChannel* json) : config(config), json(json) {}

  // One listing of the chosen microinverters. False, with the message
  // printed, when it could not be written whole (a full disk, a closed pipe).
  bool show(Dtu& dtu, bool oneLine) {
    const auto now = std::chrono::system_clock::now();
    errno = 0;
    if (json != nullptr) {
      PlantJsonOptions options;
      options.serials = config.serials;
      options.valueNames = config.valueNames;
      options.ratedPowerOf = [this](const Microinverter& microinverter) {
        return ratedPowerOf(microinverter);
      };
      options.nameOf = [this](const Microinverter& microinverter) { return nameOf(microinverter); };
      const auto document = plantToJson(dtu, now, options);
      if (json->write(document.dump(oneLine ? -1 : 2))) {
        return true;
      }
      return failed(errno);
    }
    const PlantTotals totals = plantTotals(chosenMicroinverters(dtu, config.serials));
    char power[64];
    std::snprintf(power, sizeof power, "%.1f", totals.pvPower);
    std::cout << "Time: " << isoTime(now) << '\n'
              << "Plant Power: " << power << "W\n"
              << "Plant Today Production: " << totals.todayProduction << "Wh\n"
              << "Plant Total Production: " << totals.totalProduction << "Wh\n"
              << '\n';
    TextListingOptions text;
    text.serials = config.serials;
    text.valueNames = config.valueNames;
    text.shortNames = config.shortNames;
    text.today = config.today;
    text.total = config.total;
    if (!config.names.empty()) {
      text.nameOf = [this](const Microinverter& microinverter) { return nameOf(microinverter); };
    }
    if (!config.ratedPowers.empty()) {
      text.ratedPowerOf = [this](const Microinverter& microinverter) {
        return ratedPowerOf(microinverter);
      };
    }
    printTextListing(dtu, text, std::cout);
    std::cout.flush();
    if (std::cout) {
      return true;
    }
    return failed(errno);
  }

 private:
  std::optional<double> ratedPowerOf(const Microinverter& microinverter) const {
    return config.ratedPowers.of(microinverter.serialNumber,
                                 static_cast<int>(microinverter.ports.size()));
  }
  const std::string* nameOf(const Microinverter& microinverter) const {
    return config.names.find(microinverter.serialNumber);
  }

  static bool failed(int error) {
    tools::printError(std::string("cannot write the listing to standard output") +
                      (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) +
                      "; check the disk or the program reading it, or send it elsewhere");
    return false;
  }

  const DtuctlConfig& config;
  JsonChannel* json;
};

// `firstRefresh`: the refresh already made, which checked a cached plant.
int list(LineSession& session, const DtuctlConfig& config, Listing& listing,
         const std::optional<RefreshOutcome>& firstRefresh) {
  // Right after a discovery in runs the session serves its refresh, unless
  // it could read a block only with the walk's read, which gives no values:
  // then this refresh reads them.
  const PlantAnswer answer = judgeRefresh(
      firstRefresh ? *firstRefresh
                   : session.refresh(config.serials, RefreshScope::dataAndStatus).outcome,
      config.serials);
  Dtu& dtu = *session.dtu();
  if (answer.mapChanged) {
    tools::printError("the DTU on " + linkDescription(config) +
                      " answered the refresh with a data block of another microinverter or "
                      "port than discovery found there; its plant changed or its replies are "
                      "out of step: try again");
    return exitStatus::noAnswer;
  }
  if (!answer.anyFresh) {
    // Nothing this refresh read: a listing would show only old values.
    tools::printError("the DTU on " + linkDescription(config) + " did not answer " +
                      answer.whatFailed + " of the refresh: " + session.whyNoAnswer(answer.error) +
                      "; check " + wayToTheDtu(config.device) +
                      " and the DTU's power, or give a longer --timeout, then try again");
    return exitStatus::noAnswer;
  }
  if (!listing.show(dtu, false)) {
    return exitStatus::noAnswer;
  }
  if (!answer.allFresh) {
    const bool one = answer.stale.size() == 1;
    tools::printError(std::string(one ? "microinverter " : "microinverters ") +
                      serialList(answer.stale) + (one ? " was" : " were") +
                      " listed with old values (see the data age): the DTU did not answer " +
                      answer.whatFailed + ": " + session.whyNoAnswer(answer.error) +
                      "; check the DTU and try again");
    return exitStatus::noAnswer;
  }
  return exitStatus::success;
}

// What watch says on standard error while the DTU does not answer, at the
// times the outage log chooses. `reopenedWith`: the microinverters found on
// a line opened again during the outage, 0 when the old line lived on.
class OutageWords {
 public:
  OutageWords(const DtuctlConfig& config, const std::size_t& reopenedWith)
      : device(config.device),
        every(secondsText(config.interval)),
        check(isNetworkAddress(config.device) ? "the network" : "the adapter, the RS-485 wiring"),
        reopenedWith(reopenedWith) {}

  void operator()(const OutageEvent& event) const {
    const std::string failures = std::to_string(event.failures);
    switch (event.kind) {
      case OutageEvent::Kind::began:
        tools::printError((event.answeredBefore
                               ? "the DTU stopped answering on " + device + ": "
                               : "the DTU on " + device + " is not answering yet: ") +
                          event.why + "; retrying every " + every + " s (check " + check +
                          " and the DTU's power)");
        return;
      case OutageEvent::Kind::continues:
        tools::printError("the DTU on " + device + " has still not answered after " + failures +
                          " failed refreshes: " + event.why + "; retrying every " + every + " s");
        return;
      case OutageEvent::Kind::ended: {
        std::string message =
            "the DTU on " + device +
            (event.answeredBefore ? " is answering again after " : " is answering after ") +
            failures + (event.failures == 1 ? " failed refresh" : " failed refreshes");
        if (reopenedWith > 0) {
          message += "; reopened the line and found " + std::to_string(reopenedWith) +
                     (reopenedWith == 1 ? " microinverter" : " microinverters");
        }
        tools::printError(message);
        return;
      }
    }
  }

 private:
  std::string device;
  std::string every;
  std::string check;
  const std::size_t& reopenedWith;
};

// Goes on through an outage: a silent DTU is asked again on the same line;
// a serial line that is gone is closed, and opened again, with the plant
// rediscovered, once the device is back; a network DTU is connected to
// again by the next refresh. A DTU that is not there yet when watch starts
// is waited for the same way. Meanwhile the last plant found is listed with
// its rising data age.
int watch(const DtuctlConfig& config, Listing& listing, tools::StopSignals& stop) {
  LineSession session(sessionSettingsOf(config, [&stop] { return stop.stopRequested(); }));
  DtuctlPlant source(config, session, DtuctlPlant::CachedCheck::byTheRefreshes);
  std::size_t reopenedWith = 0;
  OutageLog outage(OutageWords(config, reopenedWith));
  // Whether the session's plant may be listed: not one that its first
  // refresh found to be another than the cache said.
  bool plantListed = false;
  bool checkPending = false;
  // Refreshes since the line was opened; status at the first and every Nth.
  long long onThisLine = 0;
  // A device that goes away is "gone"; one that was never there in this
  // run is not plugged in yet, or misnamed.
  const auto missingDevice = [&session] {
    return session.deviceSeen()
               ? "the device is gone"
               : "there is no such device yet (check that the adapter is plugged in and "
                 "the --device path)";
  };
  for (long long done = 0; !stop.stopRequested();) {
    const auto started = std::chrono::steady_clock::now();
    bool answered = false;
    bool refreshed = false;
    std::string why;
    if (!session.isOpen()) {
      const LineProblem problem = session.open(source);
      if (!problem.any()) {
        onThisLine = 0;
        plantListed = true;
        checkPending = source.checkPending();
        reopenedWith = session.dtu()->getMicroinverters().size();
      } else {
        if (problem.kind == LineProblem::Kind::plant &&
            source.status() == exitStatus::unknownSerial) {
          tools::printError(problem.detail);
          return source.status();
        }
        why = session.deviceIsGone()                     ? missingDevice()
              : problem.kind == LineProblem::Kind::plant ? source.why()
                                                         : lineProblemText(config, problem, true);
        if (plantListed) {
          session.countRefreshNotSent();
          refreshed = true;
        }
      }
    }
    if (session.isOpen()) {
      const RefreshScope scope = onThisLine % config.statusEvery == 0 ? RefreshScope::dataAndStatus
                                                                      : RefreshScope::dataOnly;
      KnownPlantCheck check = KnownPlantCheck::holds;
      const SessionRefresh refresh =
          session.refresh(config.serials, scope, [&](Dtu& dtu, const RefreshOutcome& outcome) {
            if (checkPending) {
              check = dtu.checkKnownPlant(outcome);
              checkPending = check == KnownPlantCheck::unknown;
            }
          });
      if (refresh.sent) {
        ++onThisLine;
        if (check == KnownPlantCheck::changed) {
          tools::printError(changedNote(config, *session.dtu()));
          session.close();
          plantListed = false;
          continue;
        }
        if (check == KnownPlantCheck::holds && !checkPending && onThisLine == 1) {
          keepPlantNoting(config, *session.dtu());
        }
        const PlantAnswer answer = judgeRefresh(refresh.outcome, config.serials);
        refreshed = true;
        answered = answer.anyFresh && !answer.mapChanged;
        if (answer.mapChanged) {
          why = "its plant changed since discovery; discovering it again";
          session.close();
        } else if (!answered) {
          why = session.whyNoAnswer(answer.error);
        }
      } else {
        why = lineProblemText(config, refresh.problem, false);
        session.countRefreshNotSent();
        refreshed = true;
      }
    }
    if (refreshed && !listing.show(*session.dtu(), true)) {
      return exitStatus::noAnswer;
    }
    if (answered) {
      outage.answered();
      reopenedWith = 0;
    } else {
      outage.failed(why);
    }
    ++done;
    if (config.count > 0 && done >= config.count) {
      break;
    }
    // From start to start: a refresh that overran its interval is followed
    // by the next at once.
    const auto left = started + config.interval - std::chrono::steady_clock::now();
    if (stop.waitFor(std::max<std::chrono::steady_clock::duration>(left, {}))) {
      break;
    }
  }
  return exitStatus::success;
}

int writeStatus(LineSession& session, const DtuctlConfig& config) {
  const Dtu& dtu = *session.dtu();
  StatusSetting setting = StatusSetting::onOff;
  uint16_t value = config.command == Command::on ? 1 : 0;
  if (config.command == Command::limit) {
    setting = StatusSetting::limitActivePower;
    value = static_cast<uint16_t>(config.limitPercent);
  }
  const std::string name = statusSettingName(setting);
  std::vector<std::pair<long long, uint16_t>> writes;
  PlantLimitPlan plan;
  if (config.plantTarget) {
    plan = planPlantLimit(dtu, config);
    if (!plan.problem.empty()) {
      tools::printError(plan.problem);
      return plan.status;
    }
    for (const auto& limit : plan.distribution.limits) {
      writes.emplace_back(limit.serialNumber, static_cast<uint16_t>(limit.percent));
    }
  } else {
    std::vector<long long> serials = config.serials;
    if (serials.empty()) {
      for (const auto& microinverter : dtu.getMicroinverters()) {
        serials.push_back(microinverter.serialNumber);
      }
    }
    for (long long serial : serials) {
      writes.emplace_back(serial, value);
    }
  }
  // One write each, so that every microinverter that refused can be named
  // and the writes stop at the first that got no answer.
  int status = exitStatus::success;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto [serialNumber, written] = writes[i];
    const std::string what = name + " = " + std::to_string(written);
    // The blocks were checked already where they had to be: a cached plant
    // by the opening turn, a discovered one is new.
    const SessionWrite outcome = session.write(serialNumber, setting, written, false);
    if (outcome.acknowledged) {
      // What was written, confirmed by its echo, one line each.
      const std::string* named = config.names.find(serialNumber);
      const std::string who = named != nullptr ? " (" + *named + ")" : std::string();
      if (config.plantTarget) {
        std::string line = describeLimit(plan.distribution.limits[i]);
        line.insert(line.find(':'), who);
        std::cout << line << std::endl;
      } else if (setting == StatusSetting::onOff) {
        std::cout << serialNumber << who << ": onOff " << written << (written ? " (on)" : " (off)")
                  << std::endl;
      } else {
        std::cout << serialNumber << who << ": limitActivePower " << written << " %" << std::endl;
      }
      continue;
    }
    const int error = outcome.error;
    const std::string serial = std::to_string(serialNumber);
    // An exception reply is the DTU saying no; anything else means the
    // write may never have reached it.
    if (classifyLineFault(error) == LineFault::exception) {
      tools::printError("microinverter " + serial + " refused the write of " + what + ": " +
                        modbus_strerror(error) +
                        "; check that the DTU allows remote control, then try again");
      status = exitStatus::writeRefused;
      continue;
    }
    // Each further write would wait out its own time-out for nothing.
    const std::size_t left = writes.size() - i - 1;
    const std::string notTried =
        left > 0 ? "; " + std::to_string(left) + " more not tried" : std::string();
    if (error == EMBBADDATA) {
      tools::printError("the DTU on " + linkDescription(config) + " did not confirm the write of " +
                        what + " to microinverter " + serial +
                        ": its reply did not echo the register and the value written" + notTried +
                        "; list the plant to see what it holds, then try again");
    } else {
      tools::printError("the DTU on " + linkDescription(config) + " did not answer the write of " +
                        what + " to microinverter " + serial + ": " + session.whyNoAnswer(error) +
                        notTried + "; check " + wayToTheDtu(config.device) +
                        " and the DTU's power, then try again");
    }
    return exitStatus::noAnswer;
  }
  if (config.plantTarget && status == exitStatus::success) {
    std::cout << describePlant(plan.distribution, *config.plantTarget) << std::endl;
  }
  return status;
}

// A one-shot command: the line is held for the whole run, from the
// discovery or the cached plant's check to the last write.
int runOnce(const DtuctlConfig& config, Listing& listing) {
  LineSession session(sessionSettingsOf(config));
  DtuctlPlant source(config, session, DtuctlPlant::CachedCheck::whenOpened);
  LineProblem problem = session.reach();
  std::optional<LineSession::Turn> turn;
  if (!problem.any()) {
    turn.emplace(session);
    problem = session.adopt(source, *turn);
  }
  if (problem.any()) {
    tools::printError(lineProblemText(config, problem, true));
    return problem.kind == LineProblem::Kind::plant ? source.status() : exitStatus::noAnswer;
  }
  if (config.command == Command::list) {
    return list(session, config, listing, source.firstRefresh());
  }
  return writeStatus(session, config);
}

int run(const DtuctlConfig& config) {
  // Blocked from the start, so Ctrl-C during discovery also ends watch
  // cleanly once discovery is over.
  std::optional<tools::StopSignals> stop;
  if (config.command == Command::watch) {
    stop.emplace();
  }
  std::unique_ptr<JsonChannel> json;
  if (config.json) {
    json = std::make_unique<JsonChannel>();
  }
  Listing listing(config, json.get());
  if (config.command == Command::watch) {
    return watch(config, listing, *stop);
  }
  return runOnce(config, listing);
}

}  // namespace

int main(int argc, char** argv) {
  tools::setProgramName("dtuctl");
  // A reader that goes before the listing is done (`dtuctl list | head`)
  // makes a write fail with EPIPE, which the listing says in a line and
  // ends on with status 1, rather than ending dtuctl unseen by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  ParseOutcome outcome = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&outcome)) {
    return *status;
  }
  return run(std::get<DtuctlConfig>(outcome));
}

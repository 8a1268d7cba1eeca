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

#include "dtu.h"
#include "dtuLink.h"
#include "exitStatus.h"
#include "jsonChannel.h"
#include "lineLock.h"
#include "linkAddress.h"
#include "messages.h"
#include "options.h"
#include "outageNotice.h"
#include "plantJson.h"
#include "plantLimit.h"
#include "plantTotals.h"
#include "stopSignals.h"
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

// Notes what keeping the plant in its cache came to, when that failed; the
// command itself goes on.
// The note for a cached plant that its first refresh found changed.
std::string changedNote(const DtuctlConfig& config, const Dtu& dtu) {
  const std::string& detail = dtu.knownPlantChangeDetail();
  return "note: the plant on " + linkDescription(config) + " changed since it was cached" +
         (detail.empty() ? std::string() : " (" + detail + ")") + "; discovering it again";
}

void keepPlantNoting(const DtuctlConfig& config, const Dtu& dtu) {
  const std::string problem = keepPlant(config, dtu);
  if (!problem.empty()) {
    tools::printError("note: the plant is not kept for the next run: " + problem +
                      "; check the cache folder, or give --no-cache");
  }
}

// `firstRefresh`: the refresh already made, which checked a cached plant.
int list(Dtu& dtu, const DtuctlConfig& config, Listing& listing,
         const std::optional<RefreshOutcome>& firstRefresh) {
  const PlantAnswer answer =
      judgeRefresh(firstRefresh ? *firstRefresh : dtu.updatePlant(config.serials), config.serials);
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
                      answer.whatFailed +
                      " of the refresh: " + whyNoAnswer(config.device, answer.error) + "; check " +
                      wayToTheDtu(config.device) +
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
                      answer.whatFailed + ": " + whyNoAnswer(config.device, answer.error) +
                      "; check the DTU and try again");
    return exitStatus::noAnswer;
  }
  return exitStatus::success;
}

// The line for one refresh of watch: a serial line's own lock, or the lock
// of a Modbus TCP address, whose connection is closed again afterwards so
// that a DTU serving one client at a time can serve the next holder (the
// next refresh connects again).
class RefreshTurn {
 public:
  RefreshTurn(Dtu& dtu, const DtuctlConfig& config, AddressLock* networkTurn)
      : dtu(dtu), config(config), networkTurn(networkTurn) {
    if (networkTurn == nullptr) {
      lineLock = dtu.lockLine(config.lockWait);
      taken = lineLock.held();
    } else {
      taken = networkTurn->acquire(config.lockWait);
      error = errno;
    }
  }
  ~RefreshTurn() { release(); }
  RefreshTurn(const RefreshTurn&) = delete;
  RefreshTurn& operator=(const RefreshTurn&) = delete;

  bool held() const { return taken; }
  std::string problem() const {
    return networkTurn == nullptr ? lockProblem(config.device, lineLock)
                                  : addressLockProblem(config, *networkTurn, error);
  }
  void release() {
    if (!taken) {
      return;
    }
    taken = false;
    if (networkTurn == nullptr) {
      lineLock.release();
    } else {
      dtu.closeLine();
      networkTurn->release();
    }
  }

 private:
  Dtu& dtu;
  const DtuctlConfig& config;
  AddressLock* networkTurn;
  LineLock lineLock;
  bool taken = false;
  int error = 0;
};

// Goes on through an outage: a silent DTU is asked again on the same line;
// a line that is gone is closed, and opened again, with the plant
// rediscovered, once the device is back. A DTU that is not there yet when
// watch starts is waited for the same way. Meanwhile the last plant found
// is listed with its rising data age.
int watch(const DtuctlConfig& config, Listing& listing, tools::StopSignals& stop) {
  OutageNotice notice(config.device, config.interval);
  const LinkAddress address = parseLinkAddress(config.device).address;
  std::unique_ptr<AddressLock> networkTurn;
  if (address.isTcp()) {
    networkTurn = std::make_unique<AddressLock>(AddressLock::lockFileFor(address.text()));
  }
  std::unique_ptr<Dtu> dtu;
  bool lineOpen = false;
  std::size_t reopenedWith = 0;
  // The cache is tried at the first open only; a plant it held that the DTU
  // no longer serves is discovered at once.
  bool cacheTried = !config.useCache || config.rediscover;
  bool checkPending = false;
  // What a discovery just made read, which is then the line's first refresh.
  std::optional<RefreshOutcome> discovered;
  // Refreshes since the line was opened; status at the first and every Nth.
  long long onThisLine = 0;
  // A device that goes away is "gone"; one that was never there in this
  // run is not plugged in yet, or misnamed.
  bool deviceSeen = false;
  const auto missingDevice = [&] {
    return deviceSeen ? "the device is gone"
                      : "there is no such device yet (check that the adapter is plugged in and "
                        "the --device path)";
  };
  for (long long done = 0; !stop.stopRequested();) {
    const auto started = std::chrono::steady_clock::now();
    deviceSeen = deviceSeen || !deviceIsGone(config.device);
    bool answered = false;
    bool refreshed = false;
    std::string why;
    if (!lineOpen) {
      LockedLine locked = lockDevice(config);
      if (locked.held() && locked.problem.empty()) {
        OpenedDtu opened;
        if (!cacheTried) {
          cacheTried = true;
          std::string note;
          opened = openCachedDtu(config, note);
          if (!note.empty()) {
            tools::printError("note: " + note + "; discovering the plant instead");
          }
          checkPending = opened.dtu != nullptr;
        }
        if (!opened.dtu) {
          opened = openDtu(config);
          if (opened.dtu) {
            keepPlantNoting(config, *opened.dtu);
            if (const RefreshOutcome* first = opened.dtu->discoveryRefresh()) {
              discovered = *first;
            }
          }
        }
        if (opened.dtu && locked.addressLock) {
          // A DTU that serves one client at a time could not serve the
          // next holder while this connection stays; the next refresh
          // connects again.
          opened.dtu->closeLine();
        }
        locked = LockedLine();
        onThisLine = 0;
        if (opened.status == exitStatus::unknownSerial) {
          tools::printError(opened.problem);
          return opened.status;
        }
        if (opened.dtu) {
          dtu = std::move(opened.dtu);
          lineOpen = true;
          reopenedWith = dtu->getMicroinverters().size();
        } else {
          why = deviceIsGone(config.device) ? missingDevice() : opened.why;
        }
      } else {
        why = deviceIsGone(config.device) ? missingDevice() : locked.problem;
      }
      if (!lineOpen && dtu) {
        dtu->countRefreshNotSent();
        refreshed = true;
      }
    }
    if (lineOpen) {
      RefreshTurn turn(*dtu, config, networkTurn.get());
      if (turn.held()) {
        const RefreshScope scope = onThisLine % config.statusEvery == 0
                                       ? RefreshScope::dataAndStatus
                                       : RefreshScope::dataOnly;
        const RefreshOutcome outcome =
            discovered ? *discovered : dtu->updatePlant(config.serials, scope);
        ++onThisLine;
        KnownPlantCheck check = KnownPlantCheck::holds;
        if (checkPending) {
          check = dtu->checkKnownPlant(outcome);
          checkPending = check == KnownPlantCheck::unknown;
        }
        turn.release();
        if (check == KnownPlantCheck::changed) {
          tools::printError(changedNote(config, *dtu));
          dtu.reset();
          lineOpen = false;
          continue;
        }
        if (check == KnownPlantCheck::holds && !checkPending && onThisLine == 1) {
          keepPlantNoting(config, *dtu);
        }
        const PlantAnswer answer = judgeRefresh(outcome, config.serials);
        refreshed = true;
        answered = answer.anyFresh && !answer.mapChanged;
        if (answer.mapChanged) {
          why = "its plant changed since discovery; discovering it again";
          dtu->closeLine();
          lineOpen = false;
        } else if (!answered) {
          why = whyNoAnswer(config.device, answer.error);
          if (lineIsGone(config.device, answer.error)) {
            dtu->closeLine();
            lineOpen = false;
          }
        }
      } else {
        why = turn.problem();
        dtu->countRefreshNotSent();
        refreshed = true;
      }
    }
    // Only this round's refresh may be the discovery's.
    discovered.reset();
    if (refreshed && !listing.show(*dtu, true)) {
      return exitStatus::noAnswer;
    }
    if (answered) {
      notice.answered(reopenedWith);
      reopenedWith = 0;
    } else {
      notice.failed(why);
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

int writeStatus(Dtu& dtu, const DtuctlConfig& config) {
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
    std::vector<long long> one = {serialNumber};
    const FleetWriteOutcome outcome = dtu.writeStatusMicroinverters(written, setting, one);
    if (outcome.allAcknowledged() && !outcome.microinverters.empty()) {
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
    const int error = outcome.microinverters.empty() ? 0 : outcome.microinverters[0].error;
    const std::string serial = std::to_string(serialNumber);
    // An exception reply is the DTU saying no; anything else means the
    // write may never have reached it.
    if (isModbusException(error)) {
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
                        what + " to microinverter " + serial + ": " +
                        whyNoAnswer(config.device, error) + notTried + "; check " +
                        wayToTheDtu(config.device) + " and the DTU's power, then try again");
    }
    return exitStatus::noAnswer;
  }
  if (config.plantTarget && status == exitStatus::success) {
    std::cout << describePlant(plan.distribution, *config.plantTarget) << std::endl;
  }
  return status;
}

// A one-shot command: the line is locked for the whole run.
int runOnce(const DtuctlConfig& config, Listing& listing) {
  LockedLine locked = lockDevice(config);
  if (!locked.held() || !locked.problem.empty()) {
    tools::printError(locked.problem);
    return exitStatus::noAnswer;
  }
  std::unique_ptr<Dtu> dtu;
  std::optional<RefreshOutcome> firstRefresh;
  if (config.useCache && !config.rediscover) {
    std::string note;
    OpenedDtu cached = openCachedDtu(config, note);
    if (!note.empty()) {
      tools::printError("note: " + note + "; discovering the plant instead");
    }
    if (cached.dtu) {
      // A listing's refresh checks the plant; a write first checks the
      // blocks of the microinverters it writes, data only.
      const bool listing = config.command == Command::list;
      const std::vector<long long> checked =
          listing || !config.plantTarget ? config.serials : std::vector<long long>{};
      RefreshOutcome outcome = cached.dtu->updatePlant(
          checked, listing ? RefreshScope::dataAndStatus : RefreshScope::dataOnly);
      const KnownPlantCheck check = cached.dtu->checkKnownPlant(outcome);
      if (check == KnownPlantCheck::holds || (check == KnownPlantCheck::unknown && listing)) {
        dtu = std::move(cached.dtu);
        if (listing) {
          firstRefresh = std::move(outcome);
        }
        if (check == KnownPlantCheck::holds) {
          keepPlantNoting(config, *dtu);
        }
      } else if (check == KnownPlantCheck::changed) {
        tools::printError(changedNote(config, *cached.dtu));
      }
    }
  }
  if (!dtu) {
    OpenedDtu opened = openDtu(config);
    if (!opened.dtu) {
      tools::printError(opened.problem);
      return opened.status;
    }
    dtu = std::move(opened.dtu);
    keepPlantNoting(config, *dtu);
    // The discovery was the listing's refresh, unless it could read a block
    // only with the walk's read, which gives no values: then the listing's
    // own refresh reads them.
    if (const RefreshOutcome* discovered = dtu->discoveryRefresh()) {
      firstRefresh = *discovered;
    }
  }
  if (config.command == Command::list) {
    return list(*dtu, config, listing, firstRefresh);
  }
  return writeStatus(*dtu, config);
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

/*
 * Obtains a Dtu that a command can work with, and puts into words why there is none. plantFor()
 * first makes sure a network address can be reached, then tries the cached plant once, and
 * otherwise discovers the plant. A null from fromCache() only sends control on to discovery, while
 * a null from discovered() is final for that call and comes with its reason. judgeRefresh() stands
 * apart: it boils a refresh down to what matters for the chosen microinverters.
 */
#include "dtuLink.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/messages.h"
#include "deviceCheck.h"
#include "exitStatus.h"
#include "hoymiles/linkAddress.h"

namespace {

// The mask keeps the text at four digits whatever the int holds: 4096 gives 0x1000 and -1 gives
// 0xFFFF.
std::string hexAddress(int address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address) & 0xFFFFu);
  return text;
}

std::string plural(std::size_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// An empty list sets no restriction, so every serial number counts as chosen.
bool chosen(const std::vector<long long>& serials, long long serial) {
  return serials.empty() || std::find(serials.begin(), serials.end(), serial) != serials.end();
}

// Where and why discovery stopped, naming the block's address once.
std::string stoppedWhere(const DiscoveryOutcome& discovery) {
  const std::string address = hexAddress(discovery.stoppedAt);
  // This is a comparison of text: only a cause that writes the address just as hexAddress() does,
  // with upper-case digits and four places, counts as naming it already.
  if (discovery.cause.find(address) != std::string::npos) {
    return discovery.cause;
  }
  return "at the data block at register " + address + ", " + discovery.cause;
}

// Why the DTU at a network address cannot be reached, with what to try, or
// empty. Asked before the library connects, whose own failure only says
// "NOT CONNECTED" (and calls an unknown host a refused connection).
std::string networkProblem(const LinkAddress& address, const DtuSettings& link) {
  const std::string lookup = hostLookupProblem(address);
  if (!lookup.empty()) {
    return "cannot connect to " + address.text() + ": " + lookup +
           "; check the host name in --device";
  }
  // A response timeout of zero or less is replaced by 500 ms for this attempt; a positive one is
  // used in whole milliseconds.
  const auto timeout =
      link.responseTimeout.count() > 0
          ? std::chrono::duration_cast<std::chrono::milliseconds>(link.responseTimeout)
          : std::chrono::milliseconds(500);
  const int error = connectionError(address, timeout);
  if (error == 0) {
    return {};
  }
  return "cannot connect to " + address.text() + ": " + std::strerror(error) +
         "; check the address and port, and that the DTU's Modbus TCP server is on";
}

std::string cannotOpenSerial(const std::string& device, const std::string& why) {
  return "cannot open the serial line " + device + ": " + why +
         "; check that it is a serial adapter and that no other program holds it";
}

// "the serial line PATH is in use by pid 1234 (dtud)", for a lock that was
// not taken.
std::string lockProblem(const std::string& device, const LineProblem& problem) {
  // A failed lock is explained by its errno, a busy line by its holder, which may be empty when it
  // is not known.
  if (problem.kind == LineProblem::Kind::cannotLock) {
    return "cannot lock the serial line " + device + ": " + std::strerror(problem.error) +
           "; check that it is a serial adapter";
  }
  const std::string who = problem.holder.empty() ? "another program" : problem.holder;
  return "the serial line " + device + " is in use by " + who +
         "; wait until it is done, or give a longer --lock-wait";
}

// The same for the lock of a Modbus TCP address.
std::string addressLockProblem(const std::string& device, const LineProblem& problem) {
  if (problem.kind == LineProblem::Kind::cannotLock) {
    return "cannot take turns on " + device + ": " + problem.detail;
  }
  const std::string who = problem.holder.empty() ? "another program" : problem.holder;
  return "the DTU at " + device + " is in use by " + who + " (lock file " + problem.lockFile +
         "); try again when it is done";
}

}  // namespace

LineSessionSettings sessionSettingsOf(const DtuctlConfig& config, std::function<bool()> giveUp) {
  LineSessionSettings settings;
  settings.device = config.device;
  settings.link = config.link;
  settings.lockPatience = config.lockWait;
  settings.giveUp = std::move(giveUp);
  return settings;
}

// Picks the wording by the kind of problem, and for a lock also by the kind of device. `opening`
// matters only for a serial line, where it adds how long the lock was waited for. The result is
// empty for Kind::none.
std::string lineProblemText(const DtuctlConfig& config, const LineProblem& problem, bool opening) {
  const std::string& device = config.device;
  switch (problem.kind) {
    case LineProblem::Kind::none:
      return {};
    case LineProblem::Kind::notOpen:
      return "the line to " + device + " is not open; try again";
    case LineProblem::Kind::cannotOpen:
    // Both kinds ask for the device's state first and fall back on the general message only if
    // that finds nothing wrong. The errno is used for cannotOpen alone; notSerial has a fixed
    // text.
    case LineProblem::Kind::notSerial: {
      // The device's own state says more than the errno of its open.
      const std::string why = serialDeviceProblem(device);
      if (!why.empty()) {
        return why;
      }
      return cannotOpenSerial(device, problem.kind == LineProblem::Kind::notSerial
                                          ? "it is not a serial device"
                                          : std::strerror(problem.error));
    }
    case LineProblem::Kind::busy:
    case LineProblem::Kind::cannotLock:
      if (isNetworkAddress(device)) {
        return addressLockProblem(device, problem);
      }
      return lockProblem(device, problem) +
             (opening ? " (waited " + secondsText(config.lockWait) + " s)" : std::string());
    case LineProblem::Kind::plant:
      return problem.detail;
  }
  return problem.detail;
}

std::string wayToTheDtu(const std::string& device) {
  return isNetworkAddress(device) ? "the network" : "the RS-485 wiring";
}

std::string linkDescription(const DtuctlConfig& config) {
  return config.device + " at unit " + std::to_string(config.link.unit);
}

// Loading and storing both get their cache here, from the same device and unit, so that
// fromCache() looks for the plant where keepPlant() put it.
PlantCache plantCacheOf(const DtuctlConfig& config) {
  return PlantCache(config.device, config.link.unit);
}

// Returns the reason a store failed; empty means it was stored or there was nothing to store. A
// plant found only in part, as --allow-partial accepts, is left out, since the next run would take
// it for the whole plant.
std::string keepPlant(const DtuctlConfig& config, const Dtu& dtu) {
  if (!config.useCache || !dtu.discoveryOutcome().complete || dtu.getMicroinverters().empty()) {
    return {};
  }
  std::string problem;
  plantCacheOf(config).store(dtu.knownPlant(), problem);
  return problem;
}

// A failed store is only noted on the error output: the plant in hand is good for this run, so the
// command goes on.
void keepPlantNoting(const DtuctlConfig& config, const Dtu& dtu) {
  const std::string problem = keepPlant(config, dtu);
  if (!problem.empty()) {
    tools::printError("note: the plant is not kept for the next run: " + problem +
                      "; check the cache folder, or give --no-cache");
  }
}

std::string changedNote(const DtuctlConfig& config, const Dtu& dtu) {
  const std::string& detail = dtu.knownPlantChangeDetail();
  return "note: the plant on " + linkDescription(config) + " changed since it was cached" +
         (detail.empty() ? std::string() : " (" + detail + ")") + "; discovering it again";
}

DtuctlPlant::DtuctlPlant(const DtuctlConfig& config, const LineSession& session, CachedCheck check)
    : config(config),
      session(session),
      check(check),
      cacheTried(!config.useCache || config.rediscover) {}

std::unique_ptr<Dtu> DtuctlPlant::plantFor(const LineSessionSettings& /*line*/,
                                           const Dtu* /*before*/, std::string& problem) {
  // Everything an earlier call left behind is reset here. The failure starts as noAnswer, so each
  // early return below carries it unless discovered() sets a more exact one, and it becomes
  // success only when there is a plant to return.
  failure = exitStatus::noAnswer;
  shortWhy.clear();
  cachedUnchecked = false;
  checkRefresh.reset();
  const LinkAddress address = parseLinkAddress(config.device).address;
  if (address.isTcp()) {
    problem = networkProblem(address, config.link);
    if (!problem.empty()) {
      shortWhy = problem;
      return nullptr;
    }
  }
  // The cache is tried at the first open only; a plant it held that the DTU
  // no longer serves is discovered at once.
  if (!cacheTried) {
    // Set before the attempt, so a cache that proves missing or outdated is not tried again at a
    // later open.
    cacheTried = true;
    if (auto dtu = fromCache()) {
      failure = exitStatus::success;
      return dtu;
    }
  }
  auto dtu = discovered(problem);
  if (dtu) {
    failure = exitStatus::success;
    keepPlantNoting(config, *dtu);
  }
  return dtu;
}

// Null means "discover instead", not an error, which is why no problem text is handed back. That
// happens when nothing is cached, a wanted serial number is not in it, the line does not open, or
// the check of the plant does not bear it out.
std::unique_ptr<Dtu> DtuctlPlant::fromCache() {
  std::string note;
  const auto plant = plantCacheOf(config).load(note);
  if (!note.empty()) {
    tools::printError("note: " + note + "; discovering the plant instead");
  }
  if (!plant) {
    return nullptr;
  }
  for (long long serial : config.serials) {
    const bool known = std::any_of(
        plant->microinverters.begin(), plant->microinverters.end(),
        [serial](const KnownMicroinverter& entry) { return entry.serialNumber == serial; });
    if (!known) {
      // Perhaps added since: discovery tells.
      return nullptr;
    }
  }
  auto dtu = std::make_unique<Dtu>(config.device.c_str(), config.link, *plant);
  if (!dtu->isConnected()) {
    // Discovery's open tells why, with the usual message.
    return nullptr;
  }
  // Nothing is read here in this mode. cachedUnchecked tells that the returned plant has yet to be
  // confirmed by a refresh.
  if (check == CachedCheck::byTheRefreshes) {
    cachedUnchecked = true;
    return dtu;
  }
  // A listing's refresh checks the plant; a write first checks the blocks
  // of the microinverters it writes, data only.
  const bool listing = config.command == Command::list;
  // The serial numbers given limit the check, except for a command other than the listing that
  // targets the plant: it gets an empty list, which singles out none.
  const std::vector<long long> checked =
      listing || !config.plantTarget ? config.serials : std::vector<long long>{};
  RefreshOutcome outcome =
      dtu->updatePlant(checked, listing ? RefreshScope::dataAndStatus : RefreshScope::dataOnly);
  const KnownPlantCheck verdict = dtu->checkKnownPlant(outcome);
  // An undecided check is enough for a listing, which only shows what was read. Any other command
  // goes to discovery in that case, without a note, as one is printed only for a plant that did
  // change.
  if (verdict == KnownPlantCheck::holds || (verdict == KnownPlantCheck::unknown && listing)) {
    if (listing) {
      // Moved only now, because checkKnownPlant() above still had to read it.
      checkRefresh = std::move(outcome);
    }
    if (verdict == KnownPlantCheck::holds) {
      keepPlantNoting(config, *dtu);
    }
    return dtu;
  }
  if (verdict == KnownPlantCheck::changed) {
    tools::printError(changedNote(config, *dtu));
  }
  return nullptr;
}

// Tests run from the line to the plant: connection, an empty result, a discovery cut short, and
// last the wanted serial numbers. Each failure sets `problem`, the full message with advice; those
// before the serial numbers also set shortWhy.
std::unique_ptr<Dtu> DtuctlPlant::discovered(std::string& problem) {
  // In runs of input registers: the discovery is the plant's first refresh too.
  auto dtu = std::make_unique<Dtu>(config.device.c_str(), config.link, Discovery::inRuns);
  const LinkAddress address = parseLinkAddress(config.device).address;
  if (!dtu->isConnected() && address.isTcp()) {
    // modbus_strerror() also knows libmodbus's own error codes, which plain strerror() does not.
    problem = "cannot connect to " + address.text() + ": " + modbus_strerror(dtu->connectErrno()) +
              "; check the address and that the DTU's Modbus TCP server is on";
    shortWhy = "cannot connect: " + std::string(modbus_strerror(dtu->connectErrno()));
    return nullptr;
  }
  if (!dtu->isConnected()) {
    // A settings problem goes before the errno, as it names the cause more closely.
    const std::string why = !dtu->settingsProblem().empty()
                                ? "bad link settings: " + dtu->settingsProblem()
                                : std::string(modbus_strerror(dtu->connectErrno()));
    problem = cannotOpenSerial(config.device, why);
    shortWhy = "cannot open the line: " + why;
    return nullptr;
  }
  const DiscoveryOutcome& discovery = dtu->discoveryOutcome();
  // With no microinverter found there are three cases: a complete discovery means that the DTU has
  // none to report, error 0 means that it answered with a block that could not be decoded, and any
  // other error means that it did not answer.
  if (dtu->empty()) {
    if (discovery.complete) {
      problem = "the DTU on " + linkDescription(config) +
                " answered but reports no microinverter; check that the microinverters "
                "are registered with the DTU";
      shortWhy = "no microinverter reported";
    } else if (discovery.error == 0) {
      // It answered, so the unit and the line are right; the block is not.
      problem =
          "the DTU on " + linkDescription(config) +
          " answered with a first data block that cannot be decoded: " + stoppedWhere(discovery) +
          "; check that the device is a Hoymiles DTU";
      shortWhy = "the first data block cannot be decoded";
    } else {
      // whyNoAnswer() puts the error into words once, for both the short reason and the full
      // message.
      shortWhy = session.whyNoAnswer(discovery.error);
      problem = "the DTU on " + linkDescription(config) + " did not answer (" + shortWhy +
                "): no microinverter found; check --unit (the DTU's is usually 101)" +
                (address.isTcp() ? std::string(" and that the address is the DTU's")
                                 : std::string(", --baud and --parity, and the RS-485 "
                                               "wiring (A to A, B to B)"));
    }
    return nullptr;
  }
  // With --allow-partial the microinverters found so far are used, and keepPlant() will not cache
  // them since the discovery is not complete.
  if (!discovery.complete && !config.allowPartial) {
    const std::size_t found = dtu->getMicroinverters().size();
    problem = "discovery of the plant on " + linkDescription(config) + " stopped after " +
              plural(found, "microinverter", "microinverters") + ": " + stoppedWhere(discovery) +
              "; check the RS-485 wiring and try again, or give --allow-partial to use "
              "the microinverters found";
    shortWhy = "discovery stopped: " + stoppedWhere(discovery);
    return nullptr;
  }
  // After a partial discovery this also catches a serial number that lies beyond the point where
  // it stopped. shortWhy stays empty here, and the failure tells this case from a DTU that gave no
  // answer.
  for (long long serial : config.serials) {
    if (!dtu->getMicroinverterBySerialNumber(serial).second) {
      failure = exitStatus::unknownSerial;
      problem = "microinverter " + std::to_string(serial) + " is not behind the DTU on " +
                linkDescription(config) +
                "; run 'dtuctl list' to see the serial numbers it reports";
      return nullptr;
    }
  }
  return dtu;
}

// Goes once through the refresh's microinverters, passing over those not chosen, and gathers which
// are stale, which kind of read failed and the first error. Only mapChanged is taken from the
// refresh as a whole, so it can be set even if each chosen microinverter is fresh.
PlantAnswer judgeRefresh(const RefreshOutcome& outcome, const std::vector<long long>& serials) {
  PlantAnswer answer;
  answer.mapChanged = outcome.foreignBlock;
  bool dataFailed = false;
  bool statusFailed = false;
  std::size_t considered = 0;
  for (const auto& part : outcome.microinverters) {
    if (!chosen(serials, part.serialNumber)) {
      continue;
    }
    // Counted so that allFresh stays false when no part matched the serial numbers: the stale list
    // is empty then too, and would alone look like success.
    ++considered;
    if (part.fresh()) {
      answer.anyFresh = true;
      continue;
    }
    answer.stale.push_back(part.serialNumber);
    dataFailed = dataFailed || !part.dataRead;
    statusFailed = statusFailed || !part.statusRead;
    // Keeps the first error that is not 0: stale parts with errors 0, 110 and 104 leave 110.
    if (answer.error == 0) {
      answer.error = part.error;
    }
  }
  answer.allFresh = considered > 0 && answer.stale.empty();
  // Falls back on the refresh's own error when no stale part brought one. With nothing stale the
  // error stays 0.
  if (answer.error == 0 && !answer.stale.empty()) {
    answer.error = outcome.error;
  }
  // The flags are joined over all stale parts, so one that lacks its data and another that lacks
  // its status give "the data and status reads". With nothing stale the text is still "the status
  // reads", so it has a meaning only when `stale` is not empty.
  answer.whatFailed = dataFailed && statusFailed ? "the data and status reads"
                      : dataFailed               ? "the data reads"
                                                 : "the status reads";
  return answer;
}

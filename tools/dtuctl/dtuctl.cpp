// dtuctl: lists, watches and controls the microinverters behind a Hoymiles
// DTU over Modbus RTU or Modbus TCP. See `dtuctl --help` for the commands and
// exit statuses.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <modbus/modbus.h>

#include "dtu.h"
#include "dtuLink.h"
#include "exitStatus.h"
#include "jsonChannel.h"
#include "addressLock.h"
#include "linkAddress.h"
#include "messages.h"
#include "options.h"
#include "outageNotice.h"
#include "plantJson.h"
#include "stopSignals.h"

namespace {

// How long a run waits for another program to finish with the DTU.
constexpr std::chrono::seconds lockPatience{10};

// A DTU reached over the network serves one client at a time, and the
// replies of two would cross: programs sharing it take turns on a lock
// named after its address. Null for a serial line.
std::unique_ptr<AddressLock> networkLock(const DtuctlConfig& config) {
  const LinkAddress address = parseLinkAddress(config.device).address;
  if (!address.isTcp()) {
    return nullptr;
  }
  return std::make_unique<AddressLock>(AddressLock::lockFileFor(address.text()));
}

// Waits for the turn; the one line to show when it did not come, or empty.
std::string takeTurn(AddressLock* lock, const DtuctlConfig& config) {
  if (lock == nullptr || lock->acquire(lockPatience)) {
    return {};
  }
  if (errno != EWOULDBLOCK) {
    return "cannot take the lock " + lock->path() + " for " + config.device + ": " +
           std::strerror(errno) + "; check that its folder may be written to";
  }
  const std::string who =
      lock->holder() > 0 ? "process " + std::to_string(lock->holder()) : "another program";
  return "the DTU at " + config.device + " is in use by " + who + " (lock file " + lock->path() +
         "); try again when it is done";
}

// One listing of the chosen microinverters, as text or as one JSON document.
void show(Dtu& dtu, const DtuctlConfig& config, JsonChannel* json, bool oneLine) {
  if (json != nullptr) {
    json->write(plantToJson(dtu, config.serials, config.valueNames).dump(oneLine ? -1 : 2));
    return;
  }
  std::vector<long long> serials = config.serials;
  std::vector<std::string> names = config.valueNames;
  dtu.printMicroinverters(names, names.empty(), serials, config.shortNames, config.today,
                          config.total);
  std::cout.flush();
}

int list(Dtu& dtu, const DtuctlConfig& config, JsonChannel* json) {
  const PlantAnswer outcome = refreshPlant(dtu, config.serials);
  if (!outcome.answered) {
    // The values from discovery would look fresh; better none at all.
    tools::printError("the DTU on " + linkDescription(config) + " did not answer the refresh: " +
                      whyNoAnswer(config.device, outcome.error) + "; check " +
                      wayToTheDtu(config.device) +
                      " and the DTU's power, or give a longer --timeout, then try again");
    return exitStatus::noAnswer;
  }
  show(dtu, config, json, false);
  return exitStatus::success;
}

// Goes on through an outage: a silent DTU is asked again on the same line;
// a line that is gone is closed, and opened again, with the plant
// rediscovered, once the device is back. Meanwhile the last plant is listed
// with its rising data age.
int watch(std::unique_ptr<Dtu> dtu, const DtuctlConfig& config, JsonChannel* json,
          tools::StopSignals& stop, AddressLock* lock) {
  OutageNotice notice(config.device, config.interval);
  bool lineOpen = true;
  std::size_t reopenedWith = 0;
  for (long long done = 0; !stop.stopRequested();) {
    PlantAnswer outcome{false, 0};
    // Held for one refresh at a time, so other programs get their turns.
    std::string why = takeTurn(lock, config);
    if (!why.empty()) {
      ageAsFailedRefresh(*dtu);
    } else if (!lineOpen) {
      OpenedDtu opened = openDtu(config);
      if (opened.status == exitStatus::unknownSerial) {
        tools::printError(opened.problem);
        return opened.status;
      }
      if (opened.dtu) {
        dtu = std::move(opened.dtu);
        lineOpen = true;
        reopenedWith = dtu->getMicroinverters().size();
      } else {
        ageAsFailedRefresh(*dtu);
        why = deviceIsGone(config.device) ? "the device is gone" : opened.problem;
      }
    }
    if (lineOpen && why.empty()) {
      outcome = refreshPlant(*dtu, config.serials);
      if (!outcome.answered) {
        why = whyNoAnswer(config.device, outcome.error);
        if (lineIsGone(config.device, outcome.error)) {
          closeLine(*dtu);
          lineOpen = false;
        }
      }
    }
    if (lock != nullptr) {
      // A DTU that serves one client at a time could not serve the next
      // holder while this connection stays; the next refresh connects again.
      dtu->closeLine();
      lock->release();
    }
    show(*dtu, config, json, true);
    if (outcome.answered) {
      notice.answered(reopenedWith);
      reopenedWith = 0;
    } else {
      notice.failed(why);
    }
    ++done;
    if ((config.count > 0 && done >= config.count) || stop.waitFor(config.interval)) {
      break;
    }
  }
  return exitStatus::success;
}

// An exception reply is the DTU saying no; anything else means the write
// may never have reached it.
bool isRefusal(int error) { return error >= EMBXILFUN && error <= EMBXGTAR; }

int writeStatus(Dtu& dtu, const DtuctlConfig& config) {
  std::string name = "onOff";
  uint16_t value = config.command == Command::on ? 1 : 0;
  if (config.command == Command::limit) {
    name = "limitActivePower";
    value = static_cast<uint16_t>(config.limitPercent);
  }
  std::vector<long long> serials = config.serials;
  if (serials.empty()) {
    for (const auto& microinverter : dtu.getMicroinverters()) {
      serials.push_back(microinverter.serialNumber);
    }
  }
  const std::string what = name + " = " + std::to_string(value);
  // One write each, so every microinverter that refused can be named.
  int status = exitStatus::success;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    Microinverter* microinverter = dtu.getMicroinverterBySerialNumber(serials[i]).first;
    if (microinverter->setStatusWholeMicroinverter(value, name)) {
      continue;
    }
    const int error = errno;
    const std::string serial = std::to_string(serials[i]);
    if (isRefusal(error)) {
      tools::printError("microinverter " + serial + " refused the write of " + what + ": " +
                        modbus_strerror(error) +
                        "; check that the DTU allows remote control, then try again");
      status = exitStatus::writeRefused;
      continue;
    }
    // Each further write would wait out its own time-out for nothing.
    const std::size_t left = serials.size() - i - 1;
    tools::printError("the DTU on " + linkDescription(config) + " did not answer the write of " +
                      what + " to microinverter " + serial + ": " +
                      whyNoAnswer(config.device, error) +
                      (left > 0 ? "; " + std::to_string(left) + " more not tried" : "") +
                      "; check " + wayToTheDtu(config.device) +
                      " and the DTU's power, then try again");
    return exitStatus::noAnswer;
  }
  return status;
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

  std::unique_ptr<AddressLock> lock = networkLock(config);
  const std::string busy = takeTurn(lock.get(), config);
  if (!busy.empty()) {
    tools::printError(busy);
    return exitStatus::noAnswer;
  }
  OpenedDtu opened = openDtu(config);
  if (!opened.dtu) {
    tools::printError(opened.problem);
    return opened.status;
  }
  switch (config.command) {
    case Command::list:
      return list(*opened.dtu, config, json.get());
    case Command::watch:
      if (lock != nullptr) {
        opened.dtu->closeLine();
        lock->release();
      }
      return watch(std::move(opened.dtu), config, json.get(), *stop, lock.get());
    case Command::on:
    case Command::off:
    case Command::limit:
      return writeStatus(*opened.dtu, config);
  }
  return exitStatus::success;
}

}  // namespace

int main(int argc, char** argv) {
  tools::setProgramName("dtuctl");
  ParseOutcome outcome = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&outcome)) {
    return *status;
  }
  return run(std::get<DtuctlConfig>(outcome));
}

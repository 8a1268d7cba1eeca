#include "dtuLink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "deviceCheck.h"
#include "exitStatus.h"
#include "linkAddress.h"
#include "outageNotice.h"

namespace {

// A trial open gives the reason why a device cannot be used as a serial
// line before the library tries it (the library only says "NOT CONNECTED").
int openError(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    return errno;
  }
  const int error = isatty(fd) ? 0 : ENOTTY;
  close(fd);
  return error;
}

std::string hexAddress(int address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(address) & 0xFFFFu);
  return text;
}

std::string plural(std::size_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

bool chosen(const std::vector<long long>& serials, long long serial) {
  return serials.empty() || std::find(serials.begin(), serials.end(), serial) != serials.end();
}

// Where and why discovery stopped, naming the block's address once.
std::string stoppedWhere(const DiscoveryOutcome& discovery) {
  const std::string address = hexAddress(discovery.stoppedAt);
  if (discovery.cause.find(address) != std::string::npos) {
    return discovery.cause;
  }
  return "at the data block at register " + address + ", " + discovery.cause;
}

// Why the DTU at a network address cannot be reached, with what to try, or
// empty; asked before the library connects, whose own failure only says
// "NOT CONNECTED" (and calls an unknown host a refused connection).
std::string networkProblem(const LinkAddress& address, const DtuSettings& link) {
  const std::string lookup = hostLookupProblem(address);
  if (!lookup.empty()) {
    return "cannot connect to " + address.text() + ": " + lookup +
           "; check the host name in --device";
  }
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

}  // namespace

std::string wayToTheDtu(const std::string& device) {
  return isNetworkAddress(device) ? "the network" : "the RS-485 wiring";
}

bool LockedLine::held() const { return addressLock ? addressLock->held() : lock.held(); }

std::string linkDescription(const DtuctlConfig& config) {
  return config.device + " at unit " + std::to_string(config.link.unit);
}

bool deviceIsGone(const std::string& device) {
  if (isNetworkAddress(device)) {
    return false;  // a network link has no device to lose
  }
  struct stat status {};
  return stat(device.c_str(), &status) != 0;
}

std::string lockProblem(const std::string& device, const LineLock& lock) {
  if (lock.error() != ETIMEDOUT) {
    return "cannot lock the serial line " + device + ": " + std::strerror(lock.error()) +
           "; check that it is a serial adapter";
  }
  const std::string who = lock.holder().empty() ? "another program" : lock.holder();
  return "the serial line " + device + " is in use by " + who +
         "; wait until it is done, or give a longer --lock-wait";
}

std::string addressLockProblem(const DtuctlConfig& config, const AddressLock& lock, int error) {
  if (error != EWOULDBLOCK) {
    return "cannot take turns on " + config.device + ": " + lock.problem(error);
  }
  const std::string who =
      lock.holder() > 0 ? "process " + std::to_string(lock.holder()) : "another program";
  return "the DTU at " + config.device + " is in use by " + who + " (lock file " + lock.path() +
         "); try again when it is done";
}

LockedLine lockDevice(const DtuctlConfig& config) {
  LockedLine locked;
  const LinkAddress address = parseLinkAddress(config.device).address;
  if (address.isTcp()) {
    // A DTU reached over the network serves one client at a time, and the
    // replies of two would cross: programs sharing it take turns on a lock
    // named after its address.
    locked.addressLock = std::make_unique<AddressLock>(AddressLock::lockFileFor(address.text()));
    if (!locked.addressLock->acquire(config.lockWait)) {
      locked.problem = addressLockProblem(config, *locked.addressLock, errno);
      return locked;
    }
    locked.problem = networkProblem(address, config.link);
    return locked;
  }
  locked.problem = serialDeviceProblem(config.device);
  if (!locked.problem.empty()) {
    return locked;
  }
  const int error = openError(config.device);
  if (error != 0) {
    const std::string why = error == ENOTTY ? "it is not a serial device" : std::strerror(error);
    locked.problem = "cannot open the serial line " + config.device + ": " + why +
                     "; check that it is a serial adapter and that no other program holds it";
    return locked;
  }
  locked.lock = LineLock::onPath(config.device, config.lockWait);
  if (!locked.lock.held()) {
    locked.problem = lockProblem(config.device, locked.lock) + " (waited " +
                     secondsText(config.lockWait) + " s)";
  }
  return locked;
}

OpenedDtu openDtu(const DtuctlConfig& config) {
  OpenedDtu opened;
  opened.status = exitStatus::noAnswer;
  const LinkAddress address = parseLinkAddress(config.device).address;
  // In runs of input registers: the discovery is the plant's first refresh too.
  auto dtu = std::make_unique<Dtu>(config.device.c_str(), config.link, Discovery::inRuns);
  if (!dtu->isConnected() && address.isTcp()) {
    opened.problem = "cannot connect to " + address.text() + ": " +
                     modbus_strerror(dtu->connectErrno()) +
                     "; check the address and that the DTU's Modbus TCP server is on";
    opened.why = "cannot connect: " + std::string(modbus_strerror(dtu->connectErrno()));
    return opened;
  }
  if (!dtu->isConnected()) {
    const std::string why = !dtu->settingsProblem().empty()
                                ? "bad link settings: " + dtu->settingsProblem()
                                : std::string(modbus_strerror(dtu->connectErrno()));
    opened.problem = "cannot open the serial line " + config.device + ": " + why +
                     "; check that it is a serial adapter and that no other program holds it";
    opened.why = "cannot open the line: " + why;
    return opened;
  }
  const DiscoveryOutcome& discovery = dtu->discoveryOutcome();
  if (dtu->empty()) {
    if (discovery.complete) {
      opened.problem = "the DTU on " + linkDescription(config) +
                       " answered but reports no microinverter; check that the microinverters "
                       "are registered with the DTU";
      opened.why = "no microinverter reported";
    } else if (discovery.error == 0) {
      // It answered, so the unit and the line are right; the block is not.
      opened.problem =
          "the DTU on " + linkDescription(config) +
          " answered with a first data block that cannot be decoded: " + stoppedWhere(discovery) +
          "; check that the device is a Hoymiles DTU";
      opened.why = "the first data block cannot be decoded";
    } else {
      opened.problem = "the DTU on " + linkDescription(config) + " did not answer (" +
                       whyNoAnswer(config.device, discovery.error) +
                       "): no microinverter found; check --unit (the DTU's is usually 101)" +
                       (address.isTcp() ? std::string(" and that the address is the DTU's")
                                        : std::string(", --baud and --parity, and the RS-485 "
                                                      "wiring (A to A, B to B)"));
      opened.why = whyNoAnswer(config.device, discovery.error);
    }
    return opened;
  }
  if (!discovery.complete && !config.allowPartial) {
    const std::size_t found = dtu->getMicroinverters().size();
    opened.problem = "discovery of the plant on " + linkDescription(config) + " stopped after " +
                     plural(found, "microinverter", "microinverters") + ": " +
                     stoppedWhere(discovery) +
                     "; check the RS-485 wiring and try again, or give --allow-partial to use "
                     "the microinverters found";
    opened.why = "discovery stopped: " + stoppedWhere(discovery);
    return opened;
  }
  for (long long serial : config.serials) {
    if (!dtu->getMicroinverterBySerialNumber(serial).second) {
      opened.status = exitStatus::unknownSerial;
      opened.problem = "microinverter " + std::to_string(serial) + " is not behind the DTU on " +
                       linkDescription(config) +
                       "; run 'dtuctl list' to see the serial numbers it reports";
      return opened;
    }
  }
  opened.status = exitStatus::success;
  opened.dtu = std::move(dtu);
  return opened;
}

PlantCache plantCacheOf(const DtuctlConfig& config) {
  return PlantCache(config.device, config.link.unit);
}

OpenedDtu openCachedDtu(const DtuctlConfig& config, std::string& note) {
  OpenedDtu opened;
  opened.status = exitStatus::noAnswer;
  const auto plant = plantCacheOf(config).load(note);
  if (!plant) {
    return opened;
  }
  for (long long serial : config.serials) {
    const bool known = std::any_of(
        plant->microinverters.begin(), plant->microinverters.end(),
        [serial](const KnownMicroinverter& entry) { return entry.serialNumber == serial; });
    if (!known) {
      // Perhaps added since: discovery tells.
      return opened;
    }
  }
  auto dtu = std::make_unique<Dtu>(config.device.c_str(), config.link, *plant);
  if (!dtu->isConnected()) {
    // Discovery's open tells why, with the usual message.
    return opened;
  }
  opened.status = exitStatus::success;
  opened.dtu = std::move(dtu);
  return opened;
}

std::string keepPlant(const DtuctlConfig& config, const Dtu& dtu) {
  if (!config.useCache || !dtu.discoveryOutcome().complete || dtu.getMicroinverters().empty()) {
    return {};
  }
  std::string problem;
  plantCacheOf(config).store(dtu.knownPlant(), problem);
  return problem;
}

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
    ++considered;
    if (part.fresh()) {
      answer.anyFresh = true;
      continue;
    }
    answer.stale.push_back(part.serialNumber);
    dataFailed = dataFailed || !part.dataRead;
    statusFailed = statusFailed || !part.statusRead;
    if (answer.error == 0) {
      answer.error = part.error;
    }
  }
  answer.allFresh = considered > 0 && answer.stale.empty();
  if (answer.error == 0 && !answer.stale.empty()) {
    answer.error = outcome.error;
  }
  answer.whatFailed = dataFailed && statusFailed ? "the data and status reads"
                      : dataFailed               ? "the data reads"
                                                 : "the status reads";
  return answer;
}

std::string whyNoAnswer(const std::string& device, int error) {
  if (deviceIsGone(device)) {
    return "the device is gone";
  }
  if (error == ETIMEDOUT || error == 0) {
    return "no reply within the time-out";
  }
  const LinkAddress address = parseLinkAddress(device).address;
  if (lineIsGone(error) && address.isTcp()) {
    // What failed is an old connection; whether a new one can be made is
    // what the user needs to know.
    const int now = connectionError(address, std::chrono::milliseconds(500));
    return now == 0 ? "the connection dropped"
                    : std::string("the connection dropped, and a new one fails (") +
                          std::strerror(now) + ")";
  }
  if (lineIsGone(error)) {
    return std::string("the line failed (") + std::strerror(error) + ")";
  }
  return modbus_strerror(error);
}

bool lineIsGone(const std::string& device, int error) {
  return lineIsGone(error) || deviceIsGone(device);
}

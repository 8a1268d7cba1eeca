#include "dtuLink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "deviceCheck.h"
#include "exitStatus.h"
#include "linkAddress.h"

namespace {

// Errors of a line that no longer carries anything: a pseudo-terminal whose
// other side closed, a USB adapter that was pulled out, a descriptor closed.
bool lineFailed(int error) {
  switch (error) {
    case EIO: case ENXIO: case ENODEV: case ECONNRESET: case EPIPE: case EBADF:
      return true;
    default:
      return false;
  }
}

// The library only says "NOT CONNECTED" when it cannot open the device, and
// says it on every try; a trial open here gives the reason, silently.
int openError(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) {
    return errno;
  }
  const int error = isatty(fd) ? 0 : ENOTTY;
  close(fd);
  return error;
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
  return parseLinkAddress(device).address.isTcp() ? "the network" : "the RS-485 wiring";
}

std::string linkDescription(const DtuctlConfig& config) {
  return config.device + " at unit " + std::to_string(config.link.unit);
}

bool deviceIsGone(const std::string& device) {
  if (parseLinkAddress(device).address.isTcp()) {
    return false;  // a network link has no device to lose
  }
  struct stat status {};
  return stat(device.c_str(), &status) != 0;
}

OpenedDtu openDtu(const DtuctlConfig& config) {
  OpenedDtu opened;
  opened.status = exitStatus::noAnswer;
  const LinkAddress address = parseLinkAddress(config.device).address;
  if (address.isTcp()) {
    opened.problem = networkProblem(address, config.link);
    if (!opened.problem.empty()) {
      return opened;
    }
  }
  opened.problem = address.isTcp() ? "" : serialDeviceProblem(config.device);
  if (!opened.problem.empty()) {
    return opened;
  }
  const int error = address.isTcp() ? 0 : openError(config.device);
  if (error != 0) {
    const std::string why = error == ENOTTY ? "it is not a serial device" : std::strerror(error);
    opened.problem = "cannot open the serial line " + config.device + ": " + why +
                     "; check that it is a serial adapter and that no other program holds it";
    return opened;
  }
  auto dtu = std::make_unique<Dtu>(config.device.c_str(), config.link);
  if (!dtu->isConnected() && address.isTcp()) {
    opened.problem = "cannot connect to " + address.text() + ": " +
                     modbus_strerror(dtu->connectErrno()) +
                     "; check the address and that the DTU's Modbus TCP server is on";
    return opened;
  }
  if (!dtu->isConnected()) {
    opened.problem = "cannot open the serial line " + config.device + ": " +
                     modbus_strerror(errno) +
                     "; check that it is a serial adapter and that no other program holds it";
    return opened;
  }
  if (dtu->empty() && address.isTcp()) {
    opened.problem = "the DTU on " + linkDescription(config) +
                     " did not answer: no microinverter found; check --unit (the DTU's is "
                     "usually 101) and that the address is the DTU's";
    return opened;
  }
  if (dtu->empty()) {
    opened.problem = "the DTU on " + linkDescription(config) +
                     " did not answer: no microinverter found; check --unit (the DTU's is "
                     "usually 101), --baud and --parity, and the RS-485 wiring (A to A, B to B)";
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
  opened.problem.clear();
  opened.dtu = std::move(dtu);
  return opened;
}

PlantAnswer refreshPlant(Dtu& dtu, const std::vector<long long>& serials) {
  const RefreshOutcome outcome = dtu.updatePlant();
  PlantAnswer answer;
  answer.answered = false;
  answer.error = outcome.error;
  for (const auto& part : outcome.microinverters) {
    const bool chosen =
        serials.empty() || std::find(serials.begin(), serials.end(), part.serialNumber) !=
                               serials.end();
    if (chosen && part.fresh()) {
      answer.answered = true;
    }
  }
  if (answer.answered) {
    answer.error = 0;
  }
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
  if (lineFailed(error) && address.isTcp()) {
    // What failed is an old connection; whether a new one can be made is
    // what the user needs to know.
    const int now = connectionError(address, std::chrono::milliseconds(500));
    return now == 0 ? "the connection dropped"
                    : std::string("the connection dropped, and a new one fails (") +
                          std::strerror(now) + ")";
  }
  if (lineFailed(error)) {
    return std::string("the line failed (") + std::strerror(error) + ")";
  }
  return modbus_strerror(error);
}

bool lineIsGone(const std::string& device, int error) {
  return lineFailed(error) || deviceIsGone(device);
}

void closeLine(Dtu& dtu) { dtu.closeLine(); }


void ageAsFailedRefresh(Dtu& dtu) {
  for (const auto& microinverter : dtu.getMicroinverters()) {
    if (!microinverter.ports.empty()) {
      dtu.getMicroinverterBySerialNumber(microinverter.serialNumber).first->age += 2;
    }
  }
}

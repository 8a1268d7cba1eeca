/*
 * Reads the data and status of one microinverter, keeps count of how stale they are, and writes
 * status values to its ports. Both update methods run a PlantRefresh that holds only this object,
 * feed the result to the counting methods and leave the error in errno. Those counting methods
 * share the age and the two latest-read flags: each failed read adds one to the age, and it
 * returns to 0 only when the latest data read and the latest status read have both succeeded.
 */
#include "microinverter.h"

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "plantRefresh.h"
#include "portParameters/portParameters.h"
#include "registerMap.h"

namespace {

using namespace registerMap;

}  // namespace

Microinverter::Microinverter(modbus_t* modbus, int startAddress, long long serialNumber)
    : modbus(modbus),
      sunspec(0, modbus),
      startAddress(startAddress),
      statusStartAddress(Port::statusAddressFor(startAddress)),
      serialNumber(serialNumber),
      age(0) {}

// Moves in a Sunspec that the caller already has, where the other constructor builds one from the
// context.
Microinverter::Microinverter(modbus_t* modbus, int startAddress, long long serialNumber,
                             Sunspec known)
    : modbus(modbus),
      sunspec(std::move(known)),
      startAddress(startAddress),
      statusStartAddress(Port::statusAddressFor(startAddress)),
      serialNumber(serialNumber),
      age(0) {}

// Both arguments are ignored. addParts runs before readData, as its argument, and the outcome must
// then hold a part for front() to be valid.
bool Microinverter::updateParameters(std::vector<std::string>& /*parametersToGet*/,
                                     bool /*allParameters*/) {
  PlantRefresh refresh({this}, true);
  RefreshLine line(modbus);
  RefreshOutcome outcome;
  refresh.readData(line, outcome, refresh.addParts(outcome));
  const MicroinverterRefresh& part = outcome.microinverters.front();
  countDataRead(part.dataRead);
  errno = part.error;
  return part.dataRead;
}

// The block must reach past serialNumberWord by the length of a serial number. A wrong marker, an
// undecodable serial number or another unit's serial number all answer false.
bool Microinverter::ownsBlock(const uint16_t* block) const {
  long long blockSerial = 0;
  return block[0] == blockMarker &&
         PortParameterMicroinverterSerialNumber::decode(block + serialNumberWord, blockSerial) &&
         blockSerial == serialNumber;
}

// Leaves the data flag as it was, so a good status read clears the age only if the latest data
// read was good too.
bool Microinverter::updateStatusParameters() {
  PlantRefresh refresh({this}, true);
  RefreshLine line(modbus);
  RefreshOutcome outcome;
  refresh.readStatus(line, outcome, refresh.addParts(outcome));
  const MicroinverterRefresh& part = outcome.microinverters.front();
  countStatusRead(part.statusRead);
  errno = part.error;
  return part.statusRead;
}

// Data must be counted first, because the status count looks at this round's data flag. From age
// 3, both good gives 0, one failure gives 4 and two give 5.
void Microinverter::countRefresh(bool dataRead, bool statusRead) {
  countDataRead(dataRead);
  countStatusRead(statusRead);
}

// A good read does not clear the age here; that waits for the status count.
void Microinverter::countDataRead(bool read) {
  if (ports.empty()) {
    return;
  }
  latestDataRead = read;
  if (!read) {
    ++age;
  }
}

void Microinverter::countStatusRead(bool read) {
  if (ports.empty()) {
    return;
  }
  latestStatusRead = read;
  if (!read) {
    ++age;
  } else if (latestDataRead) {
    age = 0;
  }
}

// For a round that reads no status: the data read may clear the age itself, provided the latest
// status read was good.
void Microinverter::countDataOnlyRefresh(bool dataRead) {
  if (ports.empty()) {
    return;
  }
  latestDataRead = dataRead;
  if (!dataRead) {
    ++age;
  } else if (latestStatusRead) {
    age = 0;
  }
}

void Microinverter::printPorts(std::vector<std::string>& parametersToGet, bool allParameters,
                               bool shortNames) {
  for (auto& port : ports) {
    port.printParameters(parametersToGet, allParameters, shortNames);
    std::cout << std::endl;
  }
}

// Ports without the parameter are skipped, so 0 can also mean that no port has it. The integer
// member of the value is read, so the name must belong to an integer parameter.
long long Microinverter::sumOf(const std::string& name) const {
  long long sum = 0;
  for (const auto& port : ports) {
    auto [parameter, found] = port.getParameterByName(name);
    if (found) {
      sum += parameter->getValue().first.i;
    }
  }
  return sum;
}

long long Microinverter::getTodayProduction() const { return sumOf("todayProduction"); }

long long Microinverter::getTotalProduction() const { return sumOf("totalProduction"); }

// Each pair is a port index from 0 and the value for it. A failure does not stop the remaining
// ports, and an empty list answers true.
bool Microinverter::setStatus(std::vector<std::pair<int, uint16_t>> portsToSet,
                              std::string statusName) {
  bool allAcknowledged = true;
  int firstError = 0;
  const auto notAcknowledged = [&](int error) {
    allAcknowledged = false;
    firstError = firstError != 0 ? firstError : error;
  };
  for (const auto& [index, value] : portsToSet) {
    try {
      // A negative index becomes a huge size_t, so at() throws for it just as for one past the
      // end, and it counts as EINVAL.
      Port& port = ports.at(static_cast<size_t>(index));
      auto [status, found] = port.getStatusByName(statusName);
      if (!found) {
        notAcknowledged(EINVAL);
        continue;
      }
      if (!status->writeRegister(value, modbus, port.statusPortStartAddress)) {
        notAcknowledged(errno);
      }
    } catch (const std::out_of_range& error) {
      std::cerr << error.what() << std::endl;
      notAcknowledged(EINVAL);
    }
  }
  // Set last, because later writes may change errno. It holds the first non-zero error, or 0 when
  // there was none.
  errno = firstError;
  return allAcknowledged;
}

bool Microinverter::setStatusWholeMicroinverter(uint16_t value, std::string statusName) {
  // Only the DTU's echo acknowledges a write: with no port, or no status
  // value of that name, nothing was written and nothing is acknowledged.
  if (ports.empty()) {
    errno = EINVAL;
    return false;
  }
  Port& first = ports.front();
  auto [status, found] = first.getStatusByName(statusName);
  if (!found) {
    errno = EINVAL;
    return false;
  }
  // One write, at the first port's status address; the other ports get none of their own.
  return status->writeRegister(value, modbus, first.statusPortStartAddress);
}

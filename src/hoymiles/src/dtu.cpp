/*
 * Opens the Modbus link to a DTU, builds its list of microinverters and ports, and serves
 * refreshes, status writes and listings from that list. A constructor checks the settings, opens
 * the link, then either discovers the plant or rebuilds it from a KnownPlant. Later calls share
 * the one modbus context and the microinverters vector. The plantRefresh object keeps pointers
 * into that vector, so the vector must not change once a whole-plant refresh has run. A rebuilt
 * plant counts as unconfirmed until checkKnownPlant, given the first refresh's outcome, finds that
 * it holds.
 */
#include "dtu.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>

#include "linkAddress.h"
#include "modbusLine.h"
#include "plantRefresh.h"
#include "portParameters/portParameters.h"
#include "registerMap.h"
#include "runDiscovery.h"

namespace {

using namespace registerMap;
using discoveryRule::readAttempts;
using discoveryRule::walkRegisterCount;

bool isSupportedBaudRate(int baud) {
  switch (baud) {
    case 1200:
    case 2400:
    case 4800:
    case 9600:
    case 19200:
    case 38400:
    case 57600:
    case 115200:
    case 230400:
      return true;
    default:
      return false;
  }
}

// Zero keeps the library's own time-out.
void setTimeout(modbus_t* modbus, int (*set)(modbus_t*, uint32_t, uint32_t),
                std::chrono::microseconds timeout) {
  // The library takes whole seconds and the remaining microseconds apart: 2500000 microseconds
  // become 2 and 500000.
  if (timeout.count() > 0) {
    set(modbus, static_cast<uint32_t>(timeout.count() / 1000000),
        static_cast<uint32_t>(timeout.count() % 1000000));
  }
}

}  // namespace

std::string DtuSettings::problem() const {
  if (!isSupportedBaudRate(baudRate)) {
    return "baud rate " + std::to_string(baudRate) +
           " is not one a serial line can take (use 1200, 2400, 4800, 9600, 19200, 38400, "
           "57600, 115200 or 230400)";
  }
  if (parity != 'N' && parity != 'E' && parity != 'O') {
    return std::string("parity '") + parity + "' is not N, E or O";
  }
  if (dataBits < 5 || dataBits > 8) {
    return "data bits " + std::to_string(dataBits) + " is not 5 to 8";
  }
  if (stopBits != 1 && stopBits != 2) {
    return "stop bits " + std::to_string(stopBits) + " is not 1 or 2";
  }
  // 1 to 247 are the addresses Modbus gives to single devices; 0 is broadcast, which no device
  // answers, so no read could succeed on it.
  if (unit < 1 || unit > 247) {
    return "unit " + std::to_string(unit) + " is outside 1..247";
  }
  // Zero passes, as it means the library's own time-out. A negative value has to be refused here
  // because setTimeout would skip it without a word.
  if (responseTimeout.count() < 0 || byteTimeout.count() < 0) {
    return "a time-out is negative";
  }
  return {};
}

Dtu::Dtu(const char* deviceAddress) : Dtu(deviceAddress, DtuSettings{}) {}

Dtu::Dtu(const char* deviceAddress, const DtuSettings& settings)
    : Dtu(deviceAddress, settings, Discovery::blockByBlock) {}

// On refused settings or a failed open the object still exists, with connected false and no
// microinverters; refusedSettings or connectError tells why.
Dtu::Dtu(const char* deviceAddress, const DtuSettings& settings, Discovery way)
    : modbus(nullptr), connected(false) {
  refusedSettings = settings.problem();
  if (!refusedSettings.empty()) {
    std::cerr << "NOT CONNECTED" << std::endl;
    return;
  }
  connect(deviceAddress, settings, way);
}

// Rebuilds the plant from what knownPlant returned in an earlier run. The link is opened, but no
// data block is read here, so the values stay undecoded until the first refresh.
Dtu::Dtu(const char* deviceAddress, const DtuSettings& settings, const KnownPlant& plant)
    : modbus(nullptr), connected(false) {
  refusedSettings = settings.problem();
  if (!refusedSettings.empty()) {
    std::cerr << "NOT CONNECTED" << std::endl;
    return;
  }
  if (!open(deviceAddress, settings)) {
    return;
  }
  for (const auto& known : plant.microinverters) {
    // The check for ports comes first because front() below needs at least one. Of two entries
    // with the same serial number the first is kept.
    if (known.ports.empty() || getMicroinverterBySerialNumber(known.serialNumber).second) {
      continue;
    }
    Microinverter microinverter(modbus, known.ports.front().dataBlockAddress, known.serialNumber,
                                Sunspec(0, modbus, known.manufacturer));
    for (const auto& knownPort : known.ports) {
      Port port(knownPort.dataBlockAddress);
      // Must run before push_back: the vector gets a copy of the port, and the port number and
      // current choice are plain members that copies do not share.
      port.restore(knownPort.portNumber, knownPort.currentKept, knownPort.currentFinal);
      microinverter.ports.push_back(port);
    }
    microinverters.push_back(microinverter);
  }
  discovery = DiscoveryOutcome{true, 0, 0, {}};
  // Lets the refreshes and checkKnownPlant know that the plant rests on an earlier run and not on
  // a walk of this one.
  knownPlantUnconfirmed = true;
}

void Dtu::connect(const char* deviceAddress, const DtuSettings& settings, Discovery way) {
  if (!open(deviceAddress, settings)) {
    return;
  }
  if (way == Discovery::blockByBlock) {
    populateMicroinverters();
    return;
  }
  // This way of discovery also yields a refresh outcome, which is kept in firstRefresh; the
  // block-by-block walk sets none.
  RunDiscovery::Result found = RunDiscovery(modbus).run();
  microinverters = std::move(found.microinverters);
  discovery = std::move(found.outcome);
  firstRefresh = std::move(found.refresh);
}

bool Dtu::open(const char* deviceAddress, const DtuSettings& settings) {
  // A serial device path or tcp://HOST[:PORT] (linkAddress.h).
  modbus = newLinkContext(deviceAddress, settings);
  if (modbus == nullptr) {
    // Saved before the output below, which may itself change errno.
    connectError = errno;
    std::cerr << "NOT CONNECTED" << std::endl;
    return false;
  }
  modbus_set_debug(modbus, settings.trace ? 1 : 0);
  // Set before connecting, so that they hold from the first request on; over TCP the library also
  // applies the response time-out to the connection attempt.
  setTimeout(modbus, modbus_set_response_timeout, settings.responseTimeout);
  setTimeout(modbus, modbus_set_byte_timeout, settings.byteTimeout);
  connected = false;
  const int temp = modbus_connect(modbus);
  if (temp == -1) {
    connectError = errno;
    std::cerr << "NOT CONNECTED" << std::endl;
    // The context is not freed here. It stays in modbus, and the destructor releases it.
    return false;
  }
  connected = true;
  modbus_set_slave(modbus, settings.unit);
  return true;
}

Dtu::~Dtu() {
  if (modbus != nullptr) {
    // Has to come while the pointer still names a live context; the context is freed last because
    // closing still uses it.
    modbusLine::forget(modbus);
    modbus_close(modbus);
    modbus_free(modbus);
  }
}

// Tells how opening ended. Neither closeLine nor a failed request resets it, so true does not
// prove that the peer still answers.
bool Dtu::isConnected() { return connected; }

void Dtu::closeLine() {
  // The destructor closes the context again; the library makes a second
  // close do nothing.
  if (modbus != nullptr) {
    modbus_close(modbus);
  }
}

LineLock Dtu::lockLine(std::chrono::milliseconds wait) const {
  return LineLock::onDescriptor(modbus != nullptr ? modbus_get_socket(modbus) : -1, wait);
}

bool Dtu::empty() { return microinverters.empty(); }

// Walks the data blocks upwards from 0x4000 in steps of 25 registers (0x4000, 0x4019, 0x4032) and
// adds one port per block. Each way out sets discovery: complete at the end of the map, otherwise
// with the address and the reason. Ports found before an early stop are kept.
void Dtu::populateMicroinverters() {
  uint16_t registers[walkRegisterCount];
  // The (serial number, port number) of every port found: a block that
  // repeats one is the reply to an earlier request, not a new port.
  std::vector<std::pair<long long, uint16_t>> seen;
  for (int address = firstDataBlockAddress;; address += dataBlockSize) {
    int error = 0;
    bool repeated = false;
    bool read = false;
    long long serialNumber = 0;
    // A failed read or a repeated port uses up one attempt. An exception reply, another marker or
    // an undecodable serial number ends the walk at once, without a retry.
    for (int attempt = 0; attempt < readAttempts && !read; ++attempt) {
      if (attempt > 0 && repeated) {
        // Its own reply may still be on its way.
        modbusLine::settle(modbus);
      }
      // Cleared for each attempt, so that the outcome describes the last one: a repeat followed by
      // a time-out is reported as unreadable, not as repeated.
      repeated = false;
      if (modbusLine::readHoldingRegisters(modbus, address, walkRegisterCount, registers) == -1) {
        error = errno;
        // An exception reply is the DTU saying there is no such block: the
        // end of its map.
        if (isModbusException(error)) {
          discovery = DiscoveryOutcome{true, 0, 0, {}};
          return;
        }
        continue;
      }
      // An answered block without the marker also counts as the end of the map, so the walk is
      // complete and not failed.
      if (registers[0] != blockMarker) {
        discovery = DiscoveryOutcome{true, 0, 0, {}};
        return;
      }
      if (!PortParameterMicroinverterSerialNumber::decode(registers + serialNumberWord,
                                                          serialNumber)) {
        discovery = DiscoveryOutcome{false, address, 0, discoveryRule::undecodableSerial(address)};
        return;
      }
      const std::pair<long long, uint16_t> port{serialNumber, registers[portNumberWord]};
      repeated = std::find(seen.begin(), seen.end(), port) != seen.end();
      read = !repeated;
      if (repeated) {
        // The read itself succeeded and left no errno to report, so the repeat gets the library's
        // code for invalid data.
        error = EMBBADDATA;
      }
    }
    if (!read) {
      discovery = DiscoveryOutcome{
          false, address, error,
          repeated ? discoveryRule::repeatedPort(address, registers[portNumberWord], serialNumber)
                   : discoveryRule::unreadable(address, error)};
      return;
    }
    seen.emplace_back(serialNumber, registers[portNumberWord]);

    Port port(address);
    // Done before the port is copied into its microinverter, since the port number it takes is not
    // shared between copies.
    port.identifyFrom(registers, 0);
    if (!getMicroinverterBySerialNumber(serialNumber).second) {
      Microinverter microinverter(modbus, address, serialNumber);
      microinverters.push_back(microinverter);
    }
    // Looked up afresh, because push_back may have moved the vector's elements and made earlier
    // pointers invalid.
    getMicroinverterBySerialNumber(serialNumber).first->ports.push_back(port);

    // Blocks end at the top of the 16-bit register space; a DTU that
    // answers everywhere must not make the walk wrap around.
    if (address + 2 * dataBlockSize - 1 > lastRegisterAddress) {
      // The last block that fits starts at 65509: the one after it would end at 65509 + 49 =
      // 65558, above 65535.
      discovery = DiscoveryOutcome{true, 0, 0, {}};
      return;
    }
  }
}

// Returns a pointer into the vector, valid only until the vector grows. On a miss it points one
// past the last element and must not be dereferenced, so callers test the flag first.
std::pair<Microinverter*, bool> Dtu::getMicroinverterBySerialNumber(long long serialNumber) {
  for (auto& microinverter : microinverters) {
    if (microinverter.serialNumber == serialNumber) {
      return {&microinverter, true};
    }
  }
  return {microinverters.data() + microinverters.size(), false};
}

// An empty list means the whole plant. The caller's own vector is filled, so it names every
// microinverter afterwards and no longer follows the plant when used again.
void Dtu::selectAll(std::vector<long long>& serialNumbers) const {
  if (!serialNumbers.empty()) {
    return;
  }
  for (const auto& microinverter : microinverters) {
    serialNumbers.push_back(microinverter.serialNumber);
  }
}

RefreshOutcome Dtu::updateMicroinverters(std::vector<std::string>& /*parametersToGet*/,
                                         bool /*allParameters*/,
                                         std::vector<long long>& microinvertersToGet) {
  selectAll(microinvertersToGet);
  RefreshOutcome outcome;
  if (!connected) {
    outcome.error = EBADF;  // no line: nothing read, and nothing to read
    return outcome;
  }
  restoreDroppedConnection(modbus);  // a Modbus TCP peer that went away
  // One microinverter after the other, each with its data then its status,
  // but all one refresh for the line: a dead line stops it as a whole.
  RefreshLine line(modbus);
  for (long long serialNumber : microinvertersToGet) {
    auto [microinverter, found] = getMicroinverterBySerialNumber(serialNumber);
    // Unknown serial numbers are passed over, and one listed twice is refreshed twice. All runs
    // add to the same outcome.
    if (found) {
      PlantRefresh({microinverter}, true).run(line, outcome);
    }
  }
  return outcome;
}

RefreshOutcome Dtu::updatePlant() { return updatePlant({}, RefreshScope::dataAndStatus); }

RefreshOutcome Dtu::updatePlant(const std::vector<long long>& serialNumbers) {
  return updatePlant(serialNumbers, RefreshScope::dataAndStatus);
}

RefreshOutcome Dtu::updatePlant(const std::vector<long long>& serialNumbers, RefreshScope scope) {
  if (!connected) {
    RefreshOutcome outcome;
    outcome.error = EBADF;  // no line: nothing read, and nothing to read
    return outcome;
  }
  restoreDroppedConnection(modbus);  // a Modbus TCP peer that went away
  // Walks the plant and not the list, so the order is the plant's, a number given twice is read
  // once, and unknown numbers have no effect.
  if (!serialNumbers.empty()) {
    std::vector<Microinverter*> chosen;
    for (auto& microinverter : microinverters) {
      if (std::find(serialNumbers.begin(), serialNumbers.end(), microinverter.serialNumber) !=
          serialNumbers.end()) {
        chosen.push_back(&microinverter);
      }
    }
    return PlantRefresh(std::move(chosen)).run(modbus, scope, knownPlantUnconfirmed);
  }
  // Built at the first whole-plant refresh and used again by later ones. It holds the addresses of
  // the vector's elements, so adding or removing a microinverter afterwards would leave it with
  // dangling pointers.
  if (!plantRefresh) {
    std::vector<Microinverter*> all;
    for (auto& microinverter : microinverters) {
      all.push_back(&microinverter);
    }
    plantRefresh = std::make_unique<PlantRefresh>(std::move(all));
  }
  return plantRefresh->run(modbus, scope, knownPlantUnconfirmed);
}

// Collects what the KnownPlant constructor needs to rebuild this plant. A port restored but not
// yet decoded passes on its restored number and current choice.
KnownPlant Dtu::knownPlant() const {
  KnownPlant plant;
  for (const auto& microinverter : microinverters) {
    KnownMicroinverter known;
    known.serialNumber = microinverter.serialNumber;
    known.manufacturer = microinverter.sunspecBlock().manufacturerText();
    for (const auto& port : microinverter.ports) {
      known.ports.push_back(KnownPort{port.portStartAddress, port.portNumber(), port.currentKept(),
                                      port.currentChoiceFinal()});
    }
    plant.microinverters.push_back(std::move(known));
  }
  return plant;
}

// Compares the rebuilt plant with the DTU after the first refresh. Only the verdict "holds" clears
// knownPlantUnconfirmed; "unknown" means a block could not be read, so the check can be made again
// after another refresh.
KnownPlantCheck Dtu::checkKnownPlant(const RefreshOutcome& firstRefresh) {
  if (firstRefresh.foreignBlock) {
    return KnownPlantCheck::changed;
  }
  bool allRead = true;
  for (const auto& part : firstRefresh.microinverters) {
    // An exception reply to a known block: the DTU no longer serves it.
    if (isModbusException(part.error)) {
      return KnownPlantCheck::changed;
    }
    // One unread microinverter withholds the verdict, but the loop goes on, since a later
    // exception reply still proves a change.
    allRead = allRead && part.dataRead;
  }
  if (!allRead) {
    return KnownPlantCheck::unknown;
  }
  for (const auto& microinverter : microinverters) {
    for (const auto& port : microinverter.ports) {
      if (port.restoredCurrentContradicted()) {
        knownPlantChange = "port " + std::to_string(port.portNumber()) + " of microinverter " +
                           std::to_string(microinverter.serialNumber) +
                           " reads its PV current at the other scale than the one kept";
        return KnownPlantCheck::changed;
      }
    }
  }
  if (firstRefresh.microinverters.size() < microinverters.size() || !discovery.complete) {
    // A refresh of chosen microinverters vouches for their blocks only; and
    // past the last block of a discovery that stopped early lies the block
    // it could not take, which tells nothing new.
    knownPlantUnconfirmed = false;
    return KnownPlantCheck::holds;
  }
  // Finds the highest known block in order to probe the one after it. With ports at 0x4000, 0x4019
  // and 0x4032 the probe goes to 0x404B; last stays 0 when there are no ports.
  int last = 0;
  for (const auto& microinverter : microinverters) {
    for (const auto& port : microinverter.ports) {
      last = std::max(last, port.portStartAddress);
    }
  }
  const int next = last + dataBlockSize;
  if (last == 0 || next + dataBlockSize - 1 > lastRegisterAddress) {
    knownPlantUnconfirmed = false;
    return KnownPlantCheck::holds;
  }
  // Word 0 is enough to tell whether a block is there: the marker means the DTU now reports a port
  // that the known plant lacks.
  uint16_t marker = 0;
  if (modbusLine::readHoldingRegisters(modbus, next, 1, &marker) == -1) {
    // Discovery's walk ends at an exception reply too.
    if (!isModbusException(errno)) {
      return KnownPlantCheck::unknown;
    }
    knownPlantUnconfirmed = false;
    return KnownPlantCheck::holds;
  }
  if (marker == blockMarker) {
    return KnownPlantCheck::changed;
  }
  knownPlantUnconfirmed = false;
  return KnownPlantCheck::holds;
}

void Dtu::printMicroinverters(std::vector<std::string>& parametersToGet, bool allParameters,
                              std::vector<long long>& microinvertersToGet, bool shortNames,
                              bool printTodayProduction, bool printTotalProduction) {
  selectAll(microinvertersToGet);
  for (long long serialNumber : microinvertersToGet) {
    auto [microinverter, found] = getMicroinverterBySerialNumber(serialNumber);
    if (!found) {
      continue;
    }
    std::cout << "  "
              << "Microinverter: " << microinverter->serialNumber << std::endl;
    std::cout << "  "
              << "Microinverter Data Age: " << microinverter->age << std::endl;
    if (printTodayProduction) {
      std::cout << "  "
                << "TodayProduction: " << microinverter->getTodayProduction() << "Wh" << std::endl;
    }
    if (printTotalProduction) {
      std::cout << "  "
                << "TotalProduction: " << microinverter->getTotalProduction() << "Wh" << std::endl;
    }
    microinverter->printPorts(parametersToGet, allParameters, shortNames);
    std::cout << std::endl;
  }
}

bool Dtu::setStatusMicroinverters(uint16_t value, std::string statusName,
                                  std::vector<long long>& microinvertersToSet) {
  return connected &&
         writeStatusMicroinverters(value, statusName, microinvertersToSet).allAcknowledged();
}

// Turns the setting into its value name and passes it on; the name selects the overload that takes
// a string.
bool Dtu::setStatusMicroinverters(uint16_t value, StatusSetting setting,
                                  std::vector<long long>& microinvertersToSet) {
  return setStatusMicroinverters(value, statusSettingName(setting), microinvertersToSet);
}

FleetWriteOutcome Dtu::writeStatusMicroinverters(uint16_t value, StatusSetting setting,
                                                 std::vector<long long>& microinvertersToSet) {
  return writeStatusMicroinverters(value, statusSettingName(setting), microinvertersToSet);
}

void Dtu::countRefreshNotSent() {
  for (auto& microinverter : microinverters) {
    microinverter.countRefresh(false, false);
  }
}

// Writes to the microinverters in turn, and a failure does not stop the rest. Unknown serial
// numbers get no entry, so the outcome can be shorter than the list; without a connection it is
// empty.
FleetWriteOutcome Dtu::writeStatusMicroinverters(uint16_t value, const std::string& statusName,
                                                 std::vector<long long>& microinvertersToSet) {
  FleetWriteOutcome outcome;
  if (!connected) {
    return outcome;
  }
  restoreDroppedConnection(modbus);  // a Modbus TCP peer that went away
  selectAll(microinvertersToSet);
  for (long long serialNumber : microinvertersToSet) {
    auto [microinverter, found] = getMicroinverterBySerialNumber(serialNumber);
    if (found) {
      WriteOutcome write;
      write.serialNumber = serialNumber;
      // Cleared first, so that a write refused without setting errno is reported with error 0 and
      // not with the code of an earlier failure.
      errno = 0;
      write.acknowledged = microinverter->setStatusWholeMicroinverter(value, statusName);
      write.error = write.acknowledged ? 0 : errno;
      outcome.microinverters.push_back(write);
    }
  }
  return outcome;
}

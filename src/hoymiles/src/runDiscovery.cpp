#include "runDiscovery.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "modbusLine.h"
#include "portParameters/portParameters.h"
#include "registerMap.h"
#include "sunspec.h"

namespace {

using namespace registerMap;
using discoveryRule::readAttempts;
using discoveryRule::walkRegisterCount;

bool isException(int error) { return error >= EMBXILFUN && error <= EMBXGTAR; }

std::string hexAddress(int address) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) {
    text += digits[(address >> shift) & 0xF];
  }
  return text;
}

}  // namespace

namespace discoveryRule {

std::string undecodableSerial(int address) {
  return "the serial number words of the data block at register " + hexAddress(address) +
         " are not decimal digits" +
         (address == firstDataBlockAddress ? ": the DTU reports no microinverter it can name" : "");
}

std::string repeatedPort(int address, uint16_t portNumber, long long serialNumber) {
  return "the data block at register " + hexAddress(address) + " repeats port " +
         std::to_string(portNumber) + " of microinverter " + std::to_string(serialNumber) +
         " after " + std::to_string(readAttempts) + " tries";
}

std::string unreadable(int address, int error) {
  return "the data block at register " + hexAddress(address) + " could not be read after " +
         std::to_string(readAttempts) + " tries: " + modbus_strerror(error);
}

}  // namespace discoveryRule

RunDiscovery::Result RunDiscovery::run() { return finish(walk()); }

bool RunDiscovery::walk() {
  uint16_t registers[maxRegistersPerRead];
  int address = firstDataBlockAddress;
  // A stretch the DTU refused as one run is read in runs of at most
  // `runLimit` blocks until it is passed.
  std::size_t runLimit = dataBlocksPerRead;
  int refusedUntil = 0;
  // The DTU answered a run of input registers.
  bool runsServed = false;
  // It serves the blocks to the walk's read alone.
  bool walking = false;
  // Failed reads at `address` other than refusals.
  int failures = 0;
  for (;;) {
    const auto fitting =
        static_cast<std::size_t>((lastRegisterAddress + 1 - address) / dataBlockSize);
    if (fitting == 0) {
      // Blocks end at the top of the 16-bit register space; a DTU that
      // answers everywhere must not make the walk wrap around.
      outcome = DiscoveryOutcome{true, 0, 0, {}};
      return true;
    }
    if (address >= refusedUntil) {
      runLimit = dataBlocksPerRead;
    }
    std::size_t blocks = std::min(runLimit, fitting);
    if (address < refusedUntil) {
      blocks = std::min(blocks, static_cast<std::size_t>((refusedUntil - address) / dataBlockSize));
    }
    if (failures == 1) {
      blocks = std::max<std::size_t>(1, blocks / 2);
    }
    const bool walkRead = walking || failures >= 2;
    bool silent = false;
    const int result = walkRead ? modbusLine::readHoldingRegisters(
                                      modbus, address, walkRegisterCount, registers, &silent)
                                : modbusLine::readInputRegisters(
                                      modbus, address, static_cast<int>(blocks) * dataBlockSize,
                                      registers, &silent);
    if (result == -1) {
      const int error = errno;
      if (isException(error)) {
        // The DTU says that a register asked for is not on its map.
        if (walkRead || (blocks == 1 && runsServed)) {
          outcome = DiscoveryOutcome{true, 0, 0, {}};
          return true;
        }
        if (blocks > 1) {
          refusedUntil = address + static_cast<int>(blocks) * dataBlockSize;
          runLimit = blocks / 2;
        } else {
          walking = true;
        }
        continue;
      }
      if (++failures == readAttempts) {
        outcome =
            DiscoveryOutcome{false, address, error, discoveryRule::unreadable(address, error)};
        return !silent;
      }
      continue;
    }
    runsServed = runsServed || !walkRead;
    // Runs that got no fitting answer twice where the walk's read did: the
    // DTU answers that read alone, and each further run would cost a
    // time-out.
    walking = walking || walkRead;
    const std::size_t taken = takeBlocks(address, registers, walkRead ? 1 : blocks, !walkRead);
    if (taken > 0) {
      address += static_cast<int>(taken) * dataBlockSize;
      failures = 0;
    }
    // Each status run right after the data run that holds its last block.
    while (found.size() - statusDone >= statusBlocksPerRead) {
      readStatus(statusDone, statusBlocksPerRead);
    }
    if (ended) {
      return true;
    }
    if (repeatedPair) {
      // Its own reply may still be on its way.
      modbusLine::settle(modbus);
      if (++failures == readAttempts) {
        outcome = DiscoveryOutcome{
            false, address, EMBBADDATA,
            discoveryRule::repeatedPort(address, repeatedPair->second, repeatedPair->first)};
        return true;
      }
    }
  }
}

std::size_t RunDiscovery::takeBlocks(int address, uint16_t* registers, std::size_t blocks,
                                     bool valuesRead) {
  repeatedPair.reset();
  for (std::size_t i = 0; i < blocks; ++i) {
    const int blockAddress = address + static_cast<int>(i) * dataBlockSize;
    const int offset = static_cast<int>(i) * dataBlockSize;
    const uint16_t* block = registers + offset;
    if (block[0] != blockMarker) {
      ended = true;
      outcome = DiscoveryOutcome{true, 0, 0, {}};
      return i;
    }
    long long serialNumber = 0;
    if (!PortParameterMicroinverterSerialNumber::decode(block + serialNumberWord, serialNumber)) {
      ended = true;
      outcome =
          DiscoveryOutcome{false, blockAddress, 0, discoveryRule::undecodableSerial(blockAddress)};
      return i;
    }
    const std::pair<long long, uint16_t> pair{serialNumber, block[portNumberWord]};
    if (std::find(seen.begin(), seen.end(), pair) != seen.end()) {
      // The reply to an earlier request, or a block that stands for another
      // port: not a new port.
      repeatedPair = pair;
      return i;
    }
    seen.push_back(pair);
    FoundPort entry{Port(blockAddress), serialNumber, valuesRead};
    if (valuesRead) {
      entry.port.setParametersFromMicroinverterArray(registers, offset);
    } else {
      entry.port.identifyFrom(registers, offset);
    }
    found.push_back(std::move(entry));
  }
  return blocks;
}

bool RunDiscovery::readStatus(std::size_t first, std::size_t count) {
  uint16_t registers[statusBlocksPerRead * statusBlockSize];
  bool silent = false;
  const bool read = modbusLine::readInputRegisters(modbus, found[first].port.statusPortStartAddress,
                                                   static_cast<int>(count) * statusBlockSize,
                                                   registers, &silent) != -1;
  const int error = read ? 0 : errno;
  for (std::size_t i = 0; i < count; ++i) {
    FoundPort& entry = found[first + i];
    entry.statusRead = read;
    entry.statusError = error;
    if (read) {
      entry.port.setStatusesFromMicroinverterArray(registers,
                                                   static_cast<int>(i) * statusBlockSize);
    }
  }
  statusDone = first + count;
  return silent;
}

RunDiscovery::Result RunDiscovery::finish(bool lastAnswered) {
  Result result;
  result.outcome = outcome;
  if (found.empty()) {
    return result;
  }
  // A line that gave nothing to two requests in a row is taken for dead, as
  // in a refresh: nothing more is sent.
  bool dead = false;
  if (statusDone < found.size()) {
    const bool silent = readStatus(statusDone, found.size() - statusDone);
    dead = silent && !lastAnswered;
  }
  // The one SunSpec block, from the unit above the DTU's: the same request
  // for every microinverter, so it is asked once.
  const std::string manufacturer = dead ? std::string() : Sunspec(0, modbus).manufacturerText();
  const Sunspec sunspec(0, modbus, manufacturer);

  RefreshOutcome refresh;
  bool everyDataRead = true;
  for (const FoundPort& entry : found) {
    auto known = std::find_if(
        result.microinverters.begin(), result.microinverters.end(),
        [&](const Microinverter& other) { return other.serialNumber == entry.serialNumber; });
    if (known == result.microinverters.end()) {
      result.microinverters.emplace_back(modbus, entry.port.portStartAddress, entry.serialNumber,
                                         sunspec);
      known = result.microinverters.end() - 1;
      MicroinverterRefresh part;
      part.serialNumber = entry.serialNumber;
      part.dataRead = true;
      part.statusRead = true;
      refresh.microinverters.push_back(part);
    }
    known->ports.push_back(entry.port);
    MicroinverterRefresh& part =
        refresh.microinverters[static_cast<std::size_t>(known - result.microinverters.begin())];
    part.dataRead = part.dataRead && entry.valuesRead;
    part.statusRead = part.statusRead && entry.statusRead;
    if (part.error == 0) {
      part.error = entry.statusError;
    }
    if (refresh.error == 0) {
      refresh.error = entry.statusError;
    }
  }
  for (std::size_t m = 0; m < result.microinverters.size(); ++m) {
    Microinverter& microinverter = result.microinverters[m];
    const MicroinverterRefresh& part = refresh.microinverters[m];
    everyDataRead = everyDataRead && part.dataRead;
    // Values read by the walk's read are no refresh's: they count as none.
    if (part.dataRead) {
      microinverter.countDataRead(true);
    }
    microinverter.countStatusRead(part.statusRead);
  }
  if (everyDataRead) {
    result.refresh = std::move(refresh);
  }
  return result;
}

#include "microinverter.h"

#include <cerrno>
#include <iostream>
#include <stdexcept>

#include "modbusLine.h"
#include "portParameters/portParameters.h"
#include "registerMap.h"

namespace {

using namespace registerMap;

// Bounds on the registers of one batch: a data batch is at most 5 blocks
// (125 registers), a status batch at most 20 blocks (120 registers).
constexpr int dataBatchBound = 103;
constexpr int statusBatchBound = 120;

// Reads the blocks of `portCount` consecutive ports from `base` in batches
// and hands each batch to `decode(registers, firstPort, portsInBatch)`,
// which answers whether the batch was good. Stops at the first batch that
// failed to read or was not good; answers whether every batch was good.
template <typename Decode>
bool readInBatches(modbus_t* modbus, int base, int portCount, int blockSize, int batchBound,
                   Decode decode) {
  int portsRead = 0;
  while (portsRead < portCount) {
    int portsToRead = 0;
    while (portsToRead * blockSize < batchBound && portsRead + portsToRead < portCount) {
      ++portsToRead;
    }
    uint16_t registers[maxRegistersPerRead];
    const int registerCount = modbusLine::readInputRegisters(modbus, base + portsRead * blockSize,
                                                             portsToRead * blockSize, registers);
    if (registerCount == -1) {
      return false;
    }
    if (!decode(registers, portsRead, portsToRead)) {
      // Read, but not the blocks asked for.
      errno = EMBBADDATA;
      return false;
    }
    portsRead += portsToRead;
  }
  return true;
}

}  // namespace

Microinverter::Microinverter(modbus_t* modbus, int startAddress, long long serialNumber)
    : modbus(modbus),
      sunspec(0, modbus),
      startAddress(startAddress),
      statusStartAddress(Port::statusAddressFor(startAddress)),
      serialNumber(serialNumber),
      age(0) {}

bool Microinverter::updateParameters(std::vector<std::string>& /*parametersToGet*/,
                                     bool /*allParameters*/) {
  auto decode = [this](uint16_t* registers, int firstPort, int portsInBatch) {
    bool everyBlockOwned = true;
    for (int i = 0; i < portsInBatch; ++i) {
      if (ownsBlock(registers + i * dataBlockSize)) {
        ports[static_cast<size_t>(firstPort + i)].setParametersFromMicroinverterArray(
            registers, i * dataBlockSize);
      } else {
        everyBlockOwned = false;
      }
    }
    return everyBlockOwned;
  };
  if (!readInBatches(modbus, startAddress, static_cast<int>(ports.size()), dataBlockSize,
                     dataBatchBound, decode)) {
    ++age;
    return false;
  }
  return true;
}

bool Microinverter::ownsBlock(const uint16_t* block) const {
  long long blockSerial = 0;
  return block[0] == blockMarker &&
         PortParameterMicroinverterSerialNumber::decode(block + serialNumberWord, blockSerial) &&
         blockSerial == serialNumber;
}

bool Microinverter::updateStatusParameters() {
  auto decode = [this](uint16_t* registers, int firstPort, int portsInBatch) {
    age = 0;
    for (int i = 0; i < portsInBatch; ++i) {
      ports[static_cast<size_t>(firstPort + i)].setStatusesFromMicroinverterArray(
          registers, i * statusBlockSize);
    }
    return true;
  };
  if (!readInBatches(modbus, statusStartAddress, static_cast<int>(ports.size()), statusBlockSize,
                     statusBatchBound, decode)) {
    ++age;
    return false;
  }
  return true;
}

void Microinverter::printPorts(std::vector<std::string>& parametersToGet, bool allParameters,
                               bool shortNames) {
  for (auto& port : ports) {
    port.printParameters(parametersToGet, allParameters, shortNames);
    std::cout << std::endl;
  }
}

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

bool Microinverter::setStatus(std::vector<std::pair<int, uint16_t>> portsToSet,
                              std::string statusName) {
  bool allAcknowledged = true;
  for (const auto& [index, value] : portsToSet) {
    try {
      Port& port = ports.at(static_cast<size_t>(index));
      auto [status, found] = port.getStatusByName(statusName);
      if (!found) {
        continue;
      }
      allAcknowledged &= status->writeRegister(value, modbus, port.statusPortStartAddress);
    } catch (const std::out_of_range& error) {
      std::cerr << error.what() << std::endl;
    }
  }
  return allAcknowledged;
}

bool Microinverter::setStatusWholeMicroinverter(uint16_t value, std::string statusName) {
  if (ports.empty()) {
    return true;
  }
  Port& first = ports.front();
  auto [status, found] = first.getStatusByName(statusName);
  if (!found) {
    return true;
  }
  return status->writeRegister(value, modbus, first.statusPortStartAddress);
}

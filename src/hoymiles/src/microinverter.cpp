#include "microinverter.h"

#include <iostream>
#include <stdexcept>

#include "modbusLine.h"
#include "portParameters/portParameters.h"

namespace {

constexpr int dataBlockSize = 25;
constexpr int statusBlockSize = 6;
// Bounds on the registers of one batch: a data batch is at most 5 blocks
// (125 registers), a status batch at most 20 blocks (120 registers); the
// Modbus limit is 125 registers a read.
constexpr int dataBatchBound = 103;
constexpr int statusBatchBound = 120;
constexpr int maxRegistersPerRead = 125;
constexpr uint16_t blockMarker = 12;
constexpr int serialWord = 1;

}  // namespace

Microinverter::Microinverter(modbus_t* modbus, int startAddress, long long serialNumber)
    : modbus(modbus),
      sunspec(0, modbus),
      startAddress(startAddress),
      statusStartAddress(Port::statusAddressFor(startAddress)),
      serialNumber(serialNumber),
      age(0) {}

void Microinverter::updateParameters(std::vector<std::string>& /*parametersToGet*/,
                                     bool /*allParameters*/) {
  const int portCount = static_cast<int>(ports.size());
  int portsRead = 0;
  while (portsRead < portCount) {
    int portsToRead = 0;
    while (portsToRead * dataBlockSize < dataBatchBound && portsRead + portsToRead < portCount) {
      ++portsToRead;
    }
    const int registersToRead = portsToRead * dataBlockSize;
    uint16_t registers[maxRegistersPerRead];
    const int registerCount = modbusLine::readInputRegisters(
        modbus, startAddress + portsRead * dataBlockSize, registersToRead, registers);
    if (registerCount == -1) {
      ++age;
      return;
    }
    bool everyBlockOwned = true;
    for (int i = 0; i < portsToRead; ++i) {
      if (!ownsBlock(registers + i * dataBlockSize)) {
        everyBlockOwned = false;
        continue;
      }
      ports[static_cast<size_t>(portsRead + i)].setParametersFromMicroinverterArray(
          registers, i * dataBlockSize);
    }
    if (!everyBlockOwned) {
      ++age;
      return;
    }
    portsRead += portsToRead;
  }
}

bool Microinverter::ownsBlock(const uint16_t* block) const {
  long long blockSerial = 0;
  return block[0] == blockMarker &&
         PortParameterMicroinverterSerialNumber::decode(block + serialWord, blockSerial) &&
         blockSerial == serialNumber;
}

void Microinverter::updateStatusParameters() {
  const int portCount = static_cast<int>(ports.size());
  int portsRead = 0;
  while (portsRead < portCount) {
    int portsToRead = 0;
    while (portsToRead * statusBlockSize < statusBatchBound &&
           portsRead + portsToRead < portCount) {
      ++portsToRead;
    }
    const int registersToRead = portsToRead * statusBlockSize;
    uint16_t registers[maxRegistersPerRead];
    const int registerCount = modbusLine::readInputRegisters(
        modbus, statusStartAddress + portsRead * statusBlockSize, registersToRead, registers);
    if (registerCount == -1) {
      ++age;
      return;
    }
    age = 0;
    for (int i = 0; i < portsToRead; ++i) {
      ports[static_cast<size_t>(portsRead + i)].setStatusesFromMicroinverterArray(
          registers, i * statusBlockSize);
    }
    portsRead += portsToRead;
  }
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

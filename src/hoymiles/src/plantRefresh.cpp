#include "plantRefresh.h"

#include <algorithm>
#include <cerrno>

#include "modbusLine.h"
#include "registerMap.h"

namespace {

using namespace registerMap;

constexpr std::size_t dataBlocksPerRead = 5;
constexpr std::size_t statusBlocksPerRead = 20;

}  // namespace

PlantRefresh::PlantRefresh(const std::vector<Microinverter>& microinverters)
    : dataRuns(plan(microinverters, false)),
      statusRuns(plan(microinverters, true)),
      dataFailed(microinverters.size()),
      statusFailed(microinverters.size()) {}

std::vector<PlantRefresh::Run> PlantRefresh::plan(const std::vector<Microinverter>& microinverters,
                                                  bool status) {
  const int blockSize = status ? statusBlockSize : dataBlockSize;
  const std::size_t blocksPerRead = status ? statusBlocksPerRead : dataBlocksPerRead;
  auto addressOf = [&](const PortRef& ref) {
    const Port& port = microinverters[ref.microinverter].ports[ref.port];
    return status ? port.statusPortStartAddress : port.portStartAddress;
  };

  std::vector<PortRef> ports;
  for (std::size_t m = 0; m < microinverters.size(); ++m) {
    for (std::size_t p = 0; p < microinverters[m].ports.size(); ++p) {
      ports.push_back({m, p});
    }
  }
  std::stable_sort(ports.begin(), ports.end(),
                   [&](const PortRef& a, const PortRef& b) { return addressOf(a) < addressOf(b); });

  std::vector<Run> runs;
  for (const PortRef& ref : ports) {
    const int address = addressOf(ref);
    const bool extendsLast =
        !runs.empty() && runs.back().ports.size() < blocksPerRead &&
        address == runs.back().address + static_cast<int>(runs.back().ports.size()) * blockSize;
    if (extendsLast) {
      runs.back().ports.push_back(ref);
    } else {
      runs.push_back({address, {ref}});
    }
  }
  return runs;
}

RefreshOutcome PlantRefresh::run(modbus_t* modbus, std::vector<Microinverter>& microinverters) {
  std::fill(dataFailed.begin(), dataFailed.end(), 0);
  std::fill(statusFailed.begin(), statusFailed.end(), 0);
  RefreshOutcome outcome;
  outcome.microinverters.resize(microinverters.size());
  readData(modbus, microinverters, outcome);
  readStatus(modbus, microinverters, outcome);

  for (std::size_t m = 0; m < microinverters.size(); ++m) {
    Microinverter& microinverter = microinverters[m];
    MicroinverterRefresh& part = outcome.microinverters[m];
    part.serialNumber = microinverter.serialNumber;
    part.dataRead = dataFailed[m] == 0;
    part.statusRead = statusFailed[m] == 0;
    if (microinverter.ports.empty()) {
      continue;
    }
    if (dataFailed[m] != 0) {
      ++microinverter.age;
    }
    microinverter.age = statusFailed[m] != 0 ? microinverter.age + 1 : 0;
  }
  return outcome;
}

void PlantRefresh::noteFailure(RefreshOutcome& outcome, std::size_t m, int error) {
  if (outcome.microinverters[m].error == 0) {
    outcome.microinverters[m].error = error;
  }
  if (outcome.error == 0) {
    outcome.error = error;
  }
}

void PlantRefresh::readData(modbus_t* modbus, std::vector<Microinverter>& microinverters,
                            RefreshOutcome& outcome) {
  uint16_t registers[maxRegistersPerRead];
  for (const Run& run : dataRuns) {
    const int count = static_cast<int>(run.ports.size()) * dataBlockSize;
    const bool read = modbusLine::readInputRegisters(modbus, run.address, count, registers) != -1;
    const int error = read ? 0 : errno;
    for (std::size_t i = 0; i < run.ports.size(); ++i) {
      const PortRef& ref = run.ports[i];
      Microinverter& owner = microinverters[ref.microinverter];
      const int offset = static_cast<int>(i) * dataBlockSize;
      if (read && owner.ownsBlock(registers + offset)) {
        owner.ports[ref.port].setParametersFromMicroinverterArray(registers, offset);
      } else {
        dataFailed[ref.microinverter] = 1;
        if (read) {
          outcome.foreignBlock = true;
        }
        noteFailure(outcome, ref.microinverter, read ? EMBBADDATA : error);
      }
    }
  }
}

void PlantRefresh::readStatus(modbus_t* modbus, std::vector<Microinverter>& microinverters,
                              RefreshOutcome& outcome) {
  uint16_t registers[maxRegistersPerRead];
  for (const Run& run : statusRuns) {
    const int count = static_cast<int>(run.ports.size()) * statusBlockSize;
    const bool read = modbusLine::readInputRegisters(modbus, run.address, count, registers) != -1;
    const int error = read ? 0 : errno;
    for (std::size_t i = 0; i < run.ports.size(); ++i) {
      const PortRef& ref = run.ports[i];
      if (read) {
        microinverters[ref.microinverter].ports[ref.port].setStatusesFromMicroinverterArray(
            registers, static_cast<int>(i) * statusBlockSize);
      } else {
        statusFailed[ref.microinverter] = 1;
        noteFailure(outcome, ref.microinverter, error);
      }
    }
  }
}

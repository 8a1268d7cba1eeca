#include "port.h"

#include <algorithm>
#include <iostream>

#include "portParameters/portParameters.h"
#include "registerMap.h"

namespace {

using namespace registerMap;

std::pair<std::shared_ptr<PortParameter>, bool> findByName(
    const std::vector<std::shared_ptr<PortParameter>>& list, const std::string& name) {
  for (const auto& parameter : list) {
    if (parameter->name == name) {
      return {parameter, true};
    }
  }
  return {nullptr, false};
}

void printValue(const PortParameter& parameter, bool shortNames) {
  std::cout << " " << (shortNames ? parameter.shortName : parameter.name) << ": "
            << parameter.getOutputValue() << " |";
}

}  // namespace

Port::Port(int portStartAddress)
    : currentFixed(false),
      portStartAddress(portStartAddress),
      statusPortStartAddress(statusAddressFor(portStartAddress)) {
  populateParameters();
}

int Port::statusAddressFor(int dataBlockAddress) {
  return (dataBlockAddress - firstDataBlockAddress) / dataBlockSize * statusBlockSize +
         firstStatusBlockAddress;
}

void Port::populateParameters() {
  parameters.push_back(std::make_shared<PortParameterMicroinverterSerialNumber>());
  parameters.push_back(std::make_shared<PortParameterPortNumber>());
  parameters.push_back(std::make_shared<PortParameterPvVoltage>());
  parameters.push_back(std::make_shared<PortParameterPvCurrentMi>());
  parameters.push_back(std::make_shared<PortParameterPvCurrentHm>());
  parameters.push_back(std::make_shared<PortParameterGridVoltage>());
  parameters.push_back(std::make_shared<PortParameterGridFrequency>());
  parameters.push_back(std::make_shared<PortParameterPvPower>());
  parameters.push_back(std::make_shared<PortParameterTodayProduction>());
  parameters.push_back(std::make_shared<PortParameterTotalProduction>());
  parameters.push_back(std::make_shared<PortParameterTemperature>());
  parameters.push_back(std::make_shared<PortParameterOperatingStatus>());
  parameters.push_back(std::make_shared<PortParameterAlarmCode>());
  parameters.push_back(std::make_shared<PortParameterAlarmCount>());
  parameters.push_back(std::make_shared<PortParameterLinkStatus>());

  statusParameters.push_back(std::make_shared<PortParameterOnOff>());
  statusParameters.push_back(std::make_shared<PortParameterLimitActivePower>());
}

std::pair<std::shared_ptr<PortParameter>, bool> Port::getParameterByName(
    const std::string& name) const {
  return findByName(parameters, name);
}

std::pair<std::shared_ptr<PortParameter>, bool> Port::getStatusByName(
    const std::string& name) const {
  return findByName(statusParameters, name);
}

void Port::setParametersFromMicroinverterArray(uint16_t* registers, int addressOffset) {
  if (!portNumberKnown) {
    portNumberKnown = true;
    portNumberSeen = registers[addressOffset + portNumberWord];
  }
  for (const auto& parameter : parameters) {
    parameter->getValueFromRegisters(registers, addressOffset);
  }
  fixCurrent();
}

bool Port::carriesItsPortNumber(const uint16_t* block) const {
  return !portNumberKnown || block[portNumberWord] == portNumberSeen;
}

void Port::setStatusesFromMicroinverterArray(uint16_t* registers, int addressOffset) {
  for (const auto& parameter : statusParameters) {
    parameter->getValueFromRegisters(registers, addressOffset);
  }
}

void Port::fixCurrent() {
  if (currentFixed) {
    return;
  }
  auto [currentMi, hasMi] = getParameterByName("pvCurrentMI");
  auto [currentHm, hasHm] = getParameterByName("pvCurrentHM");
  if (hasMi != hasHm) {
    currentFixed = true;
    return;
  }
  auto [voltage, hasVoltage] = getParameterByName("pvVoltage");
  auto [power, hasPower] = getParameterByName("pvPower");
  if (!hasVoltage || !hasPower || !hasMi) {
    return;
  }

  // The HM reading is a tenth of the MI reading. Whichever scale makes
  // U x I reach the reported power is the one this microinverter uses.
  const float p = power->getValue().first.f;
  const float u = voltage->getValue().first.f;
  const float i = currentMi->getValue().first.f;
  const float apparent = u * i;
  const auto& removed = p > apparent ? currentHm : currentMi;
  parameters.erase(std::find(parameters.begin(), parameters.end(), removed));
  currentFixed = true;
}

void Port::printParameters(std::vector<std::string>& parametersToGet, bool allParameters,
                           bool shortNames) {
  if (allParameters) {
    for (const auto& parameter : parameters) {
      if (std::find(parametersToGet.begin(), parametersToGet.end(), parameter->name) ==
          parametersToGet.end()) {
        parametersToGet.push_back(parameter->name);
      }
    }
  }
  if (!parametersToGet.empty()) {
    std::cout << "    |";
  }
  for (const auto& entry : parametersToGet) {
    if (entry == "microinverterSerialNumber") {
      continue;
    }
    auto [parameter, found] = getParameterByName(entry);
    if (found) {
      printValue(*parameter, shortNames);
    }
  }
  for (const auto& parameter : statusParameters) {
    printValue(*parameter, shortNames);
  }
}

bool Port::turnOff(modbus_t* modbus) {
  return getStatusByName("onOff").first->writeRegister(0, modbus, statusPortStartAddress);
}

bool Port::isOff(modbus_t* /*modbus*/) const {
  return getStatusByName("onOff").first->getValue().first.i == 1;
}

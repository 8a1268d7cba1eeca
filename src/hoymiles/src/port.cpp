/*
 * Holds the values of one microinverter port, decodes them from its data and status blocks, and
 * settles which of two current readings applies. Each data decode ends in fixCurrent, which takes
 * one reading off the list but keeps it aside, still decoded, until voltage, current and power are
 * all non-zero and the choice becomes final. A choice from an earlier run enters through restore
 * and is tested by that same path. The port number is remembered from the first decode or from
 * restore, and later blocks can be compared with it.
 */
#include "port.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "portParameters/portParameters.h"
#include "registerMap.h"

namespace {

using namespace registerMap;

// Returns the first match and true, or a null pointer and false, so callers must test the flag
// before using the pointer.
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
  // Turns the address into a block index, then counts that many status blocks: the data block at
  // index 3 maps to three status blocks past the first. The division must come before the
  // multiplication, so that an address inside a block rounds down to that block's index.
  return (dataBlockAddress - firstDataBlockAddress) / dataBlockSize * statusBlockSize +
         firstStatusBlockAddress;
}

// The order here is the order in which valueNames lists the values. Both current readings start on
// the list; fixCurrent later removes one.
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

const std::vector<Port::ValueName>& Port::valueNames() {
  // Built once, on the first call, from a temporary port that has decoded nothing, so the names of
  // both current readings are in it.
  static const std::vector<ValueName> names = [] {
    std::vector<ValueName> all;
    const Port any(firstDataBlockAddress);
    for (const auto* list : {&any.parameters, &any.statusParameters}) {
      for (const auto& parameter : *list) {
        all.push_back({parameter->name, parameter->shortName});
      }
    }
    return all;
  }();
  return names;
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
  // The first block decoded sets the port number for good, unless restore replaces it; later
  // blocks do not change it.
  if (!portNumberKnown) {
    portNumberKnown = true;
    portNumberSeen = registers[addressOffset + portNumberWord];
  }
  for (const auto& parameter : parameters) {
    parameter->getValueFromRegisters(registers, addressOffset);
  }
  // The reading set aside is off the list, so the loop above misses it. It has to be from the same
  // block as the power and voltage that fixCurrent compares it with.
  if (currentSetAside) {
    currentSetAside->getValueFromRegisters(registers, addressOffset);
  }
  fixCurrent();
}

// Takes over the identity from a block but not its readings. The full decode runs first, so
// fixCurrent still sees the real numbers and a choice it makes there outlasts the forgetting.
void Port::identifyFrom(uint16_t* registers, int addressOffset) {
  setParametersFromMicroinverterArray(registers, addressOffset);
  const auto forgetReading = [](const std::shared_ptr<PortParameter>& parameter) {
    if (parameter->name != "microinverterSerialNumber" && parameter->name != "portNumber") {
      parameter->forget();
    }
  };
  for (const auto& parameter : parameters) {
    forgetReading(parameter);
  }
  if (currentSetAside) {
    forgetReading(currentSetAside);
  }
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
  auto [listedMi, hasMi] = getParameterByName("pvCurrentMI");
  auto [listedHm, hasHm] = getParameterByName("pvCurrentHM");
  // After an undecided decode one of the two readings is here instead of on the list, so both
  // places are searched.
  const auto& setAside = currentSetAside;
  const auto currentMi =
      hasMi ? listedMi : (setAside && setAside->name == "pvCurrentMI" ? setAside : nullptr);
  const auto currentHm =
      hasHm ? listedHm : (setAside && setAside->name == "pvCurrentHM" ? setAside : nullptr);
  if (!currentMi || !currentHm) {
    // Embedding code removed one of them: nothing left to decide.
    currentFixed = true;
    return;
  }
  auto [voltage, hasVoltage] = getParameterByName("pvVoltage");
  auto [power, hasPower] = getParameterByName("pvPower");
  // Returns without fixing anything, so the next decode tries again.
  if (!hasVoltage || !hasPower) {
    return;
  }

  // The HM reading is a tenth of the MI reading. Keep the one whose product
  // with the voltage is nearer the reported power on a ratio scale: the two
  // are equally near at U x I(MI) / sqrt(10).
  const double p = power->getValue().first.f;
  const double u = voltage->getValue().first.f;
  const double i = currentMi->getValue().first.f;
  // Example: 30 V with readings of 10 A (MI) and 1 A (HM) gives 300 W and 30 W, and the limit is
  // 300 / 3.16 = 94.9 W. A power of 290 W keeps MI, 28 W keeps HM. A zero decides nothing: with no
  // power and no current the comparison would be 0 >= 0 and always pick MI.
  const bool measured = p != 0.0 && u != 0.0 && i != 0.0;
  // Until then a choice an earlier run made stands; the first decode with
  // power checks it.
  const bool mi = measured ? p >= u * i / std::sqrt(10.0) : restoredCurrent == "pvCurrentMI";
  // A restored choice is checked once, by the first decode with all three values, and then
  // cleared. The measurement wins, and the flag records whether it disagreed.
  if (measured && !restoredCurrent.empty()) {
    currentContradicted = restoredCurrent != (mi ? "pvCurrentMI" : "pvCurrentHM");
    restoredCurrent.clear();
  }
  const auto& kept = mi ? currentMi : currentHm;
  const auto& dropped = mi ? currentHm : currentMi;

  const auto keptAt = std::find(parameters.begin(), parameters.end(), kept);
  const auto droppedAt = std::find(parameters.begin(), parameters.end(), dropped);
  if (droppedAt != parameters.end()) {
    if (keptAt != parameters.end()) {
      parameters.erase(droppedAt);
    } else {
      *droppedAt = kept;
    }
  }
  // Until a decode shows power, voltage and current, HM stands in and the
  // other reading stays at hand, still decoded, for the decode that does.
  currentFixed = measured;
  currentSetAside = measured ? nullptr : dropped;
}

// With allParameters the missing names are appended to the caller's own vector, where they remain
// after the call.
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
    // A name this port does not list, such as the current reading it dropped, is passed over
    // without output.
    auto [parameter, found] = getParameterByName(entry);
    if (found) {
      printValue(*parameter, shortNames);
    }
  }
  // Status values are printed whatever names were asked for.
  for (const auto& parameter : statusParameters) {
    printValue(*parameter, shortNames);
  }
}

bool Port::turnOff(modbus_t* modbus) {
  auto [onOff, found] = getStatusByName("onOff");
  return found && onOff->writeRegister(0, modbus, statusPortStartAddress);
}

// Answers from the last decoded status and sends no request, so it is only as fresh as that read.
bool Port::isOff(modbus_t* /*modbus*/) const {
  // The DTU's 0 is off, as turnOff writes it; a port whose status was never
  // read is not known to be off.
  auto [onOff, found] = getStatusByName("onOff");
  return found && onOff->hasValue() && onOff->getValue().first.i == 0;
}

std::string Port::currentKept() const {
  const bool mi = getParameterByName("pvCurrentMI").second;
  const bool hm = getParameterByName("pvCurrentHM").second;
  // Both are listed before the first decode, and then no choice exists to report. A provisional HM
  // is reported just like a final one; currentFixed tells them apart.
  if (mi == hm) {
    return {};
  }
  return mi ? "pvCurrentMI" : "pvCurrentHM";
}

// The port number is taken over even if the name of the kept reading is not recognised.
void Port::restore(uint16_t portNumber, const std::string& kept, bool final) {
  portNumberKnown = true;
  portNumberSeen = portNumber;
  if (kept != "pvCurrentMI" && kept != "pvCurrentHM") {
    return;
  }
  const std::string other = kept == "pvCurrentMI" ? "pvCurrentHM" : "pvCurrentMI";
  auto [dropped, found] = getParameterByName(other);
  // Both readings must still be listed, which means that no choice has been made on this port yet.
  // Otherwise its current state stays as it is.
  if (!found || !getParameterByName(kept).second) {
    return;
  }
  parameters.erase(std::find(parameters.begin(), parameters.end(), dropped));
  // The choice stays open for the next decode with power: one that was not
  // final, as it would have in the run that made it; a final one to be
  // checked, since a cache may say anything.
  currentFixed = false;
  currentSetAside = dropped;
  // An empty name makes the next decode without power fall back to HM, even if MI was passed as
  // kept.
  restoredCurrent = final ? kept : std::string();
}

/*
 * Supplies a device's manufacturer text, either read over Modbus during construction or taken from
 * text the caller already has, which needs no request. A failed read is not reported; the
 * parameters then keep their initial values.
 */
#include "sunspec.h"

#include <algorithm>

#include "modbusLine.h"
#include "sunspecParameters/sunspecParameters.h"

Sunspec::Sunspec(int address, modbus_t* modbus)
    : modbus(modbus), deviceAddress(0), sunspecAddress(address) {
  populateParameters();
  setValues();
}

Sunspec::Sunspec(int address, modbus_t* modbus, const std::string& manufacturerText)
    : modbus(modbus), deviceAddress(0), sunspecAddress(address) {
  populateParameters();
  for (const auto& parameter : parameters) {
    if (auto text = std::dynamic_pointer_cast<SunspecParameterManufacturer>(parameter)) {
      text->setText(manufacturerText);
    }
  }
}

uint16_t Sunspec::getAddress() { return static_cast<uint16_t>(sunspecAddress); }

std::string Sunspec::manufacturerText() const {
  for (const auto& parameter : parameters) {
    if (auto text = std::dynamic_pointer_cast<SunspecParameterManufacturer>(parameter)) {
      return text->text();
    }
  }
  return {};
}

void Sunspec::populateParameters() {
  parameters.push_back(std::make_shared<SunspecParameterManufacturer>());
}

void Sunspec::setValues() {
  const int unit = modbus_get_slave(modbus);
  // The block is read under the next unit number. The context is shared, so the old number is put
  // back straight after the read, before the failure check can return.
  modbus_set_slave(modbus, unit + 1);

  int registersToRead = 0;
  for (const auto& parameter : parameters) {
    // One request from sunspecAddress covers all parameters, so its length is the furthest
    // register end among them.
    registersToRead = std::max(registersToRead, parameter->registerEnd());
  }
  std::vector<uint16_t> registers(static_cast<size_t>(registersToRead));
  const int registerCount =
      modbusLine::readHoldingRegisters(modbus, sunspecAddress, registersToRead, registers.data());

  modbus_set_slave(modbus, unit);

  if (registerCount == -1) {
    return;
  }
  for (const auto& parameter : parameters) {
    parameter->getValueFromRegisters(registers.data(), 0);
  }
}

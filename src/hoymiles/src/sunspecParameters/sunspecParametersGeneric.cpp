/*
 * Base types for SunSpec parameters; decoding does nothing here, so a concrete parameter must
 * override it to obtain a value.
 */
#include "sunspecParameters/sunspecParametersGeneric.h"

SunspecParameter::SunspecParameter(std::string name, int registerAddressOffset, int registerSize)
    : name(std::move(name)),
      registerAddressOffset(registerAddressOffset),
      registerSize(registerSize),
      valueType(uint16),
      value{0} {}

void SunspecParameter::getValueFromRegisters(uint16_t* /*registers*/, int /*addressOffset*/) {}

std::pair<SunspecParameter::SunspecValue, SunspecParameter::SunspecValueType>
SunspecParameter::getValue() {
  return {value, valueType};
}

// The value type stays uint16 as the base set it, so a derived class that stores text has to set
// string32 itself, as the manufacturer does.
SunspecParameterString32::SunspecParameterString32(std::string name, int registerAddressOffset,
                                                   int registerSize)
    : SunspecParameter(std::move(name), registerAddressOffset, registerSize) {}

void SunspecParameterString32::getValueFromRegisters(uint16_t* /*registers*/,
                                                     int /*addressOffset*/) {}

/*
 * Decodes the manufacturer registers into text that lists each byte as a decimal number followed
 * by a space, high byte first: the word 0x4142 becomes "65 66 ".
 */
#include "sunspecParameters/sunspecParameters.h"

#include <sstream>

SunspecParameterManufacturer::SunspecParameterManufacturer()
    : SunspecParameterString32("manufacturer", 4, 16) {
  valueType = string32;
}

void SunspecParameterManufacturer::getValueFromRegisters(uint16_t* registers, int addressOffset) {
  std::string text;
  for (int k = 0; k < registerSize; ++k) {
    const uint16_t word = registers[addressOffset + registerAddressOffset + k];
    std::ostringstream bytes;
    bytes << (word >> 8) << ' ' << (word & 0xFF) << ' ';
    text += bytes.str();
  }
  value = text;
}

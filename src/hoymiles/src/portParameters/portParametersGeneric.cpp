/*
 * Holds single port values: decodes them from registers, formats them as text and writes single
 * registers. A decode joins the decimal digits of consecutive words into one integer, which the
 * float type then scales by its decimal places and the integer type takes as it is. If joining
 * fails, the previous value and its decoded flag stay untouched.
 */
#include "portParameters/portParametersGeneric.h"

#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

#include "modbusLine.h"

PortParameter::PortParameter(std::string name, std::string shortName, std::string unit, bool r,
                             bool w, uint16_t parameterAddressOffset, int registerSize)
    : parameterAddressOffset(parameterAddressOffset),
      registerSize(registerSize),
      unit(std::move(unit)),
      r(r),
      w(w),
      valueType(Int),
      value{0},
      name(std::move(name)),
      shortName(std::move(shortName)) {}

std::string PortParameter::getOutputValue() const { return "undefined"; }

void PortParameter::getValueFromRegisters(uint16_t* /*registers*/, int /*addressOffset*/) {}

// Clears the member that valueType names and marks the value as not decoded, so the zero is not
// taken for a reading.
void PortParameter::forget() {
  if (valueType == Float) {
    value.f = 0.0F;
  } else {
    value.i = 0;
  }
  decoded = false;
}

std::pair<PortParameter::PortParameterValue, PortParameter::PortParameterValueType>
PortParameter::getValue() const {
  return {value, valueType};
}

// Returns the parameter itself for chaining; callers that need to know whether the write succeeded
// use writeRegister.
PortParameter& PortParameter::writeValue(uint16_t newValue, modbus_t* modbus,
                                         int portStartAddress) {
  writeRegister(newValue, modbus, portStartAddress);
  return *this;
}

// The stored value does not change here; the new one shows up with the next decode.
bool PortParameter::writeRegister(uint16_t newValue, modbus_t* modbus, int portStartAddress) {
  return modbusLine::writeRegister(modbus, portStartAddress + parameterAddressOffset, newValue) !=
         -1;
}

// Words 1234 and 56 give 123456. Leading zeros of a word are not restored, so 12 and 5 give 125,
// and a word of 0 adds one digit.
bool PortParameter::joinDecimalWords(const uint16_t* registers, int addressOffset,
                                     std::int64_t& joined) const {
  // Appending a word's digits is multiplying by 10^(its digit count) and
  // adding it; done in integers so a refresh needs no text at all.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  if (registerSize < 1) {
    return false;
  }
  std::int64_t result = 0;
  for (int k = 0; k < registerSize; ++k) {
    const std::int64_t word = registers[addressOffset + parameterAddressOffset + k];
    std::int64_t shift = 10;
    // The `<=` matters at powers of ten: a word of 10 needs a shift of 100, while 9 stays at 10.
    while (shift <= word) {
      shift *= 10;
    }
    // Tests result * shift + word against the limit, rearranged so that the test itself cannot
    // overflow. On failure `joined` has not been touched.
    if (result > (limit - word) / shift) {
      return false;
    }
    result = result * shift + word;
  }
  joined = result;
  return true;
}

PortParameterFloat::PortParameterFloat(std::string name, std::string shortName, std::string unit,
                                       bool r, bool w, int decimalPlaces,
                                       uint16_t parameterAddressOffset, int registerSize)
    : PortParameter(std::move(name), std::move(shortName), std::move(unit), r, w,
                    parameterAddressOffset, registerSize),
      decimalPlaces(decimalPlaces) {
  valueType = Float;
  value.f = 0.0F;
}

std::string PortParameterFloat::getOutputValue() const {
  std::ostringstream text;
  // Keeps the decimal separator a point whatever the program's global locale is.
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(decimalPlaces) << static_cast<double>(value.f) << unit;
  return text.str();
}

void PortParameterFloat::getValueFromRegisters(uint16_t* registers, int addressOffset) {
  std::int64_t joined = 0;
  if (joinDecimalWords(registers, addressOffset, joined)) {
    // With one decimal place, joined digits of 2305 become 230.5.
    value.f = static_cast<float>(static_cast<double>(joined) / std::pow(10.0, decimalPlaces));
    decoded = true;
  }
}

PortParameterInt::PortParameterInt(std::string name, std::string shortName, std::string unit,
                                   bool r, bool w, uint16_t parameterAddressOffset,
                                   int registerSize)
    : PortParameter(std::move(name), std::move(shortName), std::move(unit), r, w,
                    parameterAddressOffset, registerSize) {
  valueType = Int;
  value.i = 0;
}

std::string PortParameterInt::getOutputValue() const { return std::to_string(value.i) + unit; }

void PortParameterInt::getValueFromRegisters(uint16_t* registers, int addressOffset) {
  std::int64_t joined = 0;
  // No scaling here: words 1 and 23 give 123.
  if (joinDecimalWords(registers, addressOffset, joined)) {
    value.i = joined;
    decoded = true;
  }
}

#ifndef HOYMILES_PORT_PARAMETERS_GENERIC_H
#define HOYMILES_PORT_PARAMETERS_GENERIC_H

#include <modbus/modbus.h>

#include <cstdint>
#include <string>
#include <utility>

// One named, typed value of a port, backed by one or more consecutive
// registers of a port's data block or status block.
class PortParameter {
 public:
  enum PortParameterValueType : std::int32_t { Int = 0, Float = 1 };

  union PortParameterValue {
    std::int64_t i;
    float f;
  };

  PortParameter(std::string name, std::string shortName, std::string unit, bool r, bool w,
                uint16_t parameterAddressOffset, int registerSize);
  virtual ~PortParameter() = default;

  // The value as text, followed by its unit.
  virtual std::string getOutputValue() const;

  // Decodes the value from a reply buffer. `addressOffset` is the index in
  // `registers` of the first word of this value's port block; the value reads
  // its words at `addressOffset` + its own offset. The buffer is not checked.
  virtual void getValueFromRegisters(uint16_t* registers, int addressOffset);

  // Copies of the last decoded value and of its type tag.
  std::pair<PortParameterValue, PortParameterValueType> getValue() const;
  // False until a decode has given the value: getValue() then holds a
  // placeholder 0 that no reply carried.
  bool hasValue() const { return decoded; }
  // Back to the state before any decode: no value, the placeholder 0.
  void forget();

  // Writes `value` into the register `portStartAddress` + this value's
  // offset (function 0x06). The cached value is unchanged until the next
  // decode. Returns this parameter whatever the outcome of the write.
  PortParameter& writeValue(uint16_t value, modbus_t* modbus, int portStartAddress);

  // The same write, telling whether the device acknowledged it.
  bool writeRegister(uint16_t value, modbus_t* modbus, int portStartAddress);

  // Where the value sits and how it reads, for listings and exports.
  const std::string& getUnit() const { return unit; }
  uint16_t getParameterAddressOffset() const { return parameterAddressOffset; }
  int getRegisterSize() const { return registerSize; }
  bool isReadable() const { return r; }
  bool isWritable() const { return w; }
  // Digits after the decimal point: those of a decimal value, 0 for an integer.
  virtual int getDecimalPlaces() const { return 0; }

 protected:
  uint16_t parameterAddressOffset;
  int registerSize;
  std::string unit;
  bool r;
  bool w;
  PortParameterValueType valueType;
  PortParameterValue value;
  bool decoded = false;

  // Reads the value's words as one decimal number made of each word's plain
  // digits in turn: the words 1 and 2345 give 12345, 0 and 7 give 7. False
  // when the number does not fit a signed 64-bit integer or there are no words.
  bool joinDecimalWords(const uint16_t* registers, int addressOffset, std::int64_t& joined) const;

 public:
  std::string name;
  std::string shortName;
};

// A decimal value with a fixed number of decimal places.
class PortParameterFloat : public PortParameter {
 public:
  PortParameterFloat(std::string name, std::string shortName, std::string unit, bool r, bool w,
                     int decimalPlaces, uint16_t parameterAddressOffset, int registerSize);

  std::string getOutputValue() const override;
  void getValueFromRegisters(uint16_t* registers, int addressOffset) override;
  int getDecimalPlaces() const override { return decimalPlaces; }

 protected:
  int decimalPlaces;
};

// A signed 64-bit integer value.
class PortParameterInt : public PortParameter {
 public:
  PortParameterInt(std::string name, std::string shortName, std::string unit, bool r, bool w,
                   uint16_t parameterAddressOffset, int registerSize);

  std::string getOutputValue() const override;
  void getValueFromRegisters(uint16_t* registers, int addressOffset) override;
};

#endif

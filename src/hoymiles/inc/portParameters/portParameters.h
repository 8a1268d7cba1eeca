#ifndef HOYMILES_PORT_PARAMETERS_H
#define HOYMILES_PORT_PARAMETERS_H

#include "portParametersGeneric.h"

// The value kinds of a port. The data-block values sit at their word of the
// port's 25-word data block, the two writable ones ("onOff",
// "limitActivePower") at their word of its 6-word status block.

// Words 1 to 3 of the data block. Each byte of the three words stands for two
// hexadecimal digits, which read as the twelve decimal digits of the number
// printed on the device: 0x1161 0x0545 0x6789 is 116105456789.
class PortParameterMicroinverterSerialNumber : public PortParameterInt {
 public:
  PortParameterMicroinverterSerialNumber();

  // True when the last decode found a serial number. A block whose digits are
  // not all decimal carries none; the value then keeps what it held.
  bool lastDecodeSucceeded() const { return lastDecoded; }

  // The serial number of the three words; false when they carry none.
  static bool decode(const uint16_t* words, long long& serialNumber);

 protected:
  void getValueFromRegisters(uint16_t* registers, int addressOffset) override;

 private:
  bool lastDecoded = false;
};

class PortParameterPortNumber : public PortParameterInt {
 public:
  PortParameterPortNumber();
};

class PortParameterPvVoltage : public PortParameterFloat {
 public:
  PortParameterPvVoltage();
};

class PortParameterPvCurrentMi : public PortParameterFloat {
 public:
  PortParameterPvCurrentMi();
};

class PortParameterPvCurrentHm : public PortParameterFloat {
 public:
  PortParameterPvCurrentHm();
};

class PortParameterGridVoltage : public PortParameterFloat {
 public:
  PortParameterGridVoltage();
};

class PortParameterGridFrequency : public PortParameterFloat {
 public:
  PortParameterGridFrequency();
};

class PortParameterPvPower : public PortParameterFloat {
 public:
  PortParameterPvPower();
};

class PortParameterTodayProduction : public PortParameterInt {
 public:
  PortParameterTodayProduction();
};

class PortParameterTotalProduction : public PortParameterInt {
 public:
  PortParameterTotalProduction();
};

// A signed word: 0xFFF6 is -1.0 C.
class PortParameterTemperature : public PortParameterFloat {
 public:
  PortParameterTemperature();

  void getValueFromRegisters(uint16_t* registers, int addressOffset) override;
};

class PortParameterOperatingStatus : public PortParameterInt {
 public:
  PortParameterOperatingStatus();
};

class PortParameterAlarmCode : public PortParameterInt {
 public:
  PortParameterAlarmCode();
};

class PortParameterAlarmCount : public PortParameterInt {
 public:
  PortParameterAlarmCount();
};

class PortParameterLinkStatus : public PortParameterInt {
 public:
  PortParameterLinkStatus();
};

class PortParameterOnOff : public PortParameterInt {
 public:
  PortParameterOnOff();
};

class PortParameterLimitActivePower : public PortParameterInt {
 public:
  PortParameterLimitActivePower();
};

#endif

/*
 * Defines the concrete readings of a port: names, unit, access flags and the words they occupy in
 * the block. Most leave decoding to their integer or float base; the serial number and the
 * temperature decode their words themselves. Integer readings end with word offset and word count,
 * while float readings put the number of decimal places before these two. Offsets count from the
 * data block, except for the last two readings, which Port keeps as statuses and decodes from the
 * status block.
 */
#include "portParameters/portParameters.h"

PortParameterMicroinverterSerialNumber::PortParameterMicroinverterSerialNumber()
    : PortParameterInt("microinverterSerialNumber", "mSN", "", true, false, 1, 3) {}

bool PortParameterMicroinverterSerialNumber::decode(const uint16_t* words,
                                                    long long& serialNumber) {
  long long serial = 0;
  for (int k = 0; k < 3; ++k) {
    // Each word holds four decimal digits, one per four bits, highest first. The words 0x0012,
    // 0x3456 and 0x7890 give 1234567890; leading zeros vanish.
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (words[k] >> shift) & 0xF;
      // A digit above 9 rejects the whole number and leaves the caller's variable untouched.
      if (digit > 9) {
        return false;
      }
      serial = serial * 10 + digit;
    }
  }
  serialNumber = serial;
  return true;
}

void PortParameterMicroinverterSerialNumber::getValueFromRegisters(uint16_t* registers,
                                                                   int addressOffset) {
  long long serial = 0;
  // lastDecoded speaks for the latest block only. After a bad block the value and decoded keep
  // what an earlier good one set.
  lastDecoded = decode(registers + addressOffset + parameterAddressOffset, serial);
  if (lastDecoded) {
    value.i = serial;
    decoded = true;
  }
}

PortParameterPortNumber::PortParameterPortNumber()
    : PortParameterInt("portNumber", "pN", "", true, false, 4, 1) {}

PortParameterPvVoltage::PortParameterPvVoltage()
    : PortParameterFloat("pvVoltage", "pvU", "V", true, false, 1, 5, 1) {}

// Shares word 6 with the HM reading below and differs in scale alone: a raw 825 is 82.5 A here and
// 8.25 A there. Port::fixCurrent() picks one.
PortParameterPvCurrentMi::PortParameterPvCurrentMi()
    : PortParameterFloat("pvCurrentMI", "pvIMI", "A", true, false, 1, 6, 1) {}

PortParameterPvCurrentHm::PortParameterPvCurrentHm()
    : PortParameterFloat("pvCurrentHM", "pvIHM", "A", true, false, 2, 6, 1) {}

PortParameterGridVoltage::PortParameterGridVoltage()
    : PortParameterFloat("gridVoltage", "gU", "V", true, false, 1, 7, 1) {}

PortParameterGridFrequency::PortParameterGridFrequency()
    : PortParameterFloat("gridFrequency", "gF", "Hz", true, false, 2, 8, 1) {}

PortParameterPvPower::PortParameterPvPower()
    : PortParameterFloat("pvPower", "pvP", "W", true, false, 1, 9, 1) {}

PortParameterTodayProduction::PortParameterTodayProduction()
    : PortParameterInt("todayProduction", "tdP", "Wh", true, false, 10, 1) {}

PortParameterTotalProduction::PortParameterTotalProduction()
    : PortParameterInt("totalProduction", "ttP", "Wh", true, false, 11, 2) {}

PortParameterTemperature::PortParameterTemperature()
    : PortParameterFloat("temperature", "t", "C", true, false, 1, 13, 1) {}

void PortParameterTemperature::getValueFromRegisters(uint16_t* registers, int addressOffset) {
  // The word is signed, which the base decoding would miss: 0xFFF6 is -10 and gives -1.0. The
  // divisor is fixed here, so the decimal places in the constructor affect only the printed text.
  const auto tenths = static_cast<int16_t>(registers[addressOffset + parameterAddressOffset]);
  value.f = static_cast<float>(tenths / 10.0);
  decoded = true;
}

PortParameterOperatingStatus::PortParameterOperatingStatus()
    : PortParameterInt("operatingStatus", "oS", "", true, false, 14, 1) {}

PortParameterAlarmCode::PortParameterAlarmCode()
    : PortParameterInt("alarmCode", "aC", "", true, false, 15, 1) {}

PortParameterAlarmCount::PortParameterAlarmCount()
    : PortParameterInt("alarmCount", "aCnt", "", true, false, 16, 1) {}

PortParameterLinkStatus::PortParameterLinkStatus()
    : PortParameterInt("linkStatus", "lS", "", true, false, 17, 1) {}

PortParameterOnOff::PortParameterOnOff() : PortParameterInt("onOff", "of", "", true, true, 0, 1) {}

PortParameterLimitActivePower::PortParameterLimitActivePower()
    : PortParameterInt("limitActivePower", "lAP", "%", true, true, 1, 1) {}

#ifndef HOYMILES_SUNSPEC_PARAMETERS_H
#define HOYMILES_SUNSPEC_PARAMETERS_H

#include "sunspecParametersGeneric.h"

// The manufacturer text of the SunSpec common model: 16 registers from word 4
// of the block. Each byte is kept as its decimal number followed by a blank,
// so 0x4142 reads "65 66 ".
class SunspecParameterManufacturer : public SunspecParameterString32 {
 public:
  SunspecParameterManufacturer();

  void getValueFromRegisters(uint16_t* registers, int addressOffset) override;
};

#endif

#ifndef HOYMILES_SUNSPEC_H
#define HOYMILES_SUNSPEC_H

#include <modbus/modbus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sunspecParameters/sunspecParametersGeneric.h"

// A microinverter's SunSpec description, read once when it is built from the
// unit one above the one the context talks to. Copies share the value objects
// and send no traffic.
class Sunspec {
 public:
  // Reads the block at `address` at once; a failed read leaves the values empty.
  Sunspec(int address, modbus_t* modbus);
  // A block read in an earlier run, with the manufacturer text decoded then;
  // sends no traffic.
  Sunspec(int address, modbus_t* modbus, const std::string& manufacturerText);

  // Register address of the block's first register.
  uint16_t getAddress();

  // The manufacturer text as decoded (empty until a read succeeded).
  std::string manufacturerText() const;
  // The block's values, shared with every copy of this block.
  const std::vector<std::shared_ptr<SunspecParameter>>& getParameters() const { return parameters; }

 protected:
  modbus_t* modbus;
  std::vector<std::shared_ptr<SunspecParameter>> parameters;
  std::string manufacturer;
  std::string model;
  std::string version;
  std::string serialNumber;
  uint16_t deviceAddress;
  int sunspecAddress;

  void populateParameters();
  // Reads the block from the next unit identifier and decodes every value.
  // The context's unit identifier is set back afterwards, so the DTU's own
  // traffic stays on its unit.
  void setValues();
};

#endif

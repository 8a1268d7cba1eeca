#ifndef HOYMILES_MICROINVERTER_H
#define HOYMILES_MICROINVERTER_H

#include <modbus/modbus.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "port.h"
#include "sunspec.h"

// One microinverter behind the DTU: its ports, read in batches, and a data
// age that counts failed reads. Its ports are expected in consecutive blocks
// of the DTU's map, the first at `startAddress`.
class Microinverter {
 private:
  modbus_t* modbus;
  Sunspec sunspec;
  int startAddress;
  int statusStartAddress;

 public:
  long long serialNumber;
  // Failed batch reads since the last successful status read.
  int age;
  std::vector<Port> ports;

  // Reads the SunSpec block at once, from the unit above the context's.
  Microinverter(modbus_t* modbus, int startAddress, long long serialNumber);

  // Reads every port's data block (function 0x04, up to 5 blocks a request)
  // and decodes it. The name list and flag are accepted for symmetry with
  // printPorts; every value is always read. True when every block was read
  // and was this microinverter's own; errno tells the first failure.
  bool updateParameters(std::vector<std::string>& parametersToGet, bool allParameters);
  // Reads every port's status block (function 0x04, up to 20 blocks a
  // request) and decodes it; a successful batch resets the data age. True
  // when every block was read; errno tells the first failure.
  bool updateStatusParameters();

  // One listing line per port on standard output.
  void printPorts(std::vector<std::string>& parametersToGet, bool allParameters, bool shortNames);

  // Sums of the ports' "todayProduction" and "totalProduction", in Wh.
  long long getTodayProduction() const;
  long long getTotalProduction() const;

  // Writes each (port index, value) pair into that port's status value
  // `statusName`. A bad index is reported on standard error and skipped, an
  // unknown name is skipped. True when every write sent was acknowledged.
  bool setStatus(std::vector<std::pair<int, uint16_t>> portsToSet, std::string statusName);
  // One write into the first port's status value `statusName`, which stands
  // for the whole microinverter. True when it was acknowledged or nothing
  // was to be written.
  bool setStatusWholeMicroinverter(uint16_t value, std::string statusName);

  // True when a data block read from the DTU is one of this microinverter's
  // ports: it carries the block marker and this serial number. A DTU whose
  // map changed, or whose ports of one microinverter are not consecutive,
  // serves blocks that are not.
  bool ownsBlock(const uint16_t* block) const;

  const Sunspec& sunspecBlock() const { return sunspec; }
  int firstDataBlockAddress() const { return startAddress; }
  int firstStatusBlockAddress() const { return statusStartAddress; }

 private:
  long long sumOf(const std::string& name) const;
};

#endif

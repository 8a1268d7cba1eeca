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
// age that counts failed reads. Each port is read at its own block
// addresses, in runs of consecutive blocks.
class Microinverter {
 private:
  modbus_t* modbus;
  Sunspec sunspec;
  int startAddress;
  int statusStartAddress;
  // No refresh has read its data blocks yet: discovery's reads identify
  // the plant, they stand for no refresh.
  bool latestDataRead = false;
  // No status block has been read yet.
  bool latestStatusRead = false;

 public:
  long long serialNumber;
  // Failed batch reads since the last refresh in which both its data and
  // its status were read. Written only through countRefresh and the two
  // update calls.
  int age;
  std::vector<Port> ports;

  // Reads the SunSpec block at once, from the unit above the context's.
  Microinverter(modbus_t* modbus, int startAddress, long long serialNumber);
  // One known from an earlier run, with its SunSpec block as read then;
  // sends no traffic.
  Microinverter(modbus_t* modbus, int startAddress, long long serialNumber, Sunspec known);

  // Reads every port's data block (function 0x04, up to 5 consecutive
  // blocks a request) and decodes it; stops at the first failed request.
  // The name list and flag are accepted for symmetry with printPorts; every
  // value is always read. True when every block was read and was this
  // microinverter's own port; errno tells the first failure.
  bool updateParameters(std::vector<std::string>& parametersToGet, bool allParameters);
  // Reads every port's status block (function 0x04, up to 20 consecutive
  // blocks a request) and decodes it. True when every block was read; errno
  // tells the first failure.
  bool updateStatusParameters();

  // The data age's one rule, for every refresh: +1 for a failed data read,
  // +1 for a failed status read, and 0 when the status read succeeded and
  // the latest data read did too. A microinverter without ports has nothing
  // to read and keeps its age.
  void countRefresh(bool dataRead, bool statusRead);
  void countDataRead(bool read);
  void countStatusRead(bool read);
  // A refresh that reads the data blocks only: +1 when they failed, 0 when
  // they were read and the latest status read succeeded too, unchanged
  // otherwise. Status values are then as fresh as the last status read.
  void countDataOnlyRefresh(bool dataRead);
  // The latest data read of a refresh succeeded (false before the first).
  bool dataReadLatest() const { return latestDataRead; }
  // The latest status read succeeded (false before the first one).
  bool statusReadLatest() const { return latestStatusRead; }

  // One listing line per port on standard output.
  void printPorts(std::vector<std::string>& parametersToGet, bool allParameters, bool shortNames);

  // Sums of the ports' "todayProduction" and "totalProduction", in Wh.
  long long getTodayProduction() const;
  long long getTotalProduction() const;

  // Writes each (port index, value) pair into that port's status value
  // `statusName`. A bad index is reported on standard error and skipped, an
  // unknown name is skipped. True when every pair was written and each
  // write acknowledged by the DTU's echo; otherwise errno tells the first
  // failure (EINVAL for a pair that could not be written at all).
  bool setStatus(std::vector<std::pair<int, uint16_t>> portsToSet, std::string statusName);
  // One write into the first port's status value `statusName`, which stands
  // for the whole microinverter. True when the DTU acknowledged it; false
  // with errno EINVAL, and nothing sent, when the microinverter has no port
  // or no status value of that name.
  bool setStatusWholeMicroinverter(uint16_t value, std::string statusName);

  // True when a data block read from the DTU is one of this microinverter's
  // ports: it carries the block marker and this serial number. A DTU whose
  // map changed serves blocks that are not.
  bool ownsBlock(const uint16_t* block) const;

  const Sunspec& sunspecBlock() const { return sunspec; }
  int firstDataBlockAddress() const { return startAddress; }
  int firstStatusBlockAddress() const { return statusStartAddress; }

 private:
  long long sumOf(const std::string& name) const;
};

#endif

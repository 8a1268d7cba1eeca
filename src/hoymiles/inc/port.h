#ifndef HOYMILES_PORT_H
#define HOYMILES_PORT_H

#include <modbus/modbus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "portParameters/portParametersGeneric.h"

// One PV input of a microinverter: its data block and status block on the
// DTU and the values decoded from them. Copies share the value objects, so a
// decode through one copy is seen through all of them.
class Port {
 private:
  bool currentFixed;
  // The port number of the first block decoded, which discovery read.
  bool portNumberKnown = false;
  uint16_t portNumberSeen = 0;
  // The PV current reading not listed while the decision is not final.
  std::shared_ptr<PortParameter> currentSetAside;
  // The final choice of an earlier run (see restore), until a decode with
  // power checks it; and whether that decode chose the other reading.
  std::string restoredCurrent;
  bool currentContradicted = false;

 public:
  // Register address of the port's data block (0x4000 + 25 * n).
  int portStartAddress;
  // Register address of the port's status block, derived from the data block.
  int statusPortStartAddress;

  // Data-block values; after the first decode one of the two PV current
  // readings has been removed (see fixCurrent).
  std::vector<std::shared_ptr<PortParameter>> parameters;
  // Status-block values: "onOff" and "limitActivePower".
  std::vector<std::shared_ptr<PortParameter>> statusParameters;

  explicit Port(int portStartAddress);

  // The status block that belongs to a data block:
  // (dataAddress - 0x4000) / 25 * 6 + 0xD006, the division truncating toward zero.
  static int statusAddressFor(int dataBlockAddress);

  // The long and short name of every value a port lists, its data values
  // first: what a caller can ask a listing for.
  struct ValueName {
    std::string name;
    std::string shortName;
  };
  static const std::vector<ValueName>& valueNames();
  // Looks a data value up by its long name; (empty handle, false) when absent.
  std::pair<std::shared_ptr<PortParameter>, bool> getParameterByName(const std::string& name) const;
  // Looks a status value up by its long name; (empty handle, false) when absent.
  std::pair<std::shared_ptr<PortParameter>, bool> getStatusByName(const std::string& name) const;

  // Decodes every data value from `registers`, whose word `addressOffset` is
  // the first word of this port's data block, then makes the current decision.
  void setParametersFromMicroinverterArray(uint16_t* registers, int addressOffset);
  // Takes what discovery's read of the data block tells of the port: its
  // serial and port number, and which PV current reading to list. Its
  // readings stay unread: discovery reads holding registers, which the DTU
  // does not promise to hold the values of the input registers a refresh
  // reads, so nothing discovery read stands for a refresh.
  void identifyFrom(uint16_t* registers, int addressOffset);
  // True when a data block carries the port number this port's first
  // decoded block carried (always true before any decode).
  bool carriesItsPortNumber(const uint16_t* block) const;
  // Decodes every status value from `registers` at `addressOffset`.
  void setStatusesFromMicroinverterArray(uint16_t* registers, int addressOffset);

  // Writes the port's listing line, without its line end, to standard output.
  // With `allParameters` set, the names of the port's data values that the
  // list lacks are appended to `parametersToGet` first.
  void printParameters(std::vector<std::string>& parametersToGet, bool allParameters,
                       bool shortNames);

  // Writes 0 into the port's "onOff" register. True when the DTU acknowledged
  // the write; the stored value changes only with the next status decode.
  // False, with nothing sent, when the port has no "onOff" value.
  bool turnOff(modbus_t* modbus);
  // True while the last status decode showed "onOff" 0 (off); false before
  // any status decode and without an "onOff" value. Sends no traffic.
  bool isOff(modbus_t* modbus) const;

  // The PV current reading listed ("pvCurrentMI" or "pvCurrentHM"; empty
  // before the first decode) and whether the choice is final.
  std::string currentKept() const;
  bool currentChoiceFinal() const { return currentFixed || !restoredCurrent.empty(); }
  // For a port known from an earlier run, before any decode: takes the port
  // number its block carries and the current reading chosen then, so that
  // a port in the dark keeps the reading its daylight decode chose. The
  // first decode with power checks that choice and makes its own.
  void restore(uint16_t portNumber, const std::string& currentKept, bool final);
  // That check chose the other reading: the earlier run's choice was wrong
  // (a cache edited by hand), and its currents ten times off.
  bool restoredCurrentContradicted() const { return currentContradicted; }
  // The port number its blocks carry; 0 before any decode.
  uint16_t portNumber() const { return portNumberSeen; }

 private:
  void populateParameters();
  // "pvCurrentMI" and "pvCurrentHM" read one register at two scales; keeps
  // the one that agrees with voltage and power. Final at the first decode
  // with power, voltage and current all non-zero; HM until then.
  void fixCurrent();
};

#endif

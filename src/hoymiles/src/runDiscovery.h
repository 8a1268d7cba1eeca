#ifndef HOYMILES_RUN_DISCOVERY_H
#define HOYMILES_RUN_DISCOVERY_H

#include <modbus/modbus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "microinverter.h"
#include "outcome.h"

// What both ways of discovery share: the walk's own read of a block, how
// often a block is asked for, and what an incomplete walk says.
namespace discoveryRule {

// Words 0 to 18 of a data block: the marker and every value a port lists.
constexpr int walkRegisterCount = 19;
// A block read that fails without an exception reply (no reply, a bad CRC,
// a malformed or repeated reply) is tried twice more once the line is quiet.
constexpr int readAttempts = 3;

std::string undecodableSerial(int address);
std::string repeatedPort(int address, uint16_t portNumber, long long serialNumber);
std::string unreadable(int address, int error);

}  // namespace discoveryRule

// Discovery that is the plant's first refresh too: the data blocks are read
// as input registers in runs of up to 5 (the refresh's own requests), each
// block taken as the block-by-block walk takes it (the marker, then a
// serial number of decimal digits, then a (serial, port) pair not seen
// before) and decoded as a refresh decodes it; each status run follows the
// data run that holds its last block, as in a refresh.
//
// A run the DTU refuses (an exception reply) is read again at half its
// length, down to a single block, and runs stay that short until the
// refused stretch is passed: a map that ends inside a run costs a few short
// refusals. A single block refused is the end of the map once the DTU has
// answered a run; before that the block is asked for with the walk's own
// read (19 holding registers). A read that fails otherwise (no reply, a bad
// or cut reply, a block repeated) is tried twice more after the line is
// quiet, first at half the length, then with the walk's read. Once the DTU
// has answered the walk's read where runs failed, the walk goes on that
// way. A block read so identifies its port but gives no values: the
// plant's first refresh is then another one. The SunSpec block is read
// once, for every microinverter.
class RunDiscovery {
 public:
  explicit RunDiscovery(modbus_t* modbus) : modbus(modbus) {}

  struct Result {
    std::vector<Microinverter> microinverters;
    DiscoveryOutcome outcome;
    // What the discovery read as a refresh, when every port's data block
    // came from a run of input registers; each microinverter's age counts it.
    std::optional<RefreshOutcome> refresh;
  };
  Result run();

 private:
  struct FoundPort {
    Port port;
    long long serialNumber;
    // Decoded from a read of input registers, as a refresh decodes it.
    bool valuesRead;
    bool statusRead = false;
    int statusError = 0;
  };

  // Walks the map; false when the line gave nothing to the last request.
  bool walk();
  // Takes the blocks of a read from `address` on, in order, and answers how
  // many it took. A block without the marker, or with a serial number that
  // is not made of decimal digits, ends the walk; a block whose pair was
  // seen before is left for a new read (`repeatedPair`).
  std::size_t takeBlocks(int address, uint16_t* registers, std::size_t blocks, bool valuesRead);
  // Reads the status blocks of `count` found ports from `first` on; true
  // when the line gave no byte at all.
  bool readStatus(std::size_t first, std::size_t count);
  Result finish(bool lastAnswered);

  modbus_t* modbus;
  std::vector<FoundPort> found;
  std::vector<std::pair<long long, uint16_t>> seen;
  std::size_t statusDone = 0;
  bool ended = false;
  DiscoveryOutcome outcome;
  std::optional<std::pair<long long, uint16_t>> repeatedPair;
};

#endif

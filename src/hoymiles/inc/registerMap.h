#ifndef HOYMILES_REGISTER_MAP_H
#define HOYMILES_REGISTER_MAP_H

#include <cstddef>
#include <cstdint>

// Where the DTU keeps each port's registers. Port n has a data block of 25
// registers at 0x4000 + 25 n and a status block of 6 registers at
// 0xD006 + 6 n.
namespace registerMap {

constexpr int firstDataBlockAddress = 0x4000;
constexpr int firstStatusBlockAddress = 0xD006;
constexpr int dataBlockSize = 25;
constexpr int statusBlockSize = 6;
// Word 0 of the data block of every port the DTU reports.
constexpr uint16_t blockMarker = 12;
// Words 1 to 3 of a data block hold the microinverter's serial number.
constexpr int serialNumberWord = 1;
// Word 4, the port's number on its microinverter.
constexpr int portNumberWord = 4;
constexpr int lastRegisterAddress = 0xFFFF;
// The most registers one Modbus read may ask for.
constexpr int maxRegistersPerRead = 125;
// Blocks one refresh request reads at most: 5 data blocks are 125
// registers, 20 status blocks 120.
constexpr std::size_t dataBlocksPerRead = 5;
constexpr std::size_t statusBlocksPerRead = 20;

// True for the address of a port's data block that fits in the map.
constexpr bool isDataBlockAddress(int address) {
  return address >= firstDataBlockAddress && address <= lastRegisterAddress - (dataBlockSize - 1) &&
         (address - firstDataBlockAddress) % dataBlockSize == 0;
}

}  // namespace registerMap

#endif

// The registers of a simulated DTU as the soak itself knows them, kept apart
// from the simulator so that the soak notices when the two disagree.
#ifndef HOYMILES_SOAK_PLANT_MAP_H
#define HOYMILES_SOAK_PLANT_MAP_H

#include <cstdint>
#include <vector>

#include "simulator/dataBlock.h"
#include "simulator/registerModel.h"
#include "simulator/request.h"
#include "simulator/statusBlock.h"

namespace soak {

// What a correct device answers to one request.
struct Answer {
  enum class Kind { registers, writeEcho, exception, none };
  Kind kind = Kind::none;
  std::vector<std::uint16_t> words;  // registers
};

// A DTU's map: port n has its data block at 0x4000 + 25 n (read by 0x03 and
// 0x04) and its status block at 0xD006 + 6 n (read by 0x04, written by
// 0x06); the SunSpec unit serves its words by 0x03 from address 0.
class PlantMap {
 public:
  static constexpr std::uint16_t dataBase = 0x4000;
  static constexpr std::uint16_t statusBase = 0xD006;

  std::uint8_t dtuUnit = 101;
  std::uint8_t sunspecUnit = 102;
  sim::OutOfMapPolicy policy = sim::OutOfMapPolicy::exception;
  std::vector<sim::DataBlock> data;
  std::vector<sim::StatusBlock> status;
  std::vector<std::uint16_t> sunspec;

  Answer answer(const sim::Request& request) const;
  // A write the device acted on.
  void apply(const sim::Request& write);
  // The words of a read of data blocks in which the first port that has a
  // sibling (a later port with its serial number, or failing that an
  // earlier one) shows the sibling's words instead of its own.
  std::vector<std::uint16_t> withSiblingBlock(const sim::Request& read,
                                              std::vector<std::uint16_t> words) const;

 private:
  Answer read(const sim::Request& request) const;
  bool mapped(const sim::Request& request, std::uint32_t address, std::uint16_t& word) const;
  std::uint16_t unmapped(const sim::Request& request, std::uint32_t address) const;
  bool statusIndex(std::uint32_t address, std::size_t& port, std::size_t& offset) const;
};

}  // namespace soak

#endif

/*
 * Derives data and status blocks from a port index alone and flattens them into word vectors. A
 * test adds a port from these blocks and builds the expected reply with the same index, so both
 * sides agree without shared state. join() then strings blocks together for reads that span
 * several ports.
 */
#pragma once

// A small plant shared by the simulator's line tests: ports whose every word
// differs from port to port, so a reply that belongs to another request
// shows at once.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simulator/dataBlock.h"
#include "simulator/statusBlock.h"

namespace simtest {

inline sim::DataBlock portBlock(std::size_t n) {
  const auto tag = static_cast<std::uint16_t>(n);
  sim::DataBlock block = sim::DataBlock()
                             .serial(0x1161, 0x2345, static_cast<std::uint16_t>(0x6780 + tag))
                             .portNumber(static_cast<std::uint16_t>(n + 1))
                             .pvVoltage(30.0 + n)
                             .currentRegister(static_cast<std::uint16_t>(150 + n))
                             .gridVoltage(230.5)
                             .gridFrequency(50.01)
                             .pvPower(45.0 + n)
                             .todayProduction(static_cast<std::uint16_t>(120 + n))
                             .totalProductionWords(3, 4567)
                             .temperature(34.5)
                             .operatingStatus(3)
                             .linkStatus(1);
  // Words 0 to 17 are covered by the setters above or their defaults. The rest carry port and
  // offset in their value: word 20 of port 1 is 0xA114.
  for (std::size_t k = 18; k < sim::DataBlock::size; ++k) {
    block.word(k, static_cast<std::uint16_t>(0xA000 + 0x100 * n + k));
  }
  return block;
}

inline sim::StatusBlock portStatus(std::size_t n) {
  // Ports 0, 1 and 2 get 100, 90 and 80 percent. The index must stay at 10 or below, since the
  // unsigned subtraction would wrap after that.
  return sim::StatusBlock().powerLimit(static_cast<std::uint16_t>(100 - 10 * n));
}

// `count` words of port n's data block from offset `from`.
inline std::vector<std::uint16_t> dataWords(std::size_t n, std::size_t from = 0,
                                            std::size_t count = sim::DataBlock::size) {
  // One local array supplies both iterators, which must belong to the same object. The range is
  // not checked: `from` plus `count` may be at most the block size.
  const auto w = portBlock(n).words();
  return {w.begin() + static_cast<std::ptrdiff_t>(from),
          w.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

inline std::vector<std::uint16_t> statusWords(std::size_t n) {
  const auto w = portStatus(n).words();
  return {w.begin(), w.end()};
}

inline std::vector<std::uint16_t> zeros(std::size_t count) {
  return std::vector<std::uint16_t>(count, 0);
}

inline std::vector<std::uint16_t> join(std::initializer_list<std::vector<std::uint16_t>> parts) {
  std::vector<std::uint16_t> all;
  // Parts are appended in argument order, so two full data blocks give the 50 words of a read
  // across both ports.
  for (const auto& p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

}  // namespace simtest

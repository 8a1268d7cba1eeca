#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

// Offsets of the words of a port's status block.
namespace statusWord {
constexpr std::size_t onOff = 0;
constexpr std::size_t powerLimit = 1;
}  // namespace statusWord

// The 6 registers of one port's status block; words 2 to 5 are unused.
class StatusBlock {
 public:
  static constexpr std::size_t size = 6;

  // On (1), power limit 100 %, unused words 0.
  StatusBlock();
  explicit StatusBlock(const std::array<std::uint16_t, size>& words);

  StatusBlock& onOff(std::uint16_t value);
  StatusBlock& powerLimit(std::uint16_t percent);
  // Any word by offset (throws std::out_of_range past the block).
  StatusBlock& word(std::size_t offset, std::uint16_t value);

  std::uint16_t word(std::size_t offset) const;
  const std::array<std::uint16_t, size>& words() const;

  bool operator==(const StatusBlock& other) const;
  bool operator!=(const StatusBlock& other) const;

 private:
  std::array<std::uint16_t, size> words_{};
};

}  // namespace sim

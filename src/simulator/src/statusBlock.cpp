/*
 * Holds the words of a status block, with onOff at 1 and powerLimit at 100 unless they are given.
 * The named setters go through word(), which checks the offset, and return the block so that calls
 * can be chained.
 */
#include "simulator/statusBlock.h"

#include <stdexcept>

namespace sim {

namespace {

void checkOffset(std::size_t offset) {
  if (offset >= StatusBlock::size) {
    throw std::out_of_range("a status block has 6 words");
  }
}

}  // namespace

StatusBlock::StatusBlock() {
  words_[statusWord::onOff] = 1;
  words_[statusWord::powerLimit] = 100;
}

StatusBlock::StatusBlock(const std::array<std::uint16_t, size>& words) : words_(words) {}

StatusBlock& StatusBlock::onOff(std::uint16_t value) { return word(statusWord::onOff, value); }

// The value is stored as it comes, above 100 too.
StatusBlock& StatusBlock::powerLimit(std::uint16_t percent) {
  return word(statusWord::powerLimit, percent);
}

StatusBlock& StatusBlock::word(std::size_t offset, std::uint16_t value) {
  // Checked before words_ is touched, as operator[] of std::array need not check; an offset equal
  // to size already throws.
  checkOffset(offset);
  words_[offset] = value;
  return *this;
}

std::uint16_t StatusBlock::word(std::size_t offset) const {
  checkOffset(offset);
  return words_[offset];
}

const std::array<std::uint16_t, StatusBlock::size>& StatusBlock::words() const { return words_; }

bool StatusBlock::operator==(const StatusBlock& other) const { return words_ == other.words_; }

bool StatusBlock::operator!=(const StatusBlock& other) const { return !(*this == other); }

}  // namespace sim

/*
 * Builds, reads and compares the 25-word register image of one port. Setters return the block
 * itself so that calls can be chained; those taking physical units scale, round and range-check
 * the value first, while the others store raw words as given. Single-word setters go through
 * word(), which checks the offset, whereas the serial and total-production setters write adjacent
 * fields directly. A refused value throws before anything is written, so the block keeps its
 * earlier contents.
 */
#include "simulator/dataBlock.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

namespace sim {

namespace {

// Rounds to the register's resolution, refusing what the register cannot hold
// (a silently wrapped value would make a test check the wrong thing).
std::uint16_t unsignedRegister(double value, double perUnit, const char* what) {
  const double scaled = std::round(value * perUnit);
  // NaN passes both comparisons, so the finite test has to catch it. The range applies after
  // rounding: at 10 per unit, 6553.5 gives 65535 and fits, 6553.6 gives 65536 and throws.
  if (!std::isfinite(scaled) || scaled < 0 || scaled > 65535) {
    throw std::out_of_range(std::string(what) + " does not fit its register");
  }
  return static_cast<std::uint16_t>(scaled);
}

std::uint16_t signedRegister(double value, double perUnit, const char* what) {
  const double scaled = std::round(value * perUnit);
  if (!std::isfinite(scaled) || scaled < -32768 || scaled > 32767) {
    throw std::out_of_range(std::string(what) + " does not fit its register");
  }
  // Converting a negative double straight to an unsigned type is undefined, so the value passes
  // through int16_t to get its two's complement bits: -12.5 at 10 per unit becomes -125, stored as
  // 0xFF83.
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
}

void checkOffset(std::size_t offset) {
  if (offset >= DataBlock::size) {
    throw std::out_of_range("a data block has 25 words");
  }
}

}  // namespace

// A default block already carries the real-port marker; the array constructor below takes all
// words as they are, marker included.
DataBlock::DataBlock() { words_[dataWord::marker] = realPortMarker; }

DataBlock::DataBlock(const std::array<std::uint16_t, size>& words) : words_(words) {}

DataBlock& DataBlock::marker(std::uint16_t value) { return word(dataWord::marker, value); }

DataBlock& DataBlock::serial(std::uint16_t high, std::uint16_t middle, std::uint16_t low) {
  words_[dataWord::serial] = high;
  words_[dataWord::serial + 1] = middle;
  words_[dataWord::serial + 2] = low;
  return *this;
}

DataBlock& DataBlock::serial(const std::string& twelveDigits) {
  if (twelveDigits.size() != 12) {
    throw std::invalid_argument("a serial number has 12 digits");
  }
  std::array<std::uint16_t, 3> parts{};
  for (std::size_t i = 0; i < twelveDigits.size(); ++i) {
    const char c = twelveDigits[i];
    // The cast matters because the cctype functions are undefined for a negative char.
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw std::invalid_argument("a serial number is made of hex digits");
    }
    const unsigned nibble = std::isdigit(static_cast<unsigned char>(c))
                                ? unsigned(c - '0')
                                : unsigned(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    // Each word takes four digits, most significant first: "1234567890ab" gives 0x1234, 0x5678 and
    // 0x90AB. Upper and lower case give the same words.
    parts[i / 4] = static_cast<std::uint16_t>((parts[i / 4] << 4) | nibble);
  }
  return serial(parts[0], parts[1], parts[2]);
}

DataBlock& DataBlock::portNumber(std::uint16_t value) { return word(dataWord::portNumber, value); }

DataBlock& DataBlock::pvVoltage(double volts) {
  return word(dataWord::pvVoltage, unsignedRegister(volts, 10, "PV voltage"));
}

// No scaling happens here, so the caller passes the current already in register units.
DataBlock& DataBlock::currentRegister(std::uint16_t raw) { return word(dataWord::pvCurrent, raw); }

DataBlock& DataBlock::gridVoltage(double volts) {
  return word(dataWord::gridVoltage, unsignedRegister(volts, 10, "grid voltage"));
}

DataBlock& DataBlock::gridFrequency(double hertz) {
  return word(dataWord::gridFrequency, unsignedRegister(hertz, 100, "grid frequency"));
}

DataBlock& DataBlock::pvPower(double watts) {
  return word(dataWord::pvPower, unsignedRegister(watts, 10, "PV power"));
}

DataBlock& DataBlock::todayProduction(std::uint16_t wattHours) {
  return word(dataWord::todayProduction, wattHours);
}

DataBlock& DataBlock::totalProductionWords(std::uint16_t high, std::uint16_t low) {
  words_[dataWord::totalProductionHigh] = high;
  words_[dataWord::totalProductionLow] = low;
  return *this;
}

DataBlock& DataBlock::temperature(double celsius) {
  return word(dataWord::temperature, signedRegister(celsius, 10, "temperature"));
}

DataBlock& DataBlock::operatingStatus(std::uint16_t value) {
  return word(dataWord::operatingStatus, value);
}

DataBlock& DataBlock::alarmCode(std::uint16_t value) { return word(dataWord::alarmCode, value); }

DataBlock& DataBlock::alarmCount(std::uint16_t value) { return word(dataWord::alarmCount, value); }

DataBlock& DataBlock::linkStatus(std::uint16_t value) { return word(dataWord::linkStatus, value); }

DataBlock& DataBlock::word(std::size_t offset, std::uint16_t value) {
  checkOffset(offset);
  words_[offset] = value;
  return *this;
}

std::uint16_t DataBlock::word(std::size_t offset) const {
  checkOffset(offset);
  return words_[offset];
}

const std::array<std::uint16_t, DataBlock::size>& DataBlock::words() const { return words_; }

// Compares every word, including those without a named setter.
bool DataBlock::operator==(const DataBlock& other) const { return words_ == other.words_; }

bool DataBlock::operator!=(const DataBlock& other) const { return !(*this == other); }

}  // namespace sim

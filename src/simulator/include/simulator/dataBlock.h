#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Offsets of the words of a port's data block.
namespace dataWord {
constexpr std::size_t marker = 0;
constexpr std::size_t serial = 1;  // three words: 1, 2, 3
constexpr std::size_t portNumber = 4;
constexpr std::size_t pvVoltage = 5;
constexpr std::size_t pvCurrent = 6;
constexpr std::size_t gridVoltage = 7;
constexpr std::size_t gridFrequency = 8;
constexpr std::size_t pvPower = 9;
constexpr std::size_t todayProduction = 10;
constexpr std::size_t totalProductionHigh = 11;
constexpr std::size_t totalProductionLow = 12;
constexpr std::size_t temperature = 13;
constexpr std::size_t operatingStatus = 14;
constexpr std::size_t alarmCode = 15;
constexpr std::size_t alarmCount = 16;
constexpr std::size_t linkStatus = 17;
}  // namespace dataWord

// The 25 registers of one PV input ("port") as the DTU serves them, built
// fluently so that a test reads as a description of the plant:
//   DataBlock().serial(0x1161, 0x2345, 0x6789).portNumber(1).pvVoltage(30.0)
// Scaled setters take the value in its unit and round it to the register;
// they throw std::out_of_range when the result does not fit the register.
// Words whose scale depends on the microinverter series are set raw.
class DataBlock {
 public:
  static constexpr std::size_t size = 25;
  // Marker word of a port that really exists.
  static constexpr std::uint16_t realPortMarker = 12;

  // Marker 12, every other word 0.
  DataBlock();
  explicit DataBlock(const std::array<std::uint16_t, size>& words);

  DataBlock& marker(std::uint16_t value);
  // Three raw words; each byte reads as two decimal digits (0x1161,
  // 0x2345, 0x6789 is serial 116123456789).
  DataBlock& serial(std::uint16_t high, std::uint16_t middle, std::uint16_t low);
  // Twelve hex digits, two to a byte ("116123456789"); throws
  // std::invalid_argument for anything else.
  DataBlock& serial(const std::string& twelveDigits);
  DataBlock& portNumber(std::uint16_t value);
  DataBlock& pvVoltage(double volts);             // 0.1 V
  DataBlock& currentRegister(std::uint16_t raw);  // 0.1 A (MI) or 0.01 A (HM)
  DataBlock& gridVoltage(double volts);           // 0.1 V
  DataBlock& gridFrequency(double hertz);         // 0.01 Hz
  DataBlock& pvPower(double watts);               // 0.1 W
  DataBlock& todayProduction(std::uint16_t wattHours);
  // The client joins the two words as decimal digit strings (3, 4567 -> 34567 Wh).
  DataBlock& totalProductionWords(std::uint16_t high, std::uint16_t low);
  DataBlock& temperature(double celsius);  // 0.1 degC, negative as two's complement
  DataBlock& operatingStatus(std::uint16_t value);
  DataBlock& alarmCode(std::uint16_t value);
  DataBlock& alarmCount(std::uint16_t value);
  DataBlock& linkStatus(std::uint16_t value);
  // Any word by offset (throws std::out_of_range past the block).
  DataBlock& word(std::size_t offset, std::uint16_t value);

  std::uint16_t word(std::size_t offset) const;
  const std::array<std::uint16_t, size>& words() const;

  bool operator==(const DataBlock& other) const;
  bool operator!=(const DataBlock& other) const;

 private:
  std::array<std::uint16_t, size> words_{};
};

}  // namespace sim

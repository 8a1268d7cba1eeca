/*
 * Checks how the block builders turn physical values into register words: position, scale,
 * rounding and refusal of what does not fit. Each test chains setters on fresh blocks and compares
 * the words with literal numbers, so a wrong scale in a builder cannot cancel itself out.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "simulator/dataBlock.h"
#include "simulator/statusBlock.h"

namespace {

TEST(PlantBlocks, DataBlockPutsEachValueInItsWordAtItsScale) {
  const auto block = sim::DataBlock()
                         .serial(0x1161, 0x2345, 0x6789)
                         .portNumber(1)
                         .pvVoltage(30.0)
                         .currentRegister(150)
                         .gridVoltage(230.5)
                         .gridFrequency(50.01)
                         .pvPower(45.0)
                         .todayProduction(120)
                         .totalProductionWords(3, 4567)
                         .temperature(34.5)
                         .operatingStatus(3)
                         .alarmCode(7)
                         .alarmCount(2)
                         .linkStatus(1)
                         .word(20, 0xBEEF);
  // Voltages, power and temperature are held in tenths, so 230.5 becomes 2305, and the frequency
  // in hundredths, so 50.01 becomes 5001. The leading 12 is the marker, which no setter was called
  // for, and total production fills two words, 3 and 4567.
  const std::array<std::uint16_t, 25> expected = {
      12,  0x1161, 0x2345, 0x6789, 1, 300, 150, 2305,   5001, 450, 120, 3, 4567,
      345, 3,      7,      2,      1, 0,   0,   0xBEEF, 0,    0,   0,   0};
  EXPECT_EQ(block.words(), expected);
}

TEST(PlantBlocks, DataBlockDefaultsToARealPortOfZeros) {
  std::array<std::uint16_t, 25> expected{};
  expected[0] = 12;
  EXPECT_EQ(sim::DataBlock().words(), expected);
  // The marker is only a default and can be overwritten, even with 0.
  EXPECT_EQ(sim::DataBlock().marker(0).word(sim::dataWord::marker), 0);
}

TEST(PlantBlocks, SerialFromTwelveDigitsMatchesTheRawWords) {
  // Every four characters form one word and are read as hexadecimal, so "1161" is 0x1161 and not
  // decimal 1161. Letters count in either case.
  EXPECT_EQ(sim::DataBlock().serial("116123456789"),
            sim::DataBlock().serial(0x1161, 0x2345, 0x6789));
  EXPECT_EQ(sim::DataBlock().serial("1161abcDEF01"),
            sim::DataBlock().serial(0x1161, 0xABCD, 0xEF01));
  // Eleven digits fail on length; the next string has the right length but ends in a character
  // that is not hexadecimal.
  EXPECT_THROW(sim::DataBlock().serial("11612345678"), std::invalid_argument);
  EXPECT_THROW(sim::DataBlock().serial("11612345678g"), std::invalid_argument);
}

TEST(PlantBlocks, ScaledValuesRoundToTheRegister) {
  // 29.96 V is 299.6 tenths, which truncation would turn into 299. The largest power that fits,
  // 6553.5, fills the register with 65535.
  EXPECT_EQ(sim::DataBlock().pvVoltage(29.96).word(sim::dataWord::pvVoltage), 300);
  EXPECT_EQ(sim::DataBlock().pvPower(0.04).word(sim::dataWord::pvPower), 0);
  EXPECT_EQ(sim::DataBlock().pvPower(6553.5).word(sim::dataWord::pvPower), 65535);
  // Below zero degrees the register holds the two's complement.
  EXPECT_EQ(sim::DataBlock().temperature(-5.5).word(sim::dataWord::temperature), 0xFFC9);
}

// A value that would wrap around in the register must not reach a test silently.
TEST(PlantBlocks, ValuesThatDoNotFitTheirRegisterAreRefused) {
  // Each call sits in a lambda so that it throws inside EXPECT_THROW and not while the list is
  // built. Most values lie one step past the edge: 6553.6 would need 65536, and 3276.8 would need
  // 32768 in a signed register. NaN is listed because it compares false with any bound, so a plain
  // range check can let it through.
  const std::vector<std::function<void()>> outOfRange = {
      [] { sim::DataBlock().pvVoltage(-0.1); },
      [] { sim::DataBlock().pvPower(6553.6); },
      [] { sim::DataBlock().gridFrequency(655.36); },
      [] { sim::DataBlock().temperature(3276.8); },
      [] { sim::DataBlock().gridVoltage(std::numeric_limits<double>::quiet_NaN()); },
      [] { sim::DataBlock().word(25, 1); },
      [] { sim::StatusBlock().word(6, 1); },
  };
  for (std::size_t i = 0; i < outOfRange.size(); ++i) {
    EXPECT_THROW(outOfRange[i](), std::out_of_range) << "case " << i;
  }
}

TEST(PlantBlocks, StatusBlockDefaultsToOnAtFullPower) {
  EXPECT_EQ(sim::StatusBlock().words(), (std::array<std::uint16_t, 6>{1, 100, 0, 0, 0, 0}));
  // The chained setters change words 0, 1 and 5 and leave the defaults between them alone.
  EXPECT_EQ(sim::StatusBlock().onOff(0).powerLimit(30).word(5, 9).words(),
            (std::array<std::uint16_t, 6>{0, 30, 0, 0, 0, 9}));
}

}  // namespace

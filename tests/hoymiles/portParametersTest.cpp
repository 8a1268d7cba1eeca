// Decoding and text forms of the value kinds, and the catalogue of a port's values.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "hoymiles/port.h"
#include "hoymiles/portParameters/portParameters.h"

namespace {

// Checks how a port's readings turn register words into numbers and text, and that a port lists
// the expected readings. The decode tests hand a value object a word buffer and the index where
// its block starts, then compare the stored number or the printed text. Plain integers join
// decimal digits, floats add a scale, the serial number reads hex digits and temperature is
// signed. The catalogue test instead walks a new port's two lists and compares them by position
// with rows of this type.
struct CatalogueRow {
  std::string name;
  std::string shortName;
  std::string unit;
  PortParameter::PortParameterValueType kind;
  int decimalPlaces;
  int word;
  int registerSize;
  bool writable;
  std::type_index kindClass;
};

// typeid on a reference to a polymorphic object gives the object's own class, so a generic value
// with the right settings still fails the kindClass check. The kind in getValue().second must be
// set before a decode, as the port read here has received no registers.
CatalogueRow rowOf(PortParameter& parameter) {
  return {parameter.name,
          parameter.shortName,
          parameter.getUnit(),
          parameter.getValue().second,
          parameter.getDecimalPlaces(),
          parameter.getParameterAddressOffset(),
          parameter.getRegisterSize(),
          parameter.isWritable(),
          typeid(parameter)};
}

// The 0xEEEE filler makes a read that starts too early show up as 61166; zeros could pass
// unnoticed, since leading zeros vanish from a joined number.
std::vector<uint16_t> wordsAt(int offset, std::vector<uint16_t> words) {
  std::vector<uint16_t> buffer(static_cast<size_t>(offset), 0xEEEE);
  buffer.insert(buffer.end(), words.begin(), words.end());
  return buffer;
}

}  // namespace

// Words are written in decimal without padding and strung together, not combined as base 65536:
// {1, 5} gives 15, and the zero word in {12, 0, 34} still adds one digit. Words are unsigned, and
// 6553565535 needs more than 32 bits.
TEST(PortParameterInt, JoinsTheDecimalDigitsOfItsWords) {
  struct Case {
    std::vector<uint16_t> words;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {{1, 2345}, 12345}, {{0, 7}, 7},       {{1, 5}, 15},      {{65535, 65535}, 6553565535LL},
      {{0, 0}, 0},        {{0xFFFF}, 65535}, {{0xFFF6}, 65526}, {{12, 0, 34}, 12034},
  };
  for (const auto& c : cases) {
    const int size = static_cast<int>(c.words.size());
    PortParameterInt value("v", "v", "", true, false, 2, size);
    // The value's block starts at word 3 of the buffer, the value at word 2 of its block.
    auto buffer = wordsAt(5, c.words);
    // Block start and offset add up: 3 + 2 = 5, where wordsAt put the first word.
    value.getValueFromRegisters(buffer.data(), 3);
    EXPECT_EQ(value.getValue().first.i, c.expected) << "first word " << c.words[0];
    EXPECT_EQ(value.getValue().second, PortParameter::Int);
  }
}

// Four words of 65535 join to 20 digits, while the largest signed 64-bit number has 19, so that
// decode must leave the earlier value alone.
TEST(PortParameterInt, KeepsItsValueWhenTheJoinedNumberDoesNotFit) {
  PortParameterInt small("v", "v", "", true, false, 0, 1);
  uint16_t first[] = {42};
  small.getValueFromRegisters(first, 0);
  PortParameterInt wide("v", "v", "", true, false, 0, 4);
  // A non-zero start value is needed: otherwise a kept value and one reset to zero would look the
  // same.
  uint16_t seed[] = {0, 0, 0, 9};
  wide.getValueFromRegisters(seed, 0);
  uint16_t huge[] = {65535, 65535, 65535, 65535};  // 20 digits
  wide.getValueFromRegisters(huge, 0);
  EXPECT_EQ(wide.getValue().first.i, 9);
  EXPECT_EQ(small.getValue().first.i, 42);
}

// The joined number is divided by ten to the power of the decimal places, and the text shows that
// many decimals: 500 with two places prints 5.00Hz. The word is unsigned here, so 0xFFF6 gives
// 6552.6, unlike in the temperature test.
TEST(PortParameterFloat, ScalesTheJoinedNumberAndPrintsItsDecimalPlaces) {
  struct Case {
    uint16_t word;
    int places;
    std::string unit;
    float expected;
    std::string text;
  };
  const std::vector<Case> cases = {
      {2305, 1, "V", 230.5F, "230.5V"}, {5001, 2, "Hz", static_cast<float>(50.01), "50.01Hz"},
      {500, 2, "Hz", 5.0F, "5.00Hz"},   {0xFFF6, 1, "V", 6552.6F, "6552.6V"},
      {0, 1, "W", 0.0F, "0.0W"},        {345, 1, "C", 34.5F, "34.5C"},
  };
  for (const auto& c : cases) {
    PortParameterFloat value("v", "v", c.unit, true, false, c.places, 0, 1);
    uint16_t words[] = {c.word};
    value.getValueFromRegisters(words, 0);
    EXPECT_EQ(value.getValue().second, PortParameter::Float);
    // This is exact float equality, so a change in how the scaling rounds can fail here even when
    // the text stays the same.
    EXPECT_EQ(value.getValue().first.f, c.expected) << c.word;
    EXPECT_EQ(value.getOutputValue(), c.text);
  }
}

// The text cannot tell a missing value from a measured zero; hasValue does that.
TEST(PortParameterText, NeverDecodedValuesPrintZeroWithTheirUnit) {
  EXPECT_EQ(PortParameterFloat("v", "v", "Hz", true, false, 2, 0, 1).getOutputValue(), "0.00Hz");
  EXPECT_EQ(PortParameterFloat("v", "v", "W", true, false, 1, 0, 1).getOutputValue(), "0.0W");
  EXPECT_EQ(PortParameterInt("v", "v", "Wh", true, false, 0, 1).getOutputValue(), "0Wh");
  EXPECT_EQ(PortParameterInt("v", "v", "", true, false, 0, 1).getOutputValue(), "0");
}

TEST(PortParameterCatalogue, EveryValueOfAPortHasItsNamesUnitScaleAndPlace) {
  using T = PortParameter::PortParameterValueType;
  // Rows follow the port's own order, because check pairs them by index. The serial number covers
  // words 1 to 3 and total production words 11 and 12. Both currents read word 6 and differ only
  // in scale; a new port lists both until a data block is decoded.
  const std::vector<CatalogueRow> data = {
      {"microinverterSerialNumber", "mSN", "", T::Int, 0, 1, 3, false,
       typeid(PortParameterMicroinverterSerialNumber)},
      {"portNumber", "pN", "", T::Int, 0, 4, 1, false, typeid(PortParameterPortNumber)},
      {"pvVoltage", "pvU", "V", T::Float, 1, 5, 1, false, typeid(PortParameterPvVoltage)},
      {"pvCurrentMI", "pvIMI", "A", T::Float, 1, 6, 1, false, typeid(PortParameterPvCurrentMi)},
      {"pvCurrentHM", "pvIHM", "A", T::Float, 2, 6, 1, false, typeid(PortParameterPvCurrentHm)},
      {"gridVoltage", "gU", "V", T::Float, 1, 7, 1, false, typeid(PortParameterGridVoltage)},
      {"gridFrequency", "gF", "Hz", T::Float, 2, 8, 1, false, typeid(PortParameterGridFrequency)},
      {"pvPower", "pvP", "W", T::Float, 1, 9, 1, false, typeid(PortParameterPvPower)},
      {"todayProduction", "tdP", "Wh", T::Int, 0, 10, 1, false,
       typeid(PortParameterTodayProduction)},
      {"totalProduction", "ttP", "Wh", T::Int, 0, 11, 2, false,
       typeid(PortParameterTotalProduction)},
      {"temperature", "t", "C", T::Float, 1, 13, 1, false, typeid(PortParameterTemperature)},
      {"operatingStatus", "oS", "", T::Int, 0, 14, 1, false, typeid(PortParameterOperatingStatus)},
      {"alarmCode", "aC", "", T::Int, 0, 15, 1, false, typeid(PortParameterAlarmCode)},
      {"alarmCount", "aCnt", "", T::Int, 0, 16, 1, false, typeid(PortParameterAlarmCount)},
      {"linkStatus", "lS", "", T::Int, 0, 17, 1, false, typeid(PortParameterLinkStatus)},
  };
  // Word offsets start again at 0 because these values live in the port's separate status block.
  const std::vector<CatalogueRow> status = {
      {"onOff", "of", "", T::Int, 0, 0, 1, true, typeid(PortParameterOnOff)},
      {"limitActivePower", "lAP", "%", T::Int, 0, 1, 1, true,
       typeid(PortParameterLimitActivePower)},
  };
  Port port(0x4000);
  auto check = [](const std::vector<std::shared_ptr<PortParameter>>& list,
                  const std::vector<CatalogueRow>& expected) {
    // A failed ASSERT leaves only this lambda, before list[k] could run past a shorter list; the
    // other list is still checked.
    ASSERT_EQ(list.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      const CatalogueRow row = rowOf(*list[k]);
      EXPECT_TRUE(list[k]->isReadable());
      const CatalogueRow& want = expected[k];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(row.name, want.name);
      EXPECT_EQ(row.shortName, want.shortName);
      EXPECT_EQ(row.unit, want.unit);
      EXPECT_EQ(row.kind, want.kind);
      EXPECT_EQ(row.decimalPlaces, want.decimalPlaces);
      EXPECT_EQ(row.word, want.word);
      EXPECT_EQ(row.registerSize, want.registerSize);
      EXPECT_EQ(row.writable, want.writable);
      EXPECT_EQ(row.kindClass, want.kindClass);
    }
  };
  check(port.parameters, data);
  check(port.statusParameters, status);
}

TEST(PortParameterCatalogue, DecodesEachValueFromItsWordOfABlock) {
  std::vector<uint16_t> block(25, 0);
  block[5] = 300;   // 30.0 V
  block[6] = 123;   // 12.3 A or 1.23 A
  block[8] = 4998;  // 49.98 Hz
  block[9] = 0;     // 0.0 W
  block[11] = 3;    // total production, joined with the next word
  block[12] = 4567;
  block[13] = 345;  // 34.5 C
  // The first block stays zero, so a decode that ignored the start index 25 would print zeros
  // instead of these readings.
  std::vector<uint16_t> buffer(50, 0);
  std::copy(block.begin(), block.end(), buffer.begin() + 25);  // second block of a batch

  PortParameterPvCurrentMi mi;
  PortParameterPvCurrentHm hm;
  PortParameterGridFrequency frequency;
  PortParameterTemperature temperature;
  PortParameterPvPower power;
  PortParameterTotalProduction total;
  for (PortParameter* value :
       std::vector<PortParameter*>{&mi, &hm, &frequency, &temperature, &power, &total}) {
    value->getValueFromRegisters(buffer.data(), 25);
  }
  EXPECT_EQ(mi.getOutputValue(), "12.3A");
  EXPECT_EQ(hm.getOutputValue(), "1.23A");
  EXPECT_EQ(frequency.getOutputValue(), "49.98Hz");
  EXPECT_EQ(temperature.getOutputValue(), "34.5C");
  EXPECT_EQ(power.getOutputValue(), "0.0W");
  EXPECT_EQ(total.getValue().first.i, 34567);
  EXPECT_EQ(total.getOutputValue(), "34567Wh");
}

// Each word gives four hex digits that must all be 0 to 9, with zeros kept: 0x0545 adds 0545 and
// 0x0000 adds 0000. One digit from A to F, in whichever word, rejects the whole number.
TEST(SerialNumberDecode, EveryByteGivesTwoDigitsAndLettersMakeItUndecodable) {
  struct Case {
    uint16_t w1, w2, w3;
    bool decodable;
    long long expected;
  };
  const std::vector<Case> cases = {
      {0x1161, 0x2345, 0x6789, true, 116123456789LL},
      {0x1161, 0x0545, 0x6789, true, 116105456789LL},
      {0x1161, 0x0000, 0x6789, true, 116100006789LL},
      {0x0000, 0x0000, 0x0001, true, 1},
      {0x1161, 0x2A45, 0x6789, false, 0},
      {0x0A61, 0x2345, 0x6789, false, 0},
      {0x1161, 0x2345, 0x678F, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w2);
    PortParameterMicroinverterSerialNumber serial;
    PortParameter& asValue = serial;
    // Something decoded earlier, which an undecodable block must not overwrite.
    uint16_t earlier[] = {0, 0x9999, 0x9999, 0x9999};
    asValue.getValueFromRegisters(earlier, 0);
    ASSERT_TRUE(serial.lastDecodeSucceeded());

    uint16_t block[] = {12, c.w1, c.w2, c.w3};
    asValue.getValueFromRegisters(block, 0);
    // Flag and number are separate answers: after a failed decode the number is still the earlier
    // 999999999999, so only the flag tells that it does not come from this block.
    EXPECT_EQ(serial.lastDecodeSucceeded(), c.decodable);
    EXPECT_EQ(serial.getValue().first.i, c.decodable ? c.expected : 999999999999LL);
  }
}

TEST(SerialNumberDecode, DistinctWordsNeverCollide) {
  // 0x0545 and 0x5405 once both came out as "545".
  auto decode = [](uint16_t middle) {
    PortParameterMicroinverterSerialNumber serial;
    uint16_t block[] = {12, 0x1161, middle, 0x6789};
    static_cast<PortParameter&>(serial).getValueFromRegisters(block, 0);
    return serial.getValue().first.i;
  };
  EXPECT_NE(decode(0x0545), decode(0x5405));
  EXPECT_EQ(std::to_string(decode(0x5405)), "116154056789");
}

// The word is read as two's complement before scaling: 0xFFF6 is -10 tenths, so -1.0C. 0x8000 and
// 0x7FFF are the ends of the range, -32768 and 32767 tenths.
TEST(TemperatureDecode, TheWordIsSigned) {
  struct Case {
    uint16_t word;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0xFFF6, "-1.0C"}, {0x8000, "-3276.8C"}, {0x7FFF, "3276.7C"}, {345, "34.5C"}, {0, "0.0C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint16_t> block(25, 0);
    block[13] = c.word;
    PortParameterTemperature temperature;
    temperature.getValueFromRegisters(block.data(), 0);
    EXPECT_EQ(temperature.getOutputValue(), c.text);
  }
}

TEST(ValuePresence, AValueHasNoneUntilADecodeGivesIt) {
  PortParameterPvVoltage voltage;
  PortParameterMicroinverterSerialNumber serial;
  PortParameterTemperature temperature;
  PortParameterLimitActivePower limit;
  EXPECT_FALSE(voltage.hasValue());
  EXPECT_FALSE(serial.hasValue());
  EXPECT_FALSE(temperature.hasValue());
  EXPECT_FALSE(limit.hasValue());

  // An undecodable serial number gives none, nor does a number too long for 64 bits.
  std::vector<uint16_t> block(25, 0);
  PortParameter& anySerial = serial;
  block[1] = 0x2A45;
  anySerial.getValueFromRegisters(block.data(), 0);
  EXPECT_FALSE(serial.hasValue());

  // With two zero words after it, 0x1161 decodes to 116100000000. Voltage and temperature read
  // zeros from this block, and a decoded zero counts as a value. The power limit reads word 1 too,
  // here 4449.
  block[1] = 0x1161;
  for (PortParameter* value :
       std::vector<PortParameter*>{&voltage, &serial, &temperature, &limit}) {
    value->getValueFromRegisters(block.data(), 0);
    EXPECT_TRUE(value->hasValue()) << value->name;
  }
  // Once given, a later undecodable block keeps it.
  block[1] = 0x2A45;
  anySerial.getValueFromRegisters(block.data(), 0);
  // hasValue says that some decode has succeeded, lastDecodeSucceeded speaks of the latest one, so
  // the two differ here.
  EXPECT_TRUE(serial.hasValue());
  EXPECT_FALSE(serial.lastDecodeSucceeded());
}

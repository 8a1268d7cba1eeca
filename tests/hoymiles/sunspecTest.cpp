// The SunSpec block: its one read, the manufacturer text and shared copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hoymiles/microinverter.h"
#include "hoymiles/sunspec.h"
#include "plantFixture.h"

using plant::Context;

namespace {

// Checks the SunSpec block against a simulated DTU: constructing a Sunspec, directly or inside a
// Microinverter, sends one read, and the tests then look at the request log, the text and the unit
// that the context is left on. The text lists 32 bytes as decimal numbers, each followed by a
// space, and this helper builds its zero part. The simulator has to be set up before the object is
// constructed.
std::string zeros(int count) {
  std::string text;
  for (int k = 0; k < count; ++k) {
    text += "0 ";
  }
  return text;
}

}  // namespace

TEST(Sunspec, ReadsTwentyRegistersFromTheNextUnitAndReturnsToItsOwn) {
  sim::SimulatedDtu simulated;
  std::vector<uint16_t> block(40, 0);
  // Words 4 to 19 hold the text, high byte first: 0x4142 and 0x4300 give 65 66 67 0, and the other
  // 14 words give 28 zeros.
  block[4] = 0x4142;
  block[5] = 0x4300;
  simulated.setSunspecRegisters(block);
  Context context(simulated.devicePath());

  Sunspec sunspec(0, context.get());

  EXPECT_EQ(simulated.requests(), std::vector<sim::Request>{plant::sunspecRead()});
  EXPECT_EQ(modbus_get_slave(context.get()), 101);
  EXPECT_EQ(sunspec.manufacturerText(), "65 66 67 0 " + zeros(28));
  EXPECT_EQ(sunspec.getParameters()[0]->getValue().second, SunspecParameter::string32);
}

// A zero byte does not end the text, so a block of zeros differs from a failed read, which leaves
// it empty.
TEST(Sunspec, AllZeroWordsGiveThirtyTwoZeros) {
  sim::SimulatedDtu simulated;
  simulated.setSunspecRegisters(std::vector<uint16_t>(20, 0));
  Context context(simulated.devicePath());
  EXPECT_EQ(Sunspec(0, context.get()).manufacturerText(), zeros(32));
}

TEST(Sunspec, AFailedReadLeavesTheTextEmptyAndTheMicroinverterIsBuilt) {
  sim::SimulatedDtu simulated;
  simulated.addFault(sim::FaultMatch::anyRequest(), sim::Fault::exception(0x02));
  Context context(simulated.devicePath());

  Microinverter microinverter(context.get(), 0x4000, 116123456789LL);

  EXPECT_EQ(microinverter.sunspecBlock().manufacturerText(), "");
  EXPECT_EQ(microinverter.serialNumber, 116123456789LL);
  // The unit has to be put back after a failure too, or the microinverter's next reads would go to
  // the wrong device.
  EXPECT_EQ(modbus_get_slave(context.get()), 101);
  EXPECT_EQ(simulated.requests(), std::vector<sim::Request>{plant::sunspecRead()});
}

// 247 is the highest unit number that libmodbus accepts here, so 248 is refused and the context
// stays where it was.
TEST(Sunspec, AtUnit247TheNextUnitIsRefusedAndTheReadGoesTo247) {
  sim::DtuOptions options;
  options.dtuUnit = 246;
  options.sunspecUnit = 247;
  sim::SimulatedDtu simulated(options);
  Context context(simulated.devicePath());
  modbus_set_slave(context.get(), 247);

  Sunspec sunspec(0, context.get());

  EXPECT_EQ(simulated.requests(), std::vector<sim::Request>{plant::holding(0, 20, 247)});
  EXPECT_EQ(modbus_get_slave(context.get()), 247);
  EXPECT_EQ(sunspec.manufacturerText(), zeros(32));
}

TEST(Sunspec, CopiesSendNoTrafficAndShareTheValues) {
  sim::SimulatedDtu simulated;
  Context context(simulated.devicePath());
  Microinverter original(context.get(), 0x4000, 1);
  simulated.clearRequests();

  Microinverter copy = original;
  Sunspec block = original.sunspecBlock();

  EXPECT_TRUE(simulated.requests().empty());
  ASSERT_EQ(copy.sunspecBlock().getParameters().size(), 1U);
  // The elements are pointers, so equality means the same parameter object and not just an equal
  // value.
  EXPECT_EQ(copy.sunspecBlock().getParameters()[0], original.sunspecBlock().getParameters()[0]);
  EXPECT_EQ(block.getParameters()[0], original.sunspecBlock().getParameters()[0]);
  EXPECT_EQ(modbus_get_slave(context.get()), 101);
}

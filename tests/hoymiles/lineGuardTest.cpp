// No value from the wrong port: late replies are dropped, and a refresh decodes only blocks
// that belong to the microinverter.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dtu.h"
#include "microinverter.h"
#include "modbusLine.h"
#include "plantFixture.h"

namespace {

using namespace std::chrono_literals;
using plant::portOf;
using plant::serialOf;

constexpr std::uint16_t A = 0x1111, B = 0x2222;

float voltageOf(const Port& port) {
  return port.getParameterByName("pvVoltage").first->getValue().first.f;
}

std::unique_ptr<Dtu> quietDtu(const sim::SimulatedDtu& simulated) {
  DtuSettings settings;
  settings.trace = false;
  settings.responseTimeout = 100ms;
  return std::make_unique<Dtu>(simulated.devicePath().c_str(), settings);
}

}  // namespace

TEST(LineGuard, AReplyThatComesAfterItsTimeOutIsNotTakenForTheNextOne) {
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A).pvVoltage(11.0));
  simulated.addPort(portOf(B).pvVoltage(22.0));
  plant::Context context(simulated.devicePath());  // 100 ms time-out
  simulated.addFault(sim::FaultMatch::requestAt(0), sim::Fault::delay(150ms));

  uint16_t first[25] = {};
  uint16_t second[25] = {};
  EXPECT_EQ(modbusLine::readInputRegisters(context.get(), 0x4000, 25, first), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  ASSERT_EQ(modbusLine::readInputRegisters(context.get(), 0x4019, 25, second), 25);
  EXPECT_EQ(second[5], 220) << "the late reply of block 0 was taken for block 1";
}

TEST(LineGuard, ExceptionRepliesNeedNoSettling) {
  sim::SimulatedDtu simulated;
  plant::Context context(simulated.devicePath());
  modbus_set_response_timeout(context.get(), 2, 0);
  uint16_t registers[19];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(modbusLine::readHoldingRegisters(context.get(), 0x4000, 19, registers), -1);
  EXPECT_EQ(errno, EMBXILADD);
  // A settle would have waited the whole two-second time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(LineGuard, ALineThatIsGoneIsNotWaitedFor) {
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A));
  plant::Context context(simulated.devicePath());
  modbus_set_response_timeout(context.get(), 2, 0);
  simulated.addFault(sim::FaultMatch::anyRequest(), sim::Fault::closeLine());
  uint16_t registers[25];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(modbusLine::readInputRegisters(context.get(), 0x4000, 25, registers), -1);
  EXPECT_EQ(modbusLine::readInputRegisters(context.get(), 0x4000, 25, registers), -1);
  // Settling a closed line would have spun through both two-second time-outs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(LineGuard, RefreshDecodesOnlyBlocksThatCarryItsOwnSerialNumber) {
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A).portNumber(1).pvVoltage(11.0));
  simulated.addPort(portOf(A).portNumber(2).pvVoltage(12.0));
  auto dtu = quietDtu(simulated);
  auto* microinverter = dtu->getMicroinverterBySerialNumber(serialOf(A)).first;
  ASSERT_EQ(microinverter->ports.size(), 2U);

  struct Case {
    const char* what;
    sim::DataBlock second;
  };
  const std::vector<Case> cases = {
      {"the map changed: another microinverter's block", portOf(B).portNumber(1).pvVoltage(99.0)},
      {"no block marker", portOf(A).portNumber(2).pvVoltage(99.0).marker(0)},
      {"an undecodable serial", portOf(0x2A45).portNumber(2).pvVoltage(99.0)},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    simulated.setDataBlock(0, portOf(A).portNumber(1).pvVoltage(21.0));
    simulated.setDataBlock(1, c.second);
    microinverter->age = 0;
    microinverter->updateParameters(names, false);
    EXPECT_EQ(microinverter->age, 1);
    EXPECT_FLOAT_EQ(voltageOf(microinverter->ports[0]), 21.0F);
    EXPECT_FLOAT_EQ(voltageOf(microinverter->ports[1]), 12.0F);
  }
}

TEST(LineGuard, PortsThatAreNotConsecutiveNeverTakeAnotherMicroinvertersValues) {
  // A B A: A's batch from its start address covers B's block.
  sim::SimulatedDtu simulated;
  simulated.addPort(portOf(A).pvVoltage(11.0));
  simulated.addPort(portOf(B).pvVoltage(22.0));
  simulated.addPort(portOf(A).pvVoltage(13.0));
  auto dtu = quietDtu(simulated);
  auto* a = dtu->getMicroinverterBySerialNumber(serialOf(A)).first;
  ASSERT_EQ(a->ports.size(), 2U);
  simulated.setDataBlock(1, portOf(B).pvVoltage(44.0));

  std::vector<std::string> names;
  a->updateParameters(names, false);
  EXPECT_EQ(a->age, 1);
  EXPECT_FLOAT_EQ(voltageOf(a->ports[1]), 13.0F);
}

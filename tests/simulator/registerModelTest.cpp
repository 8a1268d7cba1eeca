// The register model on its own, for what a libmodbus client cannot send
// (counts past 125) and for the corners of the address space.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "simulator/registerModel.h"
#include "simulator/rtuFrame.h"

namespace {

using sim::OutOfMapPolicy;
using sim::Reply;
using sim::Request;

// Counting starts at 1 so that word 0 keeps its default marker of 12. With base 100, word 3 holds
// 103.
sim::DataBlock blockWithWordsFrom(std::uint16_t base) {
  sim::DataBlock block;
  for (std::size_t k = 1; k < sim::DataBlock::size; ++k) {
    block.word(k, static_cast<std::uint16_t>(base + k));
  }
  return block;
}

// Two ports give 50 data registers from 0x4000 to 0x4031 and 12 status registers from 0xD006 to
// 0xD011. The fixture is built anew for each test, so policies and writes do not carry over.
class RegisterModelTest : public ::testing::Test {
 protected:
  RegisterModelTest() {
    model.addPort(blockWithWordsFrom(100));
    model.addPort(blockWithWordsFrom(200), sim::StatusBlock().powerLimit(50));
  }
  sim::RegisterModel model;
};

void expectException(const Reply& reply, std::uint8_t code) {
  EXPECT_EQ(reply.kind, Reply::Kind::exception);
  EXPECT_EQ(reply.exceptionCode, code);
}

TEST_F(RegisterModelTest, ReadCountMustBeOneTo125) {
  struct Case {
    std::uint16_t count;
    bool served;
  };
  // Zeros policy, so that only the count decides.
  model.setOutOfMapPolicy(OutOfMapPolicy::zeros);
  for (const std::uint8_t function : {0x03, 0x04}) {
    for (const Case c :
         {Case{0, false}, Case{1, true}, Case{125, true}, Case{126, false}, Case{0xFFFF, false}}) {
      const Reply reply = model.answer(Request{101, function, 0x4000, c.count});
      if (c.served) {
        EXPECT_EQ(reply.kind, Reply::Kind::registers) << c.count;
        EXPECT_EQ(reply.registers.size(), c.count);
      } else {
        // The count is judged ahead of the range: 0xFFFF registers from 0x4000 also run past the
        // address space, yet the answer must be illegal data value, not illegal data address.
        expectException(reply, sim::exceptionCode::illegalDataValue);
      }
    }
  }
}

TEST_F(RegisterModelTest, RangesPastTheAddressSpaceAreIllegalUnderEveryPolicy) {
  for (const auto policy :
       {OutOfMapPolicy::exception, OutOfMapPolicy::zeros, OutOfMapPolicy::answerEveryAddress}) {
    model.setOutOfMapPolicy(policy);
    // 17 registers from 0xFFF0 would end at 0x10000, which 16-bit arithmetic would wrap to 0. One
    // fewer ends exactly at 0xFFFF, so there the policy decides and only the exception policy
    // refuses.
    expectException(model.answer(Request{101, 0x03, 0xFFF0, 17}),
                    sim::exceptionCode::illegalDataAddress);
    EXPECT_EQ(model.answer(Request{101, 0x03, 0xFFF0, 16}).kind, policy == OutOfMapPolicy::exception
                                                                     ? Reply::Kind::exception
                                                                     : Reply::Kind::registers);
  }
}

// The copies go on in step with the 25-word blocks right up to 0xFFFF.
TEST_F(RegisterModelTest, AnswerEveryAddressRepeatsTheLastBlockToTheEnd) {
  model.setOutOfMapPolicy(OutOfMapPolicy::answerEveryAddress);
  const Reply reply = model.answer(Request{101, 0x03, 0xFFF0, 16});
  ASSERT_EQ(reply.kind, Reply::Kind::registers);
  const auto& last = model.dataBlock(1);
  for (std::uint32_t i = 0; i < 16; ++i) {
    // 0xFFF0 lies 49136 registers above 0x4000, and 49136 modulo 25 is 11. The reply therefore
    // starts at word 11 of the last port's block, reaches word 24 at i = 13 and begins again with
    // the marker at i = 14.
    EXPECT_EQ(reply.registers[i], last.word((0xFFF0 + i - 0x4000) % 25)) << i;
  }
  // Below the data region nothing is copied.
  EXPECT_EQ(model.answer(Request{101, 0x03, 0x3FFE, 3}).registers,
            (std::vector<std::uint16_t>{0, 0, 12}));
}

TEST_F(RegisterModelTest, WritesLandOnlyInStatusRegisters) {
  // Each status block takes 6 registers, so this address is word 1 of the second port, its power
  // limit. The write moves it from 50 to 30, and the first port must keep its default block.
  const Reply echo = model.answer(Request{101, 0x06, 0xD006 + 6 + 1, 30});
  EXPECT_EQ(echo.kind, Reply::Kind::writeEcho);
  EXPECT_EQ(echo.address, 0xD006 + 6 + 1);
  EXPECT_EQ(echo.value, 30);
  EXPECT_EQ(model.statusBlock(1), sim::StatusBlock().powerLimit(30));
  EXPECT_EQ(model.statusBlock(0), sim::StatusBlock());

  const std::vector<Request> refused = {
      {101, 0x06, 0x4000, 1},       // data block
      {101, 0x06, 0xD006 + 12, 1},  // past the last status block
      {101, 0x06, 0xD005, 1},       // just below the status region
      {102, 0x06, 0x0000, 1},       // SunSpec block
  };
  for (const auto& r : refused) {
    expectException(model.answer(r), sim::exceptionCode::illegalDataAddress);
  }
  // Checked after all the refused writes, because an exception reply alone would not prove that
  // nothing was stored before the refusal.
  EXPECT_EQ(model.dataBlock(0), blockWithWordsFrom(100));
  EXPECT_EQ(model.sunspecRegisters(), std::vector<std::uint16_t>(40, 0));
}

TEST(RegisterModel, TheTwoUnitsMustDiffer) {
  // Equal units are refused on construction, so no model exists in which one unit number could
  // mean both register maps.
  EXPECT_THROW(sim::RegisterModel(5, 5), std::invalid_argument);
}

}  // namespace

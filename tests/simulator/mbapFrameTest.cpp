// Modbus TCP framing: ADUs cut from a stream and converted to and from the
// RTU frames the rest of the simulator speaks.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "simulator/mbapFrame.h"
#include "simulator/rtuFrame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Read 19 holding registers from 0x4000 at unit 101, transaction 0x1234.
const Bytes readAdu{0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x65, 0x03, 0x40, 0x00, 0x00, 0x13};

// The header's length field of 6 counts the unit, the function and four more bytes. The RTU frame
// keeps those six and gains a CRC, while transaction 0x1234 has no place in it, so whoever answers
// must hold on to it separately.
TEST(MbapFrame, AnAduBecomesTheRtuFrameOfTheSameRequest) {
  const auto frame = sim::rtuFrameOfAdu(readAdu);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, sim::buildRequest(0x65, 0x03, 0x4000, 19));
}

TEST(MbapFrame, AReplyFrameBecomesAnAduUnderTheGivenTransaction) {
  const Bytes reply = sim::buildReadReply(0x65, 0x04, {0x000C, 0xABCD});
  // The length becomes 7 here: unit, function, byte count and four data bytes. The CRC of the RTU
  // reply is neither counted nor carried over.
  const auto adu = sim::aduOfRtuFrame(0xBEEF, reply);
  ASSERT_TRUE(adu);
  EXPECT_EQ(*adu,
            (Bytes{0xBE, 0xEF, 0x00, 0x00, 0x00, 0x07, 0x65, 0x04, 0x04, 0x00, 0x0C, 0xAB, 0xCD}));
}

TEST(MbapFrame, BytesWithoutAValidCrcHaveNoAduForm) {
  Bytes spoiled = sim::buildWriteEcho(0x65, 0xD006, 0);
  // Flipping the last byte touches only the CRC, so the rest of the frame is still a well-formed
  // write echo and the checksum alone decides. The single byte in the second check is too short to
  // hold a CRC at all.
  spoiled.back() ^= 0xFF;
  EXPECT_FALSE(sim::aduOfRtuFrame(1, spoiled));
  EXPECT_FALSE(sim::aduOfRtuFrame(1, Bytes{0x65}));
}

struct BadAdu {
  const char* name;
  Bytes adu;
};

class MbapBadAdu : public ::testing::TestWithParam<BadAdu> {};

TEST_P(MbapBadAdu, IsNoRequestAndBreaksTheStream) {
  const Bytes& adu = GetParam().adu;
  EXPECT_FALSE(sim::rtuFrameOfAdu(adu));
  sim::MbapAssembler assembler;
  assembler.feed(adu.data(), adu.size());
  // A good ADU follows the bad one to show that the assembler does not pick up again later. In the
  // last case 0xFF announces 255 bytes that never come, so broken() is what tells a refusal from
  // merely waiting for more.
  assembler.feed(readAdu.data(), readAdu.size());
  EXPECT_FALSE(assembler.nextAdu());
  EXPECT_TRUE(assembler.broken());
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MbapBadAdu,
    ::testing::Values(
        BadAdu{"protocolIdNotZero",
               {0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x65, 0x03, 0x40, 0x00, 0x00, 0x13}},
        BadAdu{"lengthWithoutFunction", {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x65}},
        BadAdu{"lengthBeyondAnyPdu", {0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x65, 0x03}}),
    [](const ::testing::TestParamInfo<BadAdu>& info) { return std::string(info.param.name); });

TEST(MbapFrame, LengthDisagreeingWithTheBytesIsNoRequest) {
  // The header still announces 6 bytes while 7 now follow it.
  Bytes longer = readAdu;
  longer.push_back(0);
  EXPECT_FALSE(sim::rtuFrameOfAdu(longer));
}

TEST(MbapAssembler, CutsAStreamIntoAdusWhateverPiecesItArrivesIn) {
  Bytes stream = readAdu;
  const Bytes write{0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x65, 0x06, 0xD0, 0x06, 0x00, 0x00};
  stream.insert(stream.end(), write.begin(), write.end());
  // The stream is two ADUs of 12 bytes. Pieces of 7 end first right after the unit byte, 13 brings
  // one byte of the second ADU along with the first, and 24 delivers both at once, which is why
  // nextAdu() is called until it has nothing left.
  for (std::size_t piece : {1u, 5u, 7u, 13u, 24u}) {
    sim::MbapAssembler assembler;
    std::vector<Bytes> adus;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t size = std::min(piece, stream.size() - at);
      assembler.feed(stream.data() + at, size);
      while (auto adu = assembler.nextAdu()) {
        adus.push_back(*adu);
      }
    }
    EXPECT_EQ(adus, (std::vector<Bytes>{readAdu, write})) << "pieces of " << piece;
    EXPECT_FALSE(assembler.broken());
  }
}

}  // namespace

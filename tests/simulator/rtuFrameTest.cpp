#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/rtuFrame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct CrcVector {
  const char* name;
  Bytes data;
  std::uint16_t crc;
};

// Published check values: the Modbus request everybody quotes, the example of
// the Modbus serial-line guide, and the CRC-16/MODBUS catalogue check string.
TEST(RtuFrame, CrcMatchesKnownVectors) {
  const std::string check = "123456789";
  const std::vector<CrcVector> vectors = {
      {"read 10 holding registers", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},
      {"serial-line guide example", {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x8776},
      {"catalogue check", Bytes(check.begin(), check.end()), 0x4B37},
      {"nothing", {}, 0xFFFF},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(sim::crc16(v.data), v.crc) << v.name;
  }
}

TEST(RtuFrame, CrcGoesLowByteFirstOnTheWire) {
  EXPECT_EQ(sim::buildRequest(0x01, 0x03, 0x0000, 0x000A),
            (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

TEST(RtuFrame, ParsesEachRequestShape) {
  const auto read = sim::parseRequest(sim::buildRequest(101, 0x04, 0x4019, 50));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (sim::Request{101, 0x04, 0x4019, 50}));

  const auto write = sim::parseRequest(sim::buildRequest(101, 0x06, 0xD007, 0xFFFF));
  ASSERT_TRUE(write);
  EXPECT_EQ(*write, (sim::Request{101, 0x06, 0xD007, 0xFFFF}));

  // Function codes without a fixed length: the frame is taken whole.
  Bytes reportId{102, 0x11};
  sim::appendCrc(reportId);
  const auto report = sim::parseRequest(reportId);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (sim::Request{102, 0x11, 0, 0}));
}

// A CRC-16 detects every single-bit error, so no flipped bit may get through.
TEST(RtuFrame, RejectsEveryFrameWithOneBitFlipped) {
  const Bytes good = sim::buildRequest(101, 0x03, 0x4000, 19);
  for (std::size_t byte = 0; byte < good.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = good;
      bad[byte] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(sim::parseRequest(bad)) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(RtuFrame, RejectsFramesOfTheWrongLength) {
  // A valid CRC over 9 bytes is still not a read request.
  Bytes tooLong{101, 0x03, 0x40, 0x00, 0x00, 0x13, 0x00};
  sim::appendCrc(tooLong);
  EXPECT_FALSE(sim::parseRequest(tooLong));
  Bytes tooShort{101, 0x03, 0x40, 0x00};
  sim::appendCrc(tooShort);
  EXPECT_FALSE(sim::parseRequest(tooShort));
  EXPECT_FALSE(sim::parseRequest(Bytes{0x40, 0xBF}));
  EXPECT_FALSE(sim::parseRequest(nullptr, 0));
}

// Replies taken from the examples of the Modbus serial-line documents.
TEST(RtuFrame, BuildsRepliesByteForByte) {
  EXPECT_EQ(sim::buildReadReply(0x11, 0x03, {0xAE41, 0x5652, 0x4340}),
            (Bytes{0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD}));
  EXPECT_EQ(sim::buildWriteEcho(0x11, 0x0001, 0x0003),
            (Bytes{0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}));
  EXPECT_EQ(sim::buildExceptionReply(0x0A, 0x01, 0x02), (Bytes{0x0A, 0x81, 0x02, 0xB0, 0x53}));
}

TEST(RtuFrame, ReadReplySizeLimits) {
  const Bytes largest = sim::buildReadReply(101, 0x04, std::vector<std::uint16_t>(125, 0x1234));
  EXPECT_EQ(largest.size(), 3u + 250u + 2u);
  EXPECT_EQ(largest[2], 250);
  EXPECT_TRUE(sim::hasValidCrc(largest.data(), largest.size()));
  const Bytes empty = sim::buildReadReply(101, 0x04, {});
  EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 3), (Bytes{101, 0x04, 0x00}));
  EXPECT_TRUE(sim::hasValidCrc(empty.data(), empty.size()));
  EXPECT_EQ(empty.size(), 5u);
  EXPECT_THROW(sim::buildReadReply(101, 0x04, std::vector<std::uint16_t>(128, 0)),
               std::invalid_argument);
}

}  // namespace

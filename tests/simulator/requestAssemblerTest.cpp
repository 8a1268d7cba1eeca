/*
 * Replays scripted streams of bytes and silences through sim::RequestAssembler and checks what it
 * cuts out of them. Each Case holds a list of Steps, and the single test body feeds them in order,
 * draining nextFrame() after each arrival and taking what endOfBurst() returns at each silence.
 * Frames from both sources land in one list, so their order counts as well as their bytes. The
 * count of discarded bytes is compared once, after the last step.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "simulator/requestAssembler.h"
#include "simulator/rtuFrame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

Bytes withCrc(Bytes frame) {
  sim::appendCrc(frame);
  return frame;
}

const Bytes readA = sim::buildRequest(101, 0x03, 0x4000, 19);
const Bytes readB = sim::buildRequest(101, 0x04, 0x4019, 25);
const Bytes writeC = sim::buildRequest(101, 0x06, 0xD006, 0);
const Bytes reportId = withCrc({101, 0x11});
// The same eight bytes as readA (0x13 is 19) with zeros for the CRC, so only the CRC check can
// tell it from a good request.
const Bytes badCrc = {101, 0x03, 0x40, 0x00, 0x00, 0x13, 0x00, 0x00};

// One step on the line: bytes arriving, or a silence as long as a frame gap.
struct Step {
  Bytes bytes;
  bool silence = false;
};
Step bytes(Bytes b) { return Step{std::move(b), false}; }
Step silence() { return Step{{}, true}; }

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<Bytes> expectedFrames;
  std::uint64_t expectedDiscarded;
  // Frames that must be out before the first silence: a fixed-length
  // request may not wait for the frame gap.
  std::size_t framesBeforeSilence;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class RequestAssemblerCase : public ::testing::TestWithParam<Case> {};

TEST_P(RequestAssemblerCase, CutsTheStreamIntoFrames) {
  const Case& c = GetParam();
  sim::RequestAssembler assembler;
  std::vector<Bytes> frames;
  bool silenceSeen = false;
  std::size_t beforeSilence = 0;
  for (const auto& step : c.steps) {
    if (step.silence) {
      silenceSeen = true;
      for (auto& f : assembler.endOfBurst()) {
        frames.push_back(std::move(f));
      }
      // After a silence nothing may stay buffered: leftovers have either become a frame or been
      // discarded, so they cannot join the next burst.
      EXPECT_FALSE(assembler.hasPendingBytes());
      continue;
    }
    assembler.feed(step.bytes.data(), step.bytes.size());
    // One arrival can complete several requests, so nextFrame() is called until it has no more to
    // give.
    while (auto f = assembler.nextFrame()) {
      frames.push_back(std::move(*f));
      if (!silenceSeen) {
        ++beforeSilence;
      }
    }
  }
  EXPECT_EQ(frames, c.expectedFrames);
  EXPECT_EQ(assembler.discardedBytes(), c.expectedDiscarded);
  EXPECT_EQ(beforeSilence, c.framesBeforeSilence);
}

// No silence step is added, so a frame fed this way has to come out on its length alone.
std::vector<Step> byteByByte(const Bytes& frame) {
  std::vector<Step> steps;
  for (auto b : frame) {
    steps.push_back(bytes({b}));
  }
  return steps;
}

// In corruptedRequestThenAGoodOne the 8 bytes of badCrc are discarded and readA is recovered only
// at the silence, hence 0 frames before it. In unknownFunctionEndsAtSilence readA does come from
// nextFrame(), but after a silence, so it is not counted either.
INSTANTIATE_TEST_SUITE_P(
    Streams, RequestAssemblerCase,
    ::testing::Values(Case{"backToBackRequestsInOneRead",
                           {bytes(concat({readA, readB, writeC}))},
                           {readA, readB, writeC},
                           0,
                           3},
                      Case{"requestArrivingByteByByte", byteByByte(readB), {readB}, 0, 1},
                      // Bytes that do not start a known request hold everything up to the
                      // next silence, where the good frame behind them is found.
                      Case{"garbageBeforeARequest",
                           {bytes(concat({{0xFF, 0x00, 0x65}, readA})), silence()},
                           {readA},
                           3,
                           0},
                      Case{"corruptedRequestThenAGoodOne",
                           {bytes(concat({badCrc, readA})), silence()},
                           {readA},
                           8,
                           0},
                      Case{"unknownFunctionEndsAtSilence",
                           {bytes(reportId), silence(), bytes(readA)},
                           {reportId, readA},
                           0,
                           0},
                      Case{
                          "truncatedRequestDroppedAtSilence",
                          {bytes(Bytes(readA.begin(), readA.begin() + 5)), silence(), bytes(readB)},
                          {readB},
                          5,
                          0},
                      Case{"floodOfGarbage",
                           {bytes(Bytes(1000, 0x11)), silence(), bytes(readA)},
                           {readA},
                           1000,
                           0}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace

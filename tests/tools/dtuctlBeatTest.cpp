// watch's beat: each refresh starts one interval after the previous one's
// start, however long the refresh takes, judged on a DTU whose line is paced.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"
#include "toolPaths.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DtuctlBeatTest, WatchSchedulesEachRefreshFromThePreviousOnesStart) {
  sim::LinePacing pacing;
  pacing.turnaround = 250ms;
  sim::DtuOptions options;
  options.pacing = pacing;
  sim::SimulatedDtu dtu(options);
  dtu.addMicroinverter(
      sim::DataBlock().serial("116100000011").pvVoltage(30.0).currentRegister(150).pvPower(45.0),
      3);

  // The least a refresh of data and status can take on this line: each
  // request, the turnaround and each reply, byte by byte.
  const auto dataReply = 5 + 2 * 3 * 25;
  const auto statusReply = 5 + 2 * 3 * 6;
  const auto shortestRefresh = pacing.transmitTime(8) * 2 + 2 * pacing.turnaround +
                               pacing.transmitTime(dataReply) + pacing.transmitTime(statusReply);
  const auto interval = 1s;
  ASSERT_LT(shortestRefresh, interval);

  // When each refresh's first request (its data read) reached the DTU.
  std::vector<Clock::time_point> starts;
  std::atomic<bool> done{false};
  std::thread observer([&] {
    std::size_t seen = 0;
    const auto deadline = Clock::now() + 60s;
    while (!done && Clock::now() < deadline) {
      if (!dtu.waitForRequests(seen + 1, 20ms)) {
        continue;
      }
      const auto now = Clock::now();
      const auto requests = dtu.requests();
      for (; seen < requests.size(); ++seen) {
        // A refresh reads the three data blocks; the first, the discovery,
        // starts with a run of five.
        if (requests[seen].function == sim::functionCode::readInputRegisters &&
            requests[seen].address == 0x4000 &&
            (requests[seen].value == 3 * 25 || requests[seen].value == 5 * 25)) {
          starts.push_back(now);
        }
      }
    }
  });
  const auto result =
      child::run(toolPath::dtuctl,
                 {"--device", dtu.devicePath(), "--timeout", "2", "watch", "--interval", "1",
                  "--count", "6", "--status-every", "1", "--json"},
                 {40000ms, {}});
  done = true;
  observer.join();
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(starts.size(), 6u);

  // Waiting a whole interval after each refresh would put every start at
  // least an interval and a refresh after the one before; from start to
  // start they are an interval apart, later only when the machine is slow.
  // A start closer than that, once in five, tells the schedule.
  using Ms = std::chrono::milliseconds;
  std::vector<long long> apart;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    apart.push_back(std::chrono::duration_cast<Ms>(starts[i] - starts[i - 1]).count());
  }
  const long long closest = *std::min_element(apart.begin(), apart.end());
  EXPECT_LT(closest, std::chrono::duration_cast<Ms>(interval + shortestRefresh).count())
      << testing::PrintToString(apart);
  // Never crowded: the observer may be late by a moment, not by half an interval.
  EXPECT_GT(closest, std::chrono::duration_cast<Ms>(interval / 2).count())
      << testing::PrintToString(apart);
}

}  // namespace

// Creating and destroying the simulated DTU: nothing left behind, nothing hangs.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "modbusClient.h"
#include "plant.h"
#include "simulator/simulatedDtu.h"

namespace {

using namespace std::chrono_literals;
using simtest::ModbusClient;

std::size_t entriesIn(const std::string& dir) {
  std::size_t count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') {
        ++count;
      }
    }
    closedir(d);
  }
  return count;
}

std::size_t openDescriptors() { return entriesIn("/proc/self/fd"); }
std::size_t threads() { return entriesIn("/proc/self/task"); }

TEST(Lifecycle, NoThreadOrDescriptorOutlivesTheSimulator) {
  // Sanitizer runtimes start a helper thread with the first thread of the
  // process; have it running before the baseline is taken.
  std::thread([] {}).join();
  const std::size_t fds = openDescriptors();
  const std::size_t tasks = threads();
  for (const bool closeLine : {false, true}) {
    {
      sim::SimulatedDtu dtu;
      dtu.addPort(simtest::portBlock(0));
      ModbusClient client(dtu.devicePath(), 101);
      if (closeLine) {
        dtu.addFault(sim::FaultMatch::anyRequest(), sim::Fault::closeLine());
      }
      client.readInput(0x4000, 25);
      EXPECT_EQ(threads(), tasks + 1) << "one responder thread";
    }
    EXPECT_EQ(openDescriptors(), fds) << "closeLine " << closeLine;
    EXPECT_EQ(threads(), tasks) << "closeLine " << closeLine;
  }
}

TEST(Lifecycle, DestructorReturnsWhileAClientWaitsForADelayedReply) {
  auto dtu = std::make_unique<sim::SimulatedDtu>();
  dtu->addPort(simtest::portBlock(0));
  dtu->addFault(sim::FaultMatch::anyRequest(), sim::Fault::delay(30s));
  ModbusClient client(dtu->devicePath(), 101, 10s);
  simtest::ModbusResult result;
  std::thread waiting([&] { result = client.readInput(0x4000, 25); });
  ASSERT_TRUE(dtu->waitForRequests(1, 5s));

  const auto start = std::chrono::steady_clock::now();
  dtu.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  waiting.join();
  // The 30 s delay was cut short, not waited out.
  EXPECT_LT(took, 5s);
  // The client learns at once that the line went away.
  EXPECT_EQ(result.error, ECONNRESET) << result;
}

TEST(Lifecycle, EachSimulatorHasALineOfItsOwn) {
  sim::SimulatedDtu first;
  sim::SimulatedDtu second;
  first.addPort(simtest::portBlock(0));
  second.addPort(simtest::portBlock(1));
  EXPECT_NE(first.devicePath(), second.devicePath());
  ModbusClient a(first.devicePath(), 101);
  ModbusClient b(second.devicePath(), 101);
  EXPECT_EQ(a.readInput(0x4000, 25).words, simtest::dataWords(0));
  EXPECT_EQ(b.readInput(0x4000, 25).words, simtest::dataWords(1));
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 1u);
}

}  // namespace

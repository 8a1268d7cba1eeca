// The line lock: programs sharing a serial line take turns on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hoymiles/dtu.h"
#include "hoymiles/lineLock.h"
#include "plantFixture.h"
#include "simulator/simulatedDtu.h"

using namespace std::chrono_literals;

namespace {

// Builds the text that holder() should give for this process, such as "pid 4711 (lineLockTest)".
// The name comes from the kernel, which cuts it to 15 characters, so it can differ from the
// program's file name.
std::string thisProgram() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return "pid " + std::to_string(getpid()) + " (" + name + ")";
}

class LockFile : public ::testing::Test {
 protected:
  // The process id in the name keeps test runs side by side off each other's lock. An unset or
  // empty TMPDIR falls back to /tmp.
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lineLockTest." +
           std::to_string(getpid());
  }
  void TearDown() override { unlink(path.c_str()); }
  std::string path;
};

}  // namespace

TEST_F(LockFile, ASecondLockWaitsOutItsBoundAndNamesTheHolder) {
  // SetUp makes a path but no file, so the first lock on it passes true; later ones find the file
  // there.
  LineLock first = LineLock::onPath(path, 0ms, true);
  ASSERT_TRUE(first.held()) << first.error();
  EXPECT_EQ(first.error(), 0);

  // Both locks belong to one process and still exclude each other, which ordinary fcntl record
  // locks would not do.
  LineLock second = LineLock::onPath(path, 30ms);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.error(), ETIMEDOUT);
  EXPECT_EQ(second.holder(), thisProgram());

  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(LineLock::onPath(path, 0ms).held());
}

TEST_F(LockFile, TheHolderIsNamedOnceWhileOtherProgramsTakeAndFreeTheirLocks) {
  LineLock first = LineLock::onPath(path, 0ms, true);
  ASSERT_TRUE(first.held()) << first.error();

  // Enough locks of others that the system's table of locks is read in
  // several pieces, and they come and go while it is read.
  std::vector<LineLock> others;
  for (int file = 0; file < 300; ++file) {
    const std::string other = path + ".other" + std::to_string(file);
    others.push_back(LineLock::onPath(other, 0ms, true));
    unlink(other.c_str());
  }
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int round = 0; !done; ++round) {
      const std::string other = path + ".churn" + std::to_string(round % 50);
      LineLock taken = LineLock::onPath(other, 0ms, true);
      unlink(other.c_str());
    }
  });
  std::set<std::string> holders;
  for (int ask = 0; ask < 300; ++ask) {
    holders.insert(LineLock::onPath(path, 0ms).holder());
  }
  done = true;
  churn.join();
  // A holder the table's moving hid on every reading leaves the answer
  // without a name, which is rare but no fault; a name given twice or
  // another's name would be.
  holders.erase("");
  EXPECT_EQ(holders, std::set<std::string>{thisProgram()});
}

TEST_F(LockFile, AWaiterGetsTheLineOnceTheHolderFreesIt) {
  LineLock holder = LineLock::onPath(path, 0ms, true);
  ASSERT_TRUE(holder.held());
  std::thread freer([&holder] {
    std::this_thread::sleep_for(50ms);
    holder.release();
  });
  // However slow the machine, the holder frees the line long before this.
  LineLock waiter = LineLock::onPath(path, 60s);
  // Joined before the check, so the thread is done with holder, which it uses by reference, before
  // the test ends.
  freer.join();
  EXPECT_TRUE(waiter.held()) << waiter.error();
}

TEST_F(LockFile, AMovedLockIsReleasedOnceByItsLastOwner) {
  LineLock moved;
  {
    LineLock taken = LineLock::onPath(path, 0ms, true);
    ASSERT_TRUE(taken.held());
    moved = std::move(taken);
    // The moved-from lock must own nothing, because it is destroyed at the end of this block and
    // would otherwise free the line under moved.
    EXPECT_FALSE(taken.held());
  }
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(LineLock::onPath(path, 0ms).error(), ETIMEDOUT);
  // Assigning an empty lock over a held one frees the line.
  moved = LineLock();
  EXPECT_TRUE(LineLock::onPath(path, 0ms).held());
}

// Waiting cannot cure either failure, so the error names the cause and not the expired bound.
TEST(LineLockFailures, AMissingPathAndAClosedDescriptorAreErrorsNotTimeOuts) {
  const LineLock missing = LineLock::onPath("/nonexistent/dtu", 10ms);
  EXPECT_FALSE(missing.held());
  EXPECT_EQ(missing.error(), ENOENT);
  const LineLock closed = LineLock::onDescriptor(-1, 10ms);
  EXPECT_EQ(closed.error(), EBADF);
}

TEST(DtuLockLine, TheDtuAndAPathLockOnItsDeviceExcludeEachOther) {
  sim::SimulatedDtu simulated;
  simulated.addPort(plant::portOf(0x2345), sim::StatusBlock().onOff(1));
  DtuSettings settings;
  settings.trace = false;
  Dtu dtu(simulated.devicePath().c_str(), settings);
  ASSERT_TRUE(dtu.isConnected());

  {
    // The block limits how long the Dtu holds the line; the lock is given up at its end, so the
    // path lock in the next block can be had without waiting.
    LineLock byDtu = dtu.lockLine(0ms);
    ASSERT_TRUE(byDtu.held()) << byDtu.error();
    const LineLock byPath = LineLock::onPath(simulated.devicePath(), 20ms);
    EXPECT_EQ(byPath.error(), ETIMEDOUT);
    EXPECT_EQ(byPath.holder(), thisProgram());
    // The Dtu still talks while it holds the lock.
    EXPECT_TRUE(dtu.updatePlant().allFresh());
  }
  {
    const LineLock byPath = LineLock::onPath(simulated.devicePath(), 0ms);
    ASSERT_TRUE(byPath.held());
    // The other direction: a lock taken through the path also keeps out the Dtu.
    EXPECT_EQ(dtu.lockLine(20ms).error(), ETIMEDOUT);
  }
  EXPECT_TRUE(dtu.lockLine(0ms).held());

  dtu.closeLine();
  // With the line closed there is no descriptor left to lock, so this is EBADF and not a time-out.
  EXPECT_EQ(dtu.lockLine(0ms).error(), EBADF);
}

// The advisory lock that programs sharing a DTU take turns with.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "addressLock/addressLock.h"

namespace {

using namespace std::chrono_literals;

// A lock file of its own under TMPDIR, removed when the test is over.
class TestLockFile {
 public:
  // Only the path is made up here, not the file. The process id keeps two runs at the same time
  // apart, and `name` keeps the tests of one run apart. An empty TMPDIR counts as unset, or the
  // path would begin at the root directory.
  explicit TestLockFile(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-" +
           std::to_string(getpid()) + ".lock";
  }
  ~TestLockFile() { unlink(path.c_str()); }
  // A copy would unlink the original's file when it goes.
  TestLockFile(const TestLockFile&) = delete;
  TestLockFile& operator=(const TestLockFile&) = delete;

  std::string path;
};

TEST(AddressLock, TheFileIsNamedAfterTheAddress) {
  const std::string file = AddressLock::lockFileFor("tcp://[fd00::5]:1502");
  // Each colon, slash and bracket becomes one underscore: the four characters of "://[" give four,
  // "::" gives two and "]:" two. Hyphens stay, as the serial path below shows.
  EXPECT_NE(file.find("/hoymiles-tcp____fd00__5__1502.lock"), std::string::npos) << file;
  const std::string serial = AddressLock::lockFileFor("/dev/serial/by-id/usb-FTDI-if00");
  EXPECT_NE(serial.find("/hoymiles-_dev_serial_by-id_usb-FTDI-if00.lock"), std::string::npos)
      << serial;
  EXPECT_NE(AddressLock::lockFileFor("tcp://a:1"), AddressLock::lockFileFor("tcp://a:2"));
}

TEST(AddressLock, ASecondHolderWaitsForTheFirst) {
  const TestLockFile lockFile("address-lock-two");
  const std::string& file = lockFile.path;
  AddressLock first(file);
  AddressLock second(file);
  ASSERT_TRUE(first.acquire(0ms));
  EXPECT_TRUE(first.held());

  // Cleared so that the EWOULDBLOCK below can only come from this attempt.
  errno = 0;
  EXPECT_FALSE(second.acquire(0ms));
  EXPECT_EQ(errno, EWOULDBLOCK);
  // Both locks live in this process, so the holder is the test itself: two objects exclude each
  // other even within one process.
  EXPECT_EQ(second.holder(), getpid());
  EXPECT_FALSE(second.held());

  // Released while the second waits: it gets the lock, however long the
  // release took to come.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    first.release();
  });
  EXPECT_TRUE(second.acquire(30s));
  releaser.join();
  EXPECT_TRUE(second.held());
  EXPECT_FALSE(first.acquire(0ms));
  second.release();
  EXPECT_TRUE(first.acquire(0ms));
}

TEST(AddressLock, AnotherProcessHoldingItKeepsUsOutUntilItEnds) {
  const TestLockFile lockFile("address-lock-process");
  const std::string& file = lockFile.path;
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must drop its own copy of the write end, or its read below would never meet the
    // end of the pipe.
    close(toChild[1]);
    close(fromChild[0]);
    AddressLock lock(file);
    const char held = lock.acquire(0ms) ? 'y' : 'n';
    [[maybe_unused]] ssize_t ignored = write(fromChild[1], &held, 1);
    char go = 0;
    ignored = read(toChild[0], &go, 1);  // holds until told, or the parent dies
    // _exit runs no destructors, so the lock goes with the process and not through AddressLock's
    // own release.
    _exit(0);
  }
  close(toChild[0]);
  close(fromChild[1]);
  char held = 0;
  ASSERT_EQ(read(fromChild[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');

  AddressLock lock(file);
  EXPECT_FALSE(lock.acquire(0ms));
  EXPECT_EQ(lock.holder(), child);

  close(toChild[1]);  // the child ends, and its lock with it
  int status = 0;
  // Reaped before the next attempt, which has no patience and would fail while the child still
  // lived.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(lock.acquire(0ms));
  close(fromChild[0]);
}

TEST(AddressLock, ALockFileThatCannotBeMadeIsReported) {
  AddressLock lock("/nonexistent-folder/hoymiles.lock");
  errno = 0;
  EXPECT_FALSE(lock.acquire(1s));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace

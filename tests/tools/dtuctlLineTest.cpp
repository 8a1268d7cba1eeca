// dtuctl as a child process on a line it shares with other programs, on a
// DTU that is not there yet or whose map cannot be read whole, and with an
// output that cannot be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "hoymiles/lineLock.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"
#include "toolPaths.h"

namespace {

using namespace std::chrono_literals;

// The order is that of the ports, and the tests compare listings with it as a sequence. Each port
// fills one data block of 25 registers from 0x4000 on, so the second serial number sits in the
// block at 0x4000 + 25 = 0x4019, which the discovery tests silence.
const std::vector<std::string> serials = {"116100000011", "116100000022", "106100000033"};

// Long enough for a loaded machine to answer what is meant to be answered.
const std::string timeout = "0.3";

// Every call makes a new DTU with its own device path, request log and faults. The caller has to
// keep the pointer until its child processes are done, because the simulated line goes away with
// the object.
std::unique_ptr<sim::SimulatedDtu> plantOfThree() {
  auto dtu = std::make_unique<sim::SimulatedDtu>();
  for (const auto& serial : serials) {
    dtu->addPort(sim::DataBlock().serial(serial).portNumber(1).pvPower(40.0));
  }
  return dtu;
}

std::vector<std::string> toolErrorLines(const std::string& err) {
  std::vector<std::string> own;
  for (const auto& line : child::lines(err)) {
    // A search backwards from position 0 can match only at position 0, so this tests for a prefix.
    // A line that has the text further along is not counted.
    if (line.rfind("dtuctl: ", 0) == 0) {
      own.push_back(line);
    }
  }
  return own;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// A missing key makes at() throw, so a listing of the wrong shape fails the test instead of
// passing for an empty plant.
std::vector<std::string> serialsOf(const nlohmann::json& document) {
  std::vector<std::string> found;
  for (const auto& microinverter : document.at("microinverters")) {
    found.push_back(microinverter.at("serialNumber"));
  }
  return found;
}

// An age of 0 means the data came with the latest refresh; every refresh that fails makes it
// larger.
std::vector<int> agesOf(const nlohmann::json& document) {
  std::vector<int> ages;
  for (const auto& microinverter : document.at("microinverters")) {
    ages.push_back(microinverter.at("dataAge"));
  }
  return ages;
}

// Discoveries begun: each starts with a run of five data blocks from the
// first one (a refresh of this plant reads its three).
std::size_t discoveriesBegun(const sim::SimulatedDtu& dtu) {
  std::size_t starts = 0;
  for (const auto& request : dtu.requests()) {
    // The length tells a discovery from a refresh: five blocks are 125 registers, while a refresh
    // of three reads 75 from the same address.
    starts += request.function == sim::functionCode::readInputRegisters &&
                      request.address == 0x4000 && request.value == 5 * 25
                  ? 1
                  : 0;
  }
  return starts;
}

// Waits, bounded, until `count` discoveries have begun.
bool awaitDiscoveries(const sim::SimulatedDtu& dtu, std::size_t count) {
  // At most 2000 sleeps of 10 ms, so about 20 s. The count is taken once more after the loop, so a
  // discovery begun during the last sleep still counts.
  for (int i = 0; i < 2000 && discoveriesBegun(dtu) < count; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return discoveriesBegun(dtu) >= count;
}

// Gives the text by which dtuctl should name this process as holder of the line. The name is read
// from the kernel, which cuts it to 15 characters, so it can differ from the file name of the test
// program.
std::string thisProgram() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return "pid " + std::to_string(getpid()) + " (" + name + ")";
}

// A folder of its own under TMPDIR for a device link that is made later.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dtuctl-line-XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so the pattern must be writable, and
    // it holds the real folder name only after success. If this throws, the destructor does not
    // run, and there is no folder to remove.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
  }
  ~ScratchFolder() {
    // The link has to go first, since rmdir removes only an empty folder. This removes the link
    // and not the device it points to; if no link was made, the call fails without consequence.
    std::remove((path + "/ttyUSB0").c_str());
    rmdir(path.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string path;
};

TEST(DtuctlLineLock, ListsStartedTogetherTakeTurnsAndAllSucceed) {
  auto dtu = plantOfThree();
  std::vector<std::unique_ptr<child::Background>> lists;
  // All six are started before the first is waited for, so that they compete for the line.
  // Starting and waiting in one loop would run them one after another and test nothing.
  for (int i = 0; i < 6; ++i) {
    lists.push_back(std::make_unique<child::Background>(
        toolPath::dtuctl, std::vector<std::string>{"--device", dtu->devicePath(), "--timeout",
                                                   timeout, "list", "--json"}));
  }
  for (auto& list : lists) {
    const auto outcome = list->wait(60s);
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const auto document = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(serialsOf(document), serials);
    // Age 0 in all six shows that each list made a complete refresh of its own during its turn.
    EXPECT_EQ(agesOf(document), (std::vector<int>{0, 0, 0}));
  }
}

TEST(DtuctlLineLock, AListBesideAWatchNeverFails) {
  auto dtu = plantOfThree();
  // With only 0.01 s between refreshes the watch wants the line again almost at once, so the lists
  // below have to get their turns in between.
  child::Background watch(toolPath::dtuctl, {"--device", dtu->devicePath(), "--timeout", timeout,
                                             "watch", "--interval", "0.01", "--json"});
  // The first listing proves that the watch is past its discovery, so the lists run beside a
  // working watch and not before it.
  ASSERT_TRUE(watch.readLine(10s).has_value());
  for (int i = 0; i < 15; ++i) {
    const auto list = child::run(toolPath::dtuctl,
                                 {"--device", dtu->devicePath(), "--timeout", timeout, "--json"});
    // This has to stop the test, because parsing the empty output of a failed list would throw and
    // hide the message.
    ASSERT_EQ(list.status, 0) << "list " << i << ": " << list.err;
    EXPECT_EQ(agesOf(nlohmann::json::parse(list.out)), (std::vector<int>{0, 0, 0}));
  }
  watch.signal(SIGTERM);
  const auto outcome = watch.wait(10s);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Every refresh of the watch was answered too.
  EXPECT_EQ(toolErrorLines(outcome.err), std::vector<std::string>{}) << outcome.err;
  for (const auto& line : child::lines(outcome.out)) {
    EXPECT_EQ(agesOf(nlohmann::json::parse(line)), (std::vector<int>{0, 0, 0})) << line;
  }
}

TEST(DtuctlLineLock, AHeldLineIsWaitedForUpToTheBoundAndItsHolderNamed) {
  auto dtu = plantOfThree();
  // Taken by the test process itself, so the holder named in the messages is this program. The
  // lock lasts until the end of the test, which the check for an empty request log relies on.
  const LineLock held = LineLock::onPath(dtu->devicePath(), 0ms);
  ASSERT_TRUE(held.held());

  const auto list =
      child::run(toolPath::dtuctl, {"--device", dtu->devicePath(), "--lock-wait", "0.2", "list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, "");
  const auto errors = toolErrorLines(list.err);
  ASSERT_EQ(errors.size(), 1u) << list.err;
  EXPECT_TRUE(contains(errors[0],
                       "the serial line " + dtu->devicePath() + " is in use by " + thisProgram()))
      << errors[0];
  EXPECT_TRUE(contains(errors[0], "--lock-wait")) << errors[0];

  // watch waits for its turn instead, and says so sparingly.
  const auto watch =
      child::run(toolPath::dtuctl, {"--device", dtu->devicePath(), "--lock-wait", "0.02", "watch",
                                    "--interval", "0.01", "--count", "5"});
  // Each of the five attempts finds the line held, yet they use up --count, and the watch ends
  // with status 0.
  EXPECT_EQ(watch.status, 0) << watch.err;
  const auto watchErrors = toolErrorLines(watch.err);
  // Five failed attempts, but one message: the watch must not repeat itself at each interval.
  ASSERT_EQ(watchErrors.size(), 1u) << watch.err;
  EXPECT_TRUE(contains(watchErrors[0], "in use by " + thisProgram())) << watchErrors[0];
  // Nothing reached the DTU while the line was held.
  EXPECT_TRUE(dtu->requests().empty());
}

TEST(DtuctlLineLock, WhileAnotherHoldsTheLineWatchListsThePlantAgeing) {
  auto dtu = plantOfThree();
  child::Background watch(
      toolPath::dtuctl, {"--device", dtu->devicePath(), "--timeout", timeout, "--lock-wait", "0.01",
                         "watch", "--interval", "0.02", "--json"});
  // The watch needs a discovered plant before the line is taken; without one it would have nothing
  // to list while it waits.
  ASSERT_TRUE(watch.readLine(10s).has_value());
  // Taken between two of the watch's refreshes.
  LineLock held = LineLock::onPath(dtu->devicePath(), 10s);
  ASSERT_TRUE(held.held());
  // A refresh may have been under way when the lock was taken.
  std::vector<int> ages;
  // Listings of age 0 are skipped, and the bound of 50 ends the loop if the ages never rise.
  for (int i = 0; i < 50 && ages.size() < 2; ++i) {
    const auto line = watch.readLine(10s);
    ASSERT_TRUE(line.has_value());
    const int age = agesOf(nlohmann::json::parse(*line))[0];
    if (age > 0) {
      ages.push_back(age);
    }
  }
  // Each refresh that misses its turn adds two to the age, so the first two aged listings show 2
  // and then 4.
  EXPECT_EQ(ages, (std::vector<int>{2, 4}));
  // Released by hand, because the object lives to the end of the test and the watch could not
  // become fresh before that.
  held.release();
  bool freshAgain = false;
  // Aged listings written before the release may still be waiting to be read, so the first line
  // need not be fresh.
  for (int i = 0; i < 50 && !freshAgain; ++i) {
    const auto line = watch.readLine(10s);
    ASSERT_TRUE(line.has_value());
    freshAgain = agesOf(nlohmann::json::parse(*line)) == std::vector<int>{0, 0, 0};
  }
  EXPECT_TRUE(freshAgain);
  watch.signal(SIGTERM);
  const auto outcome = watch.wait(10s);
  EXPECT_EQ(outcome.status, 0);
  const auto errors = toolErrorLines(outcome.err);
  ASSERT_EQ(errors.size(), 2u) << outcome.err;
  EXPECT_TRUE(contains(errors[0], "is in use by " + thisProgram())) << errors[0];
  EXPECT_TRUE(contains(errors[1], "is answering again")) << errors[1];
}

TEST(DtuctlWatchStart, WaitsForADeviceThatIsNotThereYet) {
  // Declared before the watch and so destroyed after it: the link is not removed while the watch
  // may still use it.
  ScratchFolder folder;
  const std::string device = folder.path + "/ttyUSB0";
  const auto early = child::run(
      toolPath::dtuctl, {"--device", device, "watch", "--interval", "0.01", "--count", "3"});
  EXPECT_EQ(early.status, 0) << early.err;
  EXPECT_EQ(early.out, "");
  // Comparing the whole list also checks that three attempts give one message and not three.
  EXPECT_EQ(toolErrorLines(early.err),
            std::vector<std::string>{"dtuctl: the DTU on " + device +
                                     " is not answering yet: there is no such device yet (check "
                                     "that the adapter is plugged in and the --device path); "
                                     "retrying every 0.01 s (check the adapter, the RS-485 wiring "
                                     "and the DTU's power)"});

  auto dtu = plantOfThree();
  child::Background watch(toolPath::dtuctl, {"--device", device, "--timeout", timeout, "watch",
                                             "--interval", "0.02", "--json"});
  // Plugged in at any moment: the watch is waiting or about to.
  ASSERT_EQ(symlink(dtu->devicePath().c_str(), device.c_str()), 0);
  const auto line = watch.readLine(20s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(serialsOf(nlohmann::json::parse(*line)), serials);
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.wait(10s).status, 0);
}

TEST(DtuctlWatchStart, WaitsForASilentDtuAndListsItOnceItAnswers) {
  auto dtu = plantOfThree();
  // The 0 sets no limit on the number of silenced requests, so the fault lasts until clearFaults.
  // It is in place before the watch starts, so the first discovery is bound to fail.
  dtu->addFault(sim::FaultMatch::anyRequest(), sim::Fault::silence(), 0);
  child::Background watch(toolPath::dtuctl, {"--device", dtu->devicePath(), "--timeout", "0.05",
                                             "watch", "--interval", "0.01", "--json"});
  // A second discovery, after the first one failed.
  ASSERT_TRUE(awaitDiscoveries(*dtu, 2));
  dtu->clearFaults();
  const auto line = watch.readLine(20s);
  ASSERT_TRUE(line.has_value());
  const auto document = nlohmann::json::parse(*line);
  EXPECT_EQ(serialsOf(document), serials);
  EXPECT_EQ(agesOf(document), (std::vector<int>{0, 0, 0}));
  watch.signal(SIGTERM);
  const auto outcome = watch.wait(10s);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto errors = toolErrorLines(outcome.err);
  // How many discoveries fail before the fault is lifted depends on timing, so only the first and
  // the last message are fixed.
  ASSERT_GE(errors.size(), 2u) << outcome.err;
  EXPECT_TRUE(contains(errors.front(), "is not answering yet: no reply within the time-out"))
      << errors.front();
  EXPECT_TRUE(contains(errors.back(), "is answering after")) << errors.back();
  EXPECT_TRUE(contains(errors.back(), "found 3 microinverters")) << errors.back();
}

TEST(DtuctlDiscovery, AnIncompletePlantIsRefusedUnlessAllowedAndNamesWhereItStopped) {
  auto dtu = plantOfThree();
  // The second block never answers, however often and in whatever read it is asked.
  dtu->addFault(sim::FaultMatch::anyRequest().covering(0x4019), sim::Fault::silence(), 0);
  // One command that reads and one that writes: both must refuse, and the fault stays in place for
  // both and for the accepted run below.
  for (const auto& command : std::vector<std::string>{"list", "off"}) {
    const auto refused =
        child::run(toolPath::dtuctl, {"--device", dtu->devicePath(), "--timeout", "0.1", command});
    EXPECT_EQ(refused.status, 1) << command;
    EXPECT_EQ(refused.out, "");
    const auto errors = toolErrorLines(refused.err);
    ASSERT_EQ(errors.size(), 1u) << refused.err;
    for (const auto* piece :
         {"discovery of the plant on", "0x4019", "after 1 microinverter", "--allow-partial"}) {
      EXPECT_TRUE(contains(errors[0], piece)) << piece << "\n" << errors[0];
    }
  }
  // Nothing was switched off on a plant known only in part.
  for (const auto& request : dtu->requests()) {
    // The log covers both runs, so a single write by the refused "off" would show here.
    EXPECT_NE(request.function, sim::functionCode::writeSingleRegister);
  }

  // The same fault still applies, so only the block at 0x4000 can be read and the listing holds
  // the first serial number alone.
  const auto accepted = child::run(toolPath::dtuctl, {"--device", dtu->devicePath(), "--timeout",
                                                      "0.1", "--allow-partial", "--json"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(serialsOf(nlohmann::json::parse(accepted.out)), std::vector<std::string>{serials[0]});
}

TEST(DtuctlDiscovery, WatchDiscoversAgainInsteadOfKeepingAPartialPlant) {
  auto dtu = plantOfThree();
  dtu->addFault(sim::FaultMatch::anyRequest().covering(0x4019), sim::Fault::silence(), 0);
  child::Background watch(toolPath::dtuctl, {"--device", dtu->devicePath(), "--timeout", "0.05",
                                             "watch", "--interval", "0.01", "--json"});
  // A second discovery means that the watch did not settle for the one microinverter the first
  // could read.
  ASSERT_TRUE(awaitDiscoveries(*dtu, 2));
  dtu->clearFaults();
  const auto line = watch.readLine(20s);
  ASSERT_TRUE(line.has_value());
  // The first listing is of the whole plant.
  EXPECT_EQ(serialsOf(nlohmann::json::parse(*line)), serials);
  watch.signal(SIGTERM);
  const auto outcome = watch.wait(10s);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto errors = toolErrorLines(outcome.err);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(contains(errors.front(), "discovery stopped")) << errors.front();
  EXPECT_TRUE(contains(errors.front(), "0x4019")) << errors.front();
}

TEST(DtuctlDiscovery, AFirstBlockWithAnUndecodableSerialIsSaidSo) {
  sim::SimulatedDtu dtu;
  // The first register, 0x11AB, has the digits A and B, while the serial numbers used elsewhere
  // are decimal throughout.
  dtu.addPort(sim::DataBlock().serial(0x11AB, 0x2345, 0x6789).portNumber(1));
  const auto result = child::run(toolPath::dtuctl, {"--device", dtu.devicePath(), "list"});
  EXPECT_EQ(result.status, 1);
  const auto errors = toolErrorLines(result.err);
  ASSERT_EQ(errors.size(), 1u) << result.err;
  EXPECT_TRUE(contains(errors[0], "a first data block that cannot be decoded")) << errors[0];
  EXPECT_TRUE(contains(errors[0], "0x4000")) << errors[0];
  // The DTU did answer, so the message must not point to --unit as a remedy.
  EXPECT_FALSE(contains(errors[0], "--unit")) << errors[0];
}

TEST(DtuctlOutput, AListingThatCannotBeWrittenEndsWithStatusOne) {
  auto dtu = plantOfThree();
  // The watch has no --count, so it ends only if the failed write itself stops it.
  for (const auto& listing : std::vector<std::vector<std::string>>{
           {"list"}, {"list", "--json"}, {"watch", "--interval", "0.01", "--json"}}) {
    // Through a shell only to point standard output at /dev/full.
    std::vector<std::string> arguments = {"-c", "exec \"$0\" \"$@\" > /dev/full", toolPath::dtuctl,
                                          "--device", dtu->devicePath()};
    arguments.insert(arguments.end(), listing.begin(), listing.end());
    const auto result = child::run("/bin/sh", arguments);
    const std::string context = testing::PrintToString(listing) + "\n" + result.err;
    EXPECT_EQ(result.status, 1) << context;
    const auto errors = toolErrorLines(result.err);
    ASSERT_EQ(errors.size(), 1u) << context;
    EXPECT_TRUE(contains(errors[0],
                         "cannot write the listing to standard output: No space left "
                         "on device"))
        << errors[0];
  }
}

TEST(DtuctlOutput, AListingWhoseReaderHasGoneEndsWithStatusOneAndSaysSo) {
  auto dtu = plantOfThree();
  // Standard output a pipe whose reading end is closed before dtuctl
  // starts, as `dtuctl list | head -c 10` leaves it once head is done.
  const std::string closedPipe =
      "import os, subprocess, sys\n"
      "read, write = os.pipe()\n"
      "os.close(read)\n"
      "sys.exit(subprocess.call(sys.argv[1:], stdout=write))\n";
  for (const auto& listing : std::vector<std::vector<std::string>>{
           {"list"}, {"list", "--json"}, {"watch", "--interval", "0.01"}}) {
    // Python leaves "-c" in sys.argv[0], so the command that the script starts from sys.argv[1:]
    // begins with dtuctl.
    std::vector<std::string> arguments = {"-c", closedPipe, toolPath::dtuctl, "--device",
                                          dtu->devicePath()};
    arguments.insert(arguments.end(), listing.begin(), listing.end());
    const auto result = child::run("/usr/bin/python3", arguments);
    const std::string context = testing::PrintToString(listing) + "\n" + result.err;
    // Python's subprocess restores the default action of SIGPIPE in the child, which would kill it
    // at the first write. The script would then exit with -13, seen as 243, so status 1 shows that
    // dtuctl outlived the signal and reported the error itself.
    EXPECT_EQ(result.status, 1) << context;
    const auto errors = toolErrorLines(result.err);
    ASSERT_EQ(errors.size(), 1u) << context;
    EXPECT_TRUE(contains(errors[0], "cannot write the listing to standard output: Broken pipe"))
        << errors[0];
  }
}

}  // namespace

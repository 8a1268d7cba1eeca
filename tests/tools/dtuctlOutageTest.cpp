// dtuctl as a child process when the line fails: a simulated DTU in this
// process that falls silent or goes away, like an unplugged adapter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "childProcess.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"
#include "toolPaths.h"

namespace {

using namespace std::chrono_literals;

const std::string firstSerial = "116100000011";
const std::string secondSerial = "106100000022";
const std::string replacementSerial = "116100000099";

// Long enough for a loaded test machine to answer every request that is
// meant to be answered, short enough that a silent one costs little.
const std::string timeout = "0.2";

std::unique_ptr<sim::SimulatedDtu> simulatorWith(const std::vector<std::string>& serials) {
  auto dtu = std::make_unique<sim::SimulatedDtu>();
  for (const auto& serial : serials) {
    dtu->addPort(sim::DataBlock().serial(serial).portNumber(1).pvPower(40.0));
  }
  return dtu;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& piece) {
  std::vector<std::string> found;
  for (const auto& line : child::lines(text)) {
    if (line.find(piece) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

std::vector<std::string> toolErrorLines(const std::string& err) {
  return linesWith(err, "dtuctl: ");
}

// How many reminders an outage of `failures` refreshes earns: one at each
// power of ten from 10 on.
std::size_t remindersFor(std::size_t failures) {
  std::size_t reminders = 0;
  for (std::size_t at = 10; at <= failures; at *= 10) {
    ++reminders;
  }
  return reminders;
}

// One line of watch --json: the serial number and data age of each
// microinverter.
struct Listing {
  std::vector<std::string> serials;
  std::vector<int> ages;
};

Listing listingOf(const std::string& line) {
  const auto document = nlohmann::json::parse(line);
  Listing listing;
  for (const auto& microinverter : document.at("microinverters")) {
    listing.serials.push_back(microinverter.at("serialNumber"));
    listing.ages.push_back(microinverter.at("dataAge"));
  }
  return listing;
}

// A symbolic link that stands for the adapter's device name: removed, it is
// the adapter pulled out; pointed at another simulator, it is plugged in again.
class DeviceLink {
 public:
  DeviceLink() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dtuctl-outage-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    folder = pattern;
    path = folder + "/ttyUSB0";
  }
  ~DeviceLink() {
    unplug();
    rmdir(folder.c_str());
  }
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  // Made under another name and renamed, so dtuctl never sees half a link.
  void plugIn(const std::string& device) {
    const std::string fresh = folder + "/new";
    if (symlink(device.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
      throw std::runtime_error("cannot link " + path + " to " + device);
    }
  }
  void unplug() { std::remove(path.c_str()); }

  std::string folder;
  std::string path;
};

TEST(DtuctlOutageTest, ListAndWritesEndWithStatusOneWhenTheDtuFallsSilentAfterDiscovery) {
  // Discovery reads with function 0x03, so it succeeds; only what follows fails.
  struct Case {
    std::uint8_t silencedFunction;
    std::vector<std::string> arguments;
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {sim::functionCode::readInputRegisters,
       {"list"},
       {"did not answer the data and status reads of the refresh: no reply within the time-out",
        "--timeout", "try again"}},
      {sim::functionCode::readInputRegisters,
       {"list", "--json", "--serial", secondSerial},
       {"did not answer the data and status reads of the refresh"}},
      // The first write gets no answer; the second is not tried.
      {sim::functionCode::writeSingleRegister,
       {"off"},
       {"did not answer the write of onOff = 0 to microinverter " + firstSerial,
        "no reply within the time-out", "1 more not tried", "try again"}},
  };
  for (const auto& testCase : cases) {
    const std::string context = testing::PrintToString(testCase.arguments);
    auto dtu = simulatorWith({firstSerial, secondSerial});
    dtu->addFault(sim::FaultMatch::anyRequest().function(testCase.silencedFunction),
                  sim::Fault::silence(), 0);
    std::vector<std::string> arguments = {"--device", dtu->devicePath(), "--timeout", timeout};
    arguments.insert(arguments.end(), testCase.arguments.begin(), testCase.arguments.end());
    const auto result = child::run(toolPath::dtuctl, arguments);

    EXPECT_EQ(result.status, 1) << context << result.err;
    EXPECT_EQ(result.out, "") << context;
    const auto errors = toolErrorLines(result.err);
    ASSERT_EQ(errors.size(), 1u) << context << result.err;
    EXPECT_NE(errors[0].find(dtu->devicePath()), std::string::npos) << errors[0];
    for (const auto& piece : testCase.message) {
      EXPECT_NE(errors[0].find(piece), std::string::npos) << piece << "\n" << errors[0];
    }
    std::size_t writes = 0;
    for (const auto& request : dtu->requests()) {
      writes += request.function == sim::functionCode::writeSingleRegister ? 1 : 0;
    }
    EXPECT_EQ(writes, testCase.silencedFunction == sim::functionCode::writeSingleRegister ? 1u : 0u)
        << context;
  }
}

TEST(DtuctlOutageTest, WatchShowsTheRisingAgeAndSaysOnceWhenTheDtuStopsAndWhenItAnswersAgain) {
  auto dtu = simulatorWith({firstSerial, secondSerial});
  // Status at every refresh, so each failed one ages by two.
  child::Background watch(
      toolPath::dtuctl, {"--device", dtu->devicePath(), "--timeout", timeout, "watch", "--interval",
                         "0.05", "--count", "20", "--json", "--status-every", "1"});
  std::vector<Listing> listings;
  auto readListing = [&]() {
    const auto line = watch.readLine(10s);
    if (line) {
      listings.push_back(listingOf(*line));
    }
    return line.has_value();
  };
  ASSERT_TRUE(readListing());
  ASSERT_EQ(listings[0].ages, (std::vector<int>{0, 0}));

  dtu->addFault(sim::FaultMatch::anyRequest().function(sim::functionCode::readInputRegisters),
                sim::Fault::silence(), 0);
  std::size_t silentListings = 0;
  while (silentListings < 3 && readListing()) {
    silentListings += listings.back().ages[0] > 0 ? 1 : 0;
  }
  ASSERT_EQ(silentListings, 3u);
  dtu->clearFaults();
  while (readListing()) {
  }
  const auto outcome = watch.wait(10s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_EQ(listings.size(), 20u) << outcome.err;

  // Fresh, then older by a failed data read and a failed status read per
  // refresh, then fresh again until the end; both microinverters alike. The
  // refresh during which the DTU answers again may fail its data read only.
  std::size_t i = 0;
  while (i < listings.size() && listings[i].ages[0] == 0) {
    ++i;
  }
  std::size_t failures = 0;
  int previous = 0;
  for (; i < listings.size() && listings[i].ages[0] != 0; ++i) {
    ++failures;
    const int rise = listings[i].ages[0] - previous;
    const bool lastFailed = i + 1 == listings.size() || listings[i + 1].ages[0] == 0;
    EXPECT_TRUE(rise == 2 || (lastFailed && rise == 1))
        << "listing " << i << " rose by " << rise << " to " << listings[i].ages[0];
    previous = listings[i].ages[0];
  }
  EXPECT_GE(failures, 3u);
  ASSERT_LT(i, listings.size()) << "the DTU never answered again";
  for (; i < listings.size(); ++i) {
    EXPECT_EQ(listings[i].ages[0], 0) << "listing " << i;
  }
  for (const auto& listing : listings) {
    EXPECT_EQ(listing.ages[0], listing.ages[1]);
    EXPECT_EQ(listing.serials, (std::vector<std::string>{firstSerial, secondSerial}));
  }

  const auto stopped = linesWith(outcome.err, "stopped answering");
  ASSERT_EQ(stopped.size(), 1u) << outcome.err;
  EXPECT_EQ(stopped[0], "dtuctl: the DTU stopped answering on " + dtu->devicePath() +
                            ": no reply within the time-out; retrying every 0.05 s (check the "
                            "adapter, the RS-485 wiring and the DTU's power)");
  EXPECT_EQ(linesWith(outcome.err, "has still not answered").size(), remindersFor(failures))
      << outcome.err;
  EXPECT_EQ(linesWith(outcome.err, "answering again"),
            std::vector<std::string>{"dtuctl: the DTU on " + dtu->devicePath() +
                                     " is answering again after " + std::to_string(failures) +
                                     " failed refreshes"});
  EXPECT_EQ(toolErrorLines(outcome.err).size(), 2 + remindersFor(failures)) << outcome.err;
}

TEST(DtuctlOutageTest, WatchReopensTheDeviceWhenItComesBackAndListsTheNewPlant) {
  DeviceLink device;
  auto dtu = simulatorWith({firstSerial, secondSerial});
  device.plugIn(dtu->devicePath());
  child::Background watch(toolPath::dtuctl, {"--device", device.path, "--timeout", timeout, "watch",
                                             "--interval", "0.05", "--json"});
  auto line = watch.readLine(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(listingOf(*line).ages, (std::vector<int>{0, 0}));

  // Each wait is bounded: a watch that never gets past the outage would
  // list the old plant for ever.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto nextLine = [&]() {
    return std::chrono::steady_clock::now() < deadline ? watch.readLine(10s) : std::nullopt;
  };

  // Pulled out: the device name goes and the line fails.
  device.unplug();
  dtu.reset();
  std::size_t failures = 0;
  while (failures < 3 && (line = nextLine())) {
    const Listing listing = listingOf(*line);
    // Meanwhile the old plant is listed, ageing.
    EXPECT_EQ(listing.serials, (std::vector<std::string>{firstSerial, secondSerial}));
    failures += listing.ages[0] > 0 ? 1 : 0;
  }
  ASSERT_EQ(failures, 3u);

  // Plugged in again, with another plant behind it.
  auto replacement = simulatorWith({replacementSerial});
  device.plugIn(replacement->devicePath());
  Listing listing;
  while ((line = nextLine())) {
    listing = listingOf(*line);
    if (listing.serials.front() == replacementSerial) {
      break;
    }
    EXPECT_GT(listing.ages[0], 0);
    ++failures;
  }
  ASSERT_TRUE(line.has_value()) << "the new plant was never listed";
  EXPECT_EQ(listing.serials, std::vector<std::string>{replacementSerial});
  EXPECT_EQ(listing.ages, std::vector<int>{0});
  // The discovery was that listing's refresh; the next one is made by a plan
  // for the new plant: one port, where the old had two.
  ASSERT_TRUE(nextLine().has_value());
  const auto log = replacement->requests();
  const auto discovered = std::find_if(
      log.rbegin(), log.rend(), [](const sim::Request& request) { return request.unit == 102; });
  ASSERT_NE(discovered, log.rend());
  // The discovery's last status run, just before the SunSpec block, is of
  // the one port.
  ASSERT_NE(std::next(discovered), log.rend());
  EXPECT_EQ(*std::next(discovered),
            (sim::Request{101, sim::functionCode::readInputRegisters, 0xD006, 6}));
  const std::vector<sim::Request> requests(discovered.base(), log.end());
  auto received = [&requests](const sim::Request& wanted) {
    return std::find(requests.begin(), requests.end(), wanted) != requests.end();
  };
  EXPECT_TRUE(received({101, sim::functionCode::readInputRegisters, 0x4000, 25}));
  EXPECT_FALSE(received({101, sim::functionCode::readInputRegisters, 0x4000, 50}));

  watch.signal(SIGTERM);
  const auto outcome = watch.wait(10s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto errors = toolErrorLines(outcome.err);
  ASSERT_EQ(errors.size(), 2u + remindersFor(failures)) << outcome.err;
  EXPECT_NE(errors.front().find("the DTU stopped answering on " + device.path), std::string::npos)
      << errors.front();
  EXPECT_EQ(errors.back(), "dtuctl: the DTU on " + device.path + " is answering again after " +
                               std::to_string(failures) +
                               " failed refreshes; reopened the line and found 1 microinverter");
}

TEST(DtuctlOutageTest, WatchEndsWithStatusThreeWhenTheReopenedPlantLacksTheChosenMicroinverter) {
  DeviceLink device;
  auto dtu = simulatorWith({firstSerial, secondSerial});
  device.plugIn(dtu->devicePath());
  child::Background watch(toolPath::dtuctl,
                          {"--device", device.path, "--timeout", timeout, "watch", "--interval",
                           "0.05", "--count", "400", "--json", "--serial", secondSerial});
  ASSERT_TRUE(watch.readLine(10s).has_value());
  device.unplug();
  dtu.reset();
  auto replacement = simulatorWith({replacementSerial});
  device.plugIn(replacement->devicePath());

  const auto outcome = watch.wait(20s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 3) << outcome.err;
  const auto errors = toolErrorLines(outcome.err);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("microinverter " + secondSerial + " is not behind the DTU on " +
                               device.path),
            std::string::npos)
      << errors.back();
  for (const auto& line : child::lines(outcome.out)) {
    EXPECT_EQ(listingOf(line).serials, std::vector<std::string>{secondSerial});
  }
}

TEST(DtuctlOutageTest, WatchKeepsRemindersRareAndStopsAtCountOrSignalDuringAnOutage) {
  // Each refresh without the device costs only the interval, so a long
  // outage takes a moment: 10 and 100 failed refreshes get a reminder, the
  // others nothing.
  DeviceLink device;
  auto dtu = simulatorWith({firstSerial});
  device.plugIn(dtu->devicePath());
  const std::size_t count = 150;
  child::Background watch(toolPath::dtuctl, {"--device", device.path, "--timeout", timeout, "watch",
                                             "--interval", "0.01", "--count", std::to_string(count),
                                             "--json", "--status-every", "1"});
  ASSERT_TRUE(watch.readLine(10s).has_value());
  device.unplug();
  dtu.reset();
  const auto outcome = watch.wait(30s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto lines = child::lines(outcome.out);
  // The first listing was read above.
  ASSERT_EQ(lines.size(), count - 1) << outcome.err;
  std::size_t failures = 0;
  int lastAge = 0;
  for (const auto& line : lines) {
    const int age = listingOf(line).ages[0];
    if (age != 0 || failures > 0) {
      ++failures;
      EXPECT_EQ(age, lastAge + 2);
    }
    lastAge = age;
  }
  ASSERT_GE(failures, 100u);
  const auto errors = toolErrorLines(outcome.err);
  ASSERT_EQ(errors.size(), 3u) << outcome.err;
  EXPECT_NE(errors[0].find("stopped answering"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], "dtuctl: the DTU on " + device.path +
                           " has still not answered after 10 failed refreshes: the device is "
                           "gone; retrying every 0.01 s");
  EXPECT_NE(errors[2].find("after 100 failed refreshes"), std::string::npos) << errors[2];

  // A stop signal ends an outage too, between refreshes, with status 0.
  dtu = simulatorWith({firstSerial});
  device.plugIn(dtu->devicePath());
  child::Background stopped(toolPath::dtuctl, {"--device", device.path, "--timeout", timeout,
                                               "watch", "--interval", "0.01", "--json"});
  ASSERT_TRUE(stopped.readLine(10s).has_value());
  device.unplug();
  dtu.reset();
  for (int i = 0; i < 100; ++i) {
    const auto line = stopped.readLine(10s);
    if (!line || listingOf(*line).ages[0] > 0) {
      break;
    }
  }
  stopped.signal(SIGTERM);
  const auto end = stopped.wait(10s);
  EXPECT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, 0) << end.err;
  for (const auto& line : child::lines(end.out)) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

}  // namespace

// The DTU's plant changing while dtud runs: a microinverter added, removed
// or moved to other blocks is followed without anything false shown, and a
// discovery that stops early does not take microinverters for gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dtudFixture.h"
#include "simulator/dataBlock.h"
#include "simulator/faults.h"
#include "simulator/statusBlock.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t firstDataBlock = 0x4000;
constexpr std::uint16_t miDataBlock = 0x4000 + 2 * 25;

bool isConfigOf(const Seen& seen, const std::string& serial) {
  return seen.topic.rfind("homeassistant/", 0) == 0 &&
         seen.topic.find(serial) != std::string::npos && seen.topic.size() > 7 &&
         seen.topic.compare(seen.topic.size() - 7, 7, "/config") == 0;
}

// A value topic of one microinverter (anything below it but its availability).
bool isValueOf(const Seen& seen, const std::string& serial) {
  const std::string base = "dtu/test/" + serial + "/";
  return seen.topic.rfind(base, 0) == 0 && seen.topic != base + "available" &&
         seen.topic.find("/cmd/") == std::string::npos;
}

class PlantChangeTest : public DtudTest {
 protected:
  std::string stopDtud() {
    dtud->signal(SIGTERM);
    const std::string log = dtud->wait(30s).err;
    dtud.reset();
    return log;
  }

  std::vector<sim::DataBlock> dataBlocks() const {
    std::vector<sim::DataBlock> blocks;
    for (std::size_t port = 0; port < dtu.portCount(); ++port) {
      blocks.push_back(dtu.dataBlock(port));
    }
    return blocks;
  }
  std::vector<sim::StatusBlock> statusBlocks() const {
    std::vector<sim::StatusBlock> blocks;
    for (std::size_t port = 0; port < dtu.portCount(); ++port) {
      blocks.push_back(dtu.statusBlock(port));
    }
    return blocks;
  }
};

TEST_F(PlantChangeTest, AMicroinverterAddedAfterTheLastBlockIsFoundAndAnnounced) {
  startDtud();
  waitUntilServed();
  dtu.addPort(dtu.dataBlock(2).serial("116300000003").pvPower(99.9));
  EXPECT_TRUE(probe->waitForValue(topic("116300000003/available"), "online"));
  EXPECT_TRUE(probe->waitForValue(topic("116300000003/1/pv_power"), "99.9"));
  EXPECT_TRUE(probe->waitFor([](const std::vector<Seen>& all) {
    for (const auto& seen : all) {
      if (isConfigOf(seen, "116300000003") && !seen.payload.empty()) {
        return true;
      }
    }
    return false;
  }));
  // The plant's totals include it once every microinverter is read.
  EXPECT_TRUE(probe->waitForValue(topic("plant/power"), "773.2"));
  const std::string log = stopDtud();
  EXPECT_NE(log.find("plant changed"), std::string::npos) << log;
}

TEST_F(PlantChangeTest, AMicroinverterRemovedGoesOfflineShowsNothingOldAndLosesItsEntities) {
  startDtud();
  waitUntilServed();
  auto data = dataBlocks();
  auto status = statusBlocks();
  data.pop_back();
  status.pop_back();
  dtu.replacePorts(data, status);
  ASSERT_TRUE(probe->waitFor([](const std::vector<Seen>& all) {
    for (const auto& seen : all) {
      if (isConfigOf(seen, "116200000002") && seen.payload.empty()) {
        return true;
      }
    }
    return false;
  }));
  std::size_t removed = 0;
  for (const auto& seen : probe->all()) {
    if (isConfigOf(seen, "116200000002") && seen.payload.empty()) {
      removed = seen.index;
      break;
    }
  }
  // The one left keeps being served, the plant's totals are its own.
  const std::size_t later = probe->size();
  ASSERT_TRUE(probe->waitForCount(topic("116100000001/available"), 5, later));
  EXPECT_TRUE(probe->waitForValue(topic("plant/power"), "493.3"));
  EXPECT_EQ(probe->last(topic("116200000002/available")), "offline");
  // The plant's lifetime total keeps the energy of the one that left, and
  // rises with the others'.
  EXPECT_EQ(probe->last(topic("plant/total_production")), "193023");
  dtu.setDataBlock(0, dtu.dataBlock(0).totalProductionWords(3, 4600));
  EXPECT_TRUE(probe->waitForValue(topic("plant/total_production"), "193056"));
  for (const auto& seen : probe->all()) {
    if (seen.index > removed) {
      EXPECT_FALSE(isValueOf(seen, "116200000002")) << seen.topic << " " << seen.payload;
      EXPECT_FALSE(isConfigOf(seen, "116200000002") && !seen.payload.empty()) << seen.topic;
    }
  }
  const std::string log = stopDtud();
  EXPECT_NE(log.find("116200000002 is no longer behind the DTU"), std::string::npos) << log;
}

TEST_F(PlantChangeTest, AMicroinverterMovedToOtherBlocksIsFollowedWithNoValueUnderTheWrongOne) {
  startDtud();
  waitUntilServed();
  // The MI now comes first, the HM's two ports after it; the MI's power
  // tells where its block went.
  const auto data = dataBlocks();
  const auto status = statusBlocks();
  const std::size_t moved = probe->size();
  dtu.replacePorts({sim::DataBlock(data[2]).pvPower(181.0), data[0], data[1]},
                   {status[2], status[0], status[1]});
  EXPECT_TRUE(probe->waitForValue(topic("116200000002/1/pv_power"), "181.0"));
  EXPECT_TRUE(probe->waitForValue(topic("plant/power"), "674.3"));
  const std::size_t followed = probe->size();
  ASSERT_TRUE(probe->waitForCount(topic("116100000001/available"), 3, followed));
  EXPECT_EQ(probe->last(topic("116100000001/available")), "online");
  EXPECT_EQ(probe->last(topic("116200000002/limit")), "70");
  EXPECT_EQ(probe->last(topic("116100000001/1/pv_power")), "244.4");
  for (const auto& seen : probe->all()) {
    if (seen.index >= moved && isValueOf(seen, "116100000001")) {
      // Nothing of the MI's block under the HM's name.
      EXPECT_NE(seen.payload, "181.0") << seen.topic;
      EXPECT_NE(seen.payload, "-3.5") << seen.topic;
    }
  }
}

TEST_F(PlantChangeTest, ACommandAfterThePlantChangedIsNotWrittenToAnotherMicroinverter) {
  // Refreshes far apart: the command runs before a refresh could see the change.
  startDtud({"--interval", "60"});
  waitUntilServed();
  const auto data = dataBlocks();
  const auto status = statusBlocks();
  // The MI now sits where the HM's first port was.
  dtu.replacePorts({data[2], data[0], data[1]}, {status[2], status[0], status[1]});
  dtu.clearRequests();
  const std::size_t from = probe->size();
  probe->publish(topic("116100000001/cmd/limit"), "30");
  const std::string resultTopic = topic("116100000001/cmd/limit/result");
  ASSERT_TRUE(probe->waitFor([&](const std::vector<Seen>& all) {
    return std::any_of(all.begin() + static_cast<long>(from), all.end(),
                       [&](const Seen& seen) { return seen.topic == resultTopic; });
  }));
  const auto result =
      nlohmann::json::parse(resultsOn(topic("116100000001/cmd/limit"), from)[0].payload);
  EXPECT_EQ(result["result"], "no_answer") << result;
  for (const auto& request : dtu.requests()) {
    EXPECT_NE(request.function, plant::writeFunction) << request;
  }
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::powerLimit), 70);
  // And the plant is discovered again at once, long before the next
  // refresh was due, with each value under its own microinverter.
  ASSERT_TRUE(probe->waitForCount(topic("116200000002/available"), 1, from));
  EXPECT_EQ(probe->last(topic("116200000002/available")), "online");
  EXPECT_EQ(probe->last(topic("116200000002/1/pv_power")), "180.0");
  EXPECT_EQ(probe->last(topic("116100000001/1/pv_power")), "244.4");
  const std::string log = stopDtud();
  EXPECT_NE(log.find("carry another microinverter"), std::string::npos) << log;
}

TEST_F(PlantChangeTest, ADiscoveryThatStopsEarlyTakesNoMicroinverterForGone) {
  startDtud();
  waitUntilServed();
  // The MI's block stays silent to discovery's reads of it alone, while the
  // refreshes, which read it with the others, get it; another port's block
  // once sets off a discovery.
  dtu.addFault(sim::FaultMatch::anyRequest().address(miDataBlock), sim::Fault::silence(), 0);
  const std::size_t before = probe->size();
  dtu.addFault(sim::FaultMatch::anyRequest().address(firstDataBlock),
               sim::Fault::blockOfSiblingPort());
  ASSERT_TRUE(probe->waitForCount(topic("116200000002/available"), 10, before));
  dtu.clearFaults();
  ASSERT_TRUE(probe->waitForCount(topic("116200000002/available"), 3, probe->size()));
  for (const auto& seen : probe->all()) {
    if (seen.index >= before) {
      EXPECT_FALSE(isConfigOf(seen, "116200000002") && seen.payload.empty()) << seen.topic;
    }
  }
  EXPECT_EQ(probe->last(topic("116200000002/available")), "online");
  const std::string log = stopDtud();
  EXPECT_NE(log.find("discovery stopped early"), std::string::npos) << log;
  EXPECT_NE(log.find("keeping the 2 microinverters known before"), std::string::npos) << log;
  EXPECT_EQ(log.find("no longer behind the DTU"), std::string::npos) << log;
}

TEST_F(PlantChangeTest, AStrayExceptionThatEndsADiscoveryTakesNoMicroinverterForGone) {
  startDtud();
  waitUntilServed();
  // The next discovery's two reads that start at the MI's block (the run
  // of two blocks there after the first run was refused, then the block
  // alone) meet an exception reply, which ends a discovery as the end of
  // the map does; another port's block sets off that discovery.
  dtu.addFault(sim::FaultMatch::anyRequest().address(miDataBlock), sim::Fault::exception(2), 2);
  const std::size_t before = probe->size();
  dtu.addFault(sim::FaultMatch::anyRequest().address(firstDataBlock),
               sim::Fault::blockOfSiblingPort());
  ASSERT_TRUE(probe->waitForCount(topic("116200000002/available"), 10, before));
  EXPECT_EQ(probe->last(topic("116200000002/available")), "online");
  for (const auto& seen : probe->all()) {
    if (seen.index >= before) {
      EXPECT_FALSE(isConfigOf(seen, "116200000002") && seen.payload.empty()) << seen.topic;
    }
  }
  EXPECT_EQ(dtu.faultCounts().of(sim::FaultKind::exception), 2u);
  const std::string log = stopDtud();
  EXPECT_NE(log.find("keeping the 2 microinverters known before"), std::string::npos) << log;
  EXPECT_EQ(log.find("no longer behind the DTU"), std::string::npos) << log;
}

TEST_F(PlantChangeTest, TwoDiscoveriesCutAtTheSameBlockTakeNoPortAway) {
  startDtud();
  waitUntilServed();
  // The next two discoveries meet an exception reply at the second block
  // (the run of the first two blocks, then the second alone; the refresh
  // reads neither), so both find the first microinverter with one port and
  // nothing after: alike, and whole by their look.
  dtu.addFault(sim::FaultMatch::anyRequest().address(firstDataBlock).quantity(2 * 25),
               sim::Fault::exception(2), 2);
  dtu.addFault(sim::FaultMatch::anyRequest().address(firstDataBlock + 25), sim::Fault::exception(2),
               2);
  const std::size_t before = probe->size();
  dtu.addFault(sim::FaultMatch::anyRequest().address(firstDataBlock),
               sim::Fault::blockOfSiblingPort());
  ASSERT_TRUE(probe->waitForCount(topic("116200000002/available"), 15, before));
  EXPECT_EQ(probe->last(topic("116200000002/available")), "online");
  for (const auto& seen : probe->all()) {
    if (seen.index >= before) {
      EXPECT_FALSE(isConfigOf(seen, "116200000002") && seen.payload.empty()) << seen.topic;
    }
  }
  EXPECT_EQ(dtu.faultCounts().of(sim::FaultKind::exception), 4u);
  const std::string log = stopDtud();
  EXPECT_EQ(log.find("no longer behind the DTU"), std::string::npos) << log;
  // Both cut walks were made, and neither was taken for the plant.
  std::size_t cut = 0;
  for (auto at = log.find("discovered 1 microinverters with 1 ports"); at != std::string::npos;
       at = log.find("discovered 1 microinverters with 1 ports", at + 1)) {
    ++cut;
  }
  EXPECT_EQ(cut, 2u) << log;
}

}  // namespace

namespace {

// dtud started again on the plant file the start before wrote, after the
// DTU's plant did (or did not) change in between.
struct RestartCase {
  const char* name;
  std::function<void(sim::SimulatedDtu&, const std::string& file)> between;
  // What the second start says of the plant file.
  const char* logSays;
  // The second start reads the plant's data without a discovery.
  bool fromCache;
  // The microinverter it serves at last that the first did not.
  const char* newSerial;
};

void PrintTo(const RestartCase& restart, std::ostream* out) { *out << restart.name; }

class PlantCacheRestartTest : public PlantChangeTest,
                              public ::testing::WithParamInterface<RestartCase> {};

TEST_P(PlantCacheRestartTest, StartsFromThePlantKeptOnlyWhereItsFirstRefreshHolds) {
  const RestartCase& restart = GetParam();
  char folder[] = "/tmp/dtud-plant-cache-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/plant.json";
  startDtud({"--plant-cache", file});
  waitUntilServed();
  std::string log = stopDtud();
  EXPECT_NE(log.find("discovered 2 microinverters with 3 ports"), std::string::npos) << log;
  ASSERT_TRUE(std::ifstream(file).good()) << log;

  // Everything the first start sent is in once its last word is.
  ASSERT_TRUE(probe->waitForValue(topic("status"), "offline"));
  restart.between(dtu, file);
  dtu.clearRequests();
  const std::size_t from = probe->size();
  startDtud({"--plant-cache", file});
  const std::string serial = restart.newSerial != nullptr ? restart.newSerial : "116200000002";
  ASSERT_TRUE(probe->waitFor([&](const std::vector<Seen>& seen) {
    return std::any_of(seen.begin(), seen.end(), [&](const Seen& message) {
      return message.index >= from && message.topic == topic(serial + "/available") &&
             message.payload == "online";
    });
  }));
  // The whole plant is shown once its first refresh has held.
  ASSERT_TRUE(probe->waitFor([&](const std::vector<Seen>& seen) {
    return std::any_of(seen.begin(), seen.end(), [&](const Seen& message) {
      return message.index >= from && message.topic == topic("plant/discovery") &&
             message.payload == "complete";
    });
  }));
  log = stopDtud();
  EXPECT_NE(log.find(restart.logSays), std::string::npos) << log;
  // A discovery reads the SunSpec block; a start from the plant kept does
  // not, nor the block-by-block walk.
  const auto requests = dtu.requests();
  const bool discovered =
      std::any_of(requests.begin(), requests.end(),
                  [](const sim::Request& request) { return request.unit == 102; });
  EXPECT_EQ(discovered, !restart.fromCache) << log;
  // Never a partial plant shown as the whole: every plant total of the
  // second start is the whole plant's, the one it shows at last (the
  // simulated plant's values hold still).
  const auto total = probe->last(topic("plant/power"));
  ASSERT_TRUE(total.has_value());
  for (const auto& seen : probe->all()) {
    if (seen.index >= from && seen.topic == topic("plant/power")) {
      EXPECT_EQ(seen.payload, *total) << seen.index;
    }
  }
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlantCacheRestartTest,
    ::testing::Values(RestartCase{"unchanged", [](sim::SimulatedDtu&, const std::string&) {},
                                  "microinverters with 3 ports kept in", true, nullptr},
                      RestartCase{"a microinverter added after the last block",
                                  [](sim::SimulatedDtu& dtu, const std::string&) {
                                    dtu.addPort(
                                        dtu.dataBlock(2).serial("116300000003").pvPower(99.9));
                                  },
                                  "the DTU's plant changed", false, "116300000003"},
                      // The check is made again at the next refresh, not taken as held.
                      RestartCase{
                          "a microinverter added, the first end check unanswered",
                          [](sim::SimulatedDtu& dtu, const std::string&) {
                            dtu.addPort(dtu.dataBlock(2).serial("116300000003").pvPower(99.9));
                            dtu.addFault(
                                sim::FaultMatch::anyRequest().unit(101).covering(0x4000 + 3 * 25),
                                sim::Fault::silence(), 1);
                          },
                          "the DTU's plant changed", false, "116300000003"},
                      RestartCase{"the first two blocks of another microinverter",
                                  [](sim::SimulatedDtu& dtu, const std::string&) {
                                    dtu.setDataBlock(0, dtu.dataBlock(0).serial("116400000004"));
                                    dtu.setDataBlock(1, dtu.dataBlock(1).serial("116400000004"));
                                  },
                                  "discover", false, "116400000004"},
                      RestartCase{"a damaged file",
                                  [](sim::SimulatedDtu&, const std::string& file) {
                                    std::ofstream(file, std::ios::trunc) << "{\"format\": ";
                                  },
                                  "discovering the plant instead", false, nullptr}),
    [](const ::testing::TestParamInfo<RestartCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      }
      return name;
    });

}  // namespace

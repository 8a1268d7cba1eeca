// The MQTT side of a snapshot: the state topics, and Home Assistant's
// configs that must read exactly those topics.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "mqtt/discoveryConfigs.h"
#include "mqtt/stateTopics.h"
#include "servedDtu.h"

namespace {

using Json = nlohmann::json;

class StateTopicsTest : public ServedDtu {
 protected:
  // `valueTopics`: each value on a topic of its own too (mqtt.value_topics).
  std::map<std::string, std::string> published(const PlantSnapshot& snapshot,
                                               bool valueTopics = true) {
    std::map<std::string, std::string> topics;
    for (const auto& message : stateMessages(snapshot, "dtu/site", true, valueTopics)) {
      topics[message.topic] = message.payload;
    }
    return topics;
  }
};

TEST_F(StateTopicsTest, EveryEntityReadsATopicThatIsPublished) {
  const auto snapshot = refreshed();
  // As dtud publishes by default: a microinverter's values in its JSON state.
  auto topics = published(*snapshot, false);
  // The bridge's own will and birth message.
  topics["dtu/site/status"] = "online";
  MqttSettings settings;
  settings.id = "site";
  auto configs = discoveryMessages(*snapshot, settings);
  for (auto& message : plantControlDiscoveryMessages(*snapshot, settings, false)) {
    configs.push_back(std::move(message));
  }
  ASSERT_GT(configs.size(), 20u);
  std::set<std::string> uniqueIds;
  for (const auto& config : configs) {
    if (config.payload.empty()) {
      continue;  // a config removed
    }
    const Json entity = Json::parse(config.payload);
    EXPECT_TRUE(uniqueIds.insert(entity.at("unique_id").get<std::string>()).second) << config.topic;
    const std::string state = entity.at("state_topic");
    // The plant control publishes its own topics; every other state comes
    // from the snapshot.
    if (state.rfind("dtu/site/plant/control/", 0) != 0) {
      EXPECT_EQ(topics.count(state), 1u) << config.topic << " reads " << state;
    }
    for (const auto& availability : entity.value("availability", Json::array())) {
      EXPECT_EQ(topics.count(availability.at("topic")), 1u) << config.topic;
    }
  }
}

TEST_F(StateTopicsTest, AMicroinverterNotReadPublishesOnlyThatItIsOffline) {
  const WallClock::time_point at = WallClock::from_time_t(1798267597);
  refreshed(at);
  simulated.setDataBlock(2, sim::DataBlock().serial("106100000099").portNumber(1));
  const auto topics = published(*refreshed(at + std::chrono::seconds(10)));
  const std::string missing = "dtu/site/" + std::to_string(second) + "/";
  std::vector<std::string> below;
  for (const auto& [topic, payload] : topics) {
    if (topic.rfind(missing, 0) == 0) {
      below.push_back(topic.substr(missing.size()) + "=" + payload);
    }
  }
  EXPECT_EQ(below, std::vector<std::string>{"available=offline"});
  EXPECT_EQ(topics.count("dtu/site/plant/power"), 0u);
  EXPECT_EQ(topics.count("dtu/site/plant/limit"), 0u);

  const std::string shown = "dtu/site/" + std::to_string(first) + "/";
  EXPECT_EQ(topics.at(shown + "available"), "online");
  EXPECT_EQ(topics.at(shown + "on_off"), "ON");
  EXPECT_EQ(topics.at(shown + "limit"), "70");
  EXPECT_EQ(topics.at(shown + "rated_power"), "800");
  EXPECT_EQ(topics.at(shown + "last_update"), "2026-12-26T06:46:47Z");
  EXPECT_EQ(topics.at(shown + "1/pv_voltage"), "30.1");
  EXPECT_EQ(topics.at(shown + "2/pv_power"), "12.1");
}

// What is removed without value topics is every value topic there is, so
// that nothing an earlier version left retained outlives the switch.
TEST_F(StateTopicsTest, TheRemovalsAreEveryValueTopic) {
  const auto snapshot = refreshed();
  for (const auto& microinverter : snapshot->microinverters) {
    const std::string base = "dtu/site/" + std::to_string(microinverter.serialNumber) + "/";
    std::set<std::string> valueTopics;
    for (const auto& [topic, payload] : published(*snapshot, true)) {
      if (topic.rfind(base, 0) == 0 && topic != base + "state" && topic != base + "available") {
        valueTopics.insert(topic);
      }
    }
    std::set<std::string> removed;
    for (const auto& removal : valueTopicRemovals(microinverter, "dtu/site")) {
      EXPECT_EQ(removal.payload, "");
      EXPECT_TRUE(removal.retain);
      removed.insert(removal.topic);
    }
    EXPECT_EQ(removed, valueTopics);
  }
}

}  // namespace

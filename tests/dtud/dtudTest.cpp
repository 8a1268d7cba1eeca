// dtud end to end: what it publishes, how it stays visible through broker
// and DTU outages, and what its commands do on the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "dtudFixture.h"
#include "simulator/faults.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

bool isValueTopic(const std::string& topic) {
  const std::string root = "dtu/test/";
  if (topic.compare(0, root.size(), root) != 0) {
    return false;
  }
  const std::string leaf = topic.substr(topic.rfind('/') + 1);
  return leaf != "status" && leaf != "link" && leaf != "available" && leaf != "result" &&
         leaf != "discovery" && topic.find("/cmd/") == std::string::npos;
}

// rfind() with position 0 tests for the prefix alone. The length is compared before the
// subtraction, which would otherwise wrap for a topic shorter than the tail.
// `homeassistant/status` has the prefix but not the tail, so it is no config.
bool isConfigTopic(const std::string& topic) {
  const std::string tail = "/config";
  return topic.rfind("homeassistant/", 0) == 0 && topic.size() > tail.size() &&
         topic.compare(topic.size() - tail.size(), tail.size(), tail) == 0;
}

// Keeps the order of the requests and drops no repetition, so the tests can count the writes and
// tell whether one was sent twice.
std::vector<sim::Request> writesIn(const std::vector<sim::Request>& requests) {
  std::vector<sim::Request> writes;
  for (const auto& request : requests) {
    if (request.function == plant::writeFunction) {
      writes.push_back(request);
    }
  }
  return writes;
}

TEST_F(DtudTest, PublishesEveryValueAsTheSimulatorServedItRetained) {
  startDtud();
  waitUntilServed();
  ASSERT_TRUE(probe->waitForValue(topic("status"), "online"));
  // A consumer that comes later sees the whole plant from the retained messages.
  MqttProbe later(broker.port(), "dtu/test/#");
  const auto expected = plant::expectedState();
  ASSERT_TRUE(later.waitFor([&](const std::vector<Seen>& seen) {
    std::set<std::string> topics;
    for (const auto& message : seen) {
      topics.insert(message.topic);
    }
    for (const auto& [below, payload] : expected) {
      if (topics.count("dtu/test/" + below) == 0) {
        return false;
      }
    }
    return true;
  })) << "not every state topic came retained";
  for (const auto& [below, payload] : expected) {
    const auto messages = later.on(topic(below));
    ASSERT_FALSE(messages.empty()) << below;
    // The broker sets the retain flag on what it had stored when `later` subscribed, not on what
    // is published afterwards. The first message of a topic is therefore the one to look at; a
    // flag missing there means the value was not kept.
    EXPECT_TRUE(messages.front().retained) << below;
    EXPECT_EQ(messages.front().payload, payload) << below;
  }
  EXPECT_EQ(later.on(topic("status")).at(0).payload, "online");
  const auto updated = later.last(topic("116100000001/last_update"));
  ASSERT_TRUE(updated.has_value());
  // The time varies from run to run, so just its form is checked: 10 characters of date, the T, 8
  // of time and the Z make 20.
  EXPECT_EQ(updated->size(), 20u) << *updated;  // 2026-12-22T06:36:37Z
  EXPECT_EQ(updated->back(), 'Z');
}

TEST_F(DtudTest, DiscoveryConfigsDescribeEveryEntityForHomeAssistant) {
  startDtud();
  waitUntilServed();
  // 3 plant sensors, the link and the plant's discovery; the plant control's
  // cap and limit numbers, its switch and its problem (no zero export without
  // a meter); per microinverter 12 sensors, a switch and a number; 5 sensors
  // per port.
  const std::size_t expectedConfigs = 5 + 4 + 2 * 14 + 3 * 5;
  auto configs = [&] {
    std::map<std::string, Json> found;
    for (const auto& seen : probe->all()) {
      if (isConfigTopic(seen.topic) && !seen.payload.empty()) {
        found[seen.topic] = Json::parse(seen.payload);
      }
    }
    return found;
  };
  // An empty config (zero export's, without a meter) removes an entity.
  ASSERT_TRUE(probe->waitFor([&](const std::vector<Seen>& seen) {
    std::set<std::string> topics;
    for (const auto& message : seen) {
      if (isConfigTopic(message.topic) && !message.payload.empty()) topics.insert(message.topic);
    }
    return topics.size() >= expectedConfigs;
  }));
  const auto found = configs();
  EXPECT_EQ(found.size(), expectedConfigs);

  struct Kind {
    const char* deviceClass;
    const char* stateClass;
    const char* unit;
  };
  const std::map<std::string, Kind> kinds = {
      {"power", {"power", "measurement", "W"}},
      {"pv_power", {"power", "measurement", "W"}},
      {"grid_voltage", {"voltage", "measurement", "V"}},
      {"pv_voltage", {"voltage", "measurement", "V"}},
      {"pv_current", {"current", "measurement", "A"}},
      {"grid_frequency", {"frequency", "measurement", "Hz"}},
      {"temperature", {"temperature", "measurement", "°C"}},
      {"today_production", {"energy", "total_increasing", "Wh"}},
      {"total_production", {"energy", "total_increasing", "Wh"}},
  };
  const std::set<std::string> diagnostic = {"operating_status", "alarm_code", "alarm_count",
                                            "link_status",      "data_age",   "last_update"};
  std::set<std::string> uniqueIds;
  std::set<std::string> components;
  for (const auto& [configTopic, config] : found) {
    SCOPED_TRACE(configTopic);
    const std::string component = configTopic.substr(14, configTopic.find('/', 14) - 14);
    components.insert(component);
    EXPECT_NE(configTopic.find("/dtud_test/"), std::string::npos);
    ASSERT_TRUE(config.contains("unique_id"));
    EXPECT_TRUE(uniqueIds.insert(config["unique_id"].get<std::string>()).second);
    // Home Assistant's current rule names the entity through its component;
    // the deprecated object id would bring a repair notice per entity.
    EXPECT_FALSE(config.contains("object_id"));
    EXPECT_EQ(config.value("default_entity_id", ""),
              component + "." + config["unique_id"].get<std::string>());
    EXPECT_EQ(config["unique_id"].get<std::string>().rfind("dtud_test_", 0), 0u);
    EXPECT_EQ(config["origin"]["name"], "dtud");
    EXPECT_EQ(config["availability_mode"], "all");
    ASSERT_TRUE(config["availability"].is_array());
    EXPECT_EQ(config["availability"][0]["topic"], "dtu/test/status");
    const std::string state = config["state_topic"].get<std::string>();
    // A microinverter's values come in its JSON state, each named by its
    // template; the plant's each on a topic of its own.
    std::string leaf = state.substr(state.rfind('/') + 1);
    if (leaf == "state") {
      const std::string pick = config.value("value_template", "");
      const auto end = pick.rfind(" }}");
      ASSERT_NE(end, std::string::npos) << pick;
      leaf = pick.substr(pick.rfind('.', end) + 1, end - pick.rfind('.', end) - 1);
    }
    const Json& device = config["device"];
    if (state.find("/plant/") != std::string::npos || leaf == "link") {
      EXPECT_EQ(device["identifiers"][0], "dtud_test");
      if (component == "sensor") {
        // A plant total stands only while the plant is known whole.
        ASSERT_EQ(config["availability"].size(), 3u);
        EXPECT_EQ(config["availability"][2]["topic"], "dtu/test/plant/discovery");
        EXPECT_EQ(config["availability"][2]["payload_available"], "complete");
      }
    } else {
      const std::string serial = device["identifiers"][0].get<std::string>();
      EXPECT_TRUE(serial == "116100000001" || serial == "116200000002") << serial;
      EXPECT_EQ(device["via_device"], "dtud_test");
      EXPECT_EQ(device["serial_number"], serial);
      ASSERT_EQ(config["availability"].size(), 3u);
      EXPECT_EQ(config["availability"][1]["topic"], "dtu/test/link");
      EXPECT_EQ(config["availability"][2]["topic"], "dtu/test/" + serial + "/available");
      EXPECT_EQ(state.rfind("dtu/test/" + serial + "/", 0), 0u) << state;
    }
    if (component == "sensor") {
      if (auto kind = kinds.find(leaf); kind != kinds.end()) {
        EXPECT_EQ(config["device_class"], kind->second.deviceClass);
        EXPECT_EQ(config["state_class"], kind->second.stateClass);
        EXPECT_EQ(config["unit_of_measurement"], kind->second.unit);
        EXPECT_FALSE(config.contains("entity_category"));
      } else {
        EXPECT_TRUE(diagnostic.count(leaf)) << leaf;
        EXPECT_EQ(config["entity_category"], "diagnostic");
      }
    } else if (component == "switch") {
      EXPECT_EQ(leaf, "on_off");
      EXPECT_EQ(config["command_topic"], state.substr(0, state.rfind('/')) + "/cmd/power");
      EXPECT_EQ(config["payload_on"], "ON");
      EXPECT_EQ(config["payload_off"], "OFF");
    } else if (component == "number" && leaf == "max_power") {
      // The plant's cap, in W up to the plant's rating, through the cap command.
      EXPECT_EQ(state, "dtu/test/plant/control/max_power");
      EXPECT_EQ(config["command_topic"], "dtu/test/plant/cmd/max_power");
      EXPECT_EQ(config["command_template"], "{{ value }}W");
      EXPECT_EQ(config["unit_of_measurement"], "W");
      EXPECT_EQ(config["device_class"], "power");
    } else if (component == "number") {
      EXPECT_EQ(leaf, "limit");
      EXPECT_EQ(config["command_topic"], state.substr(0, state.rfind('/')) + "/cmd/limit");
      EXPECT_EQ(config["min"], 0);
      EXPECT_EQ(config["max"], 100);
      EXPECT_EQ(config["unit_of_measurement"], "%");
    } else if (leaf == "discovery") {
      EXPECT_EQ(component, "binary_sensor");
      EXPECT_EQ(config["device_class"], "problem");
      EXPECT_EQ(config["payload_on"], "partial");
      EXPECT_EQ(config["payload_off"], "complete");
    } else if (leaf == "problem") {
      EXPECT_EQ(component, "binary_sensor");
      EXPECT_EQ(state, "dtu/test/plant/control/problem");
      EXPECT_EQ(config["device_class"], "problem");
      EXPECT_EQ(config["entity_category"], "diagnostic");
    } else {
      EXPECT_EQ(component, "binary_sensor");
      EXPECT_EQ(config["device_class"], "connectivity");
      EXPECT_EQ(config["payload_on"], "up");
    }
    // Every config names a state topic dtud publishes (some, such as the
    // plant control's, come a little after the configs).
    EXPECT_TRUE(probe->waitFor(
        [&](const std::vector<Seen>& seen) {
          return std::any_of(seen.begin(), seen.end(),
                             [&](const Seen& message) { return message.topic == state; });
        },
        std::chrono::seconds(10)))
        << state;
  }
  EXPECT_EQ(components, (std::set<std::string>{"sensor", "binary_sensor", "switch", "number"}));

  // Home Assistant starting again gets every config again.
  const std::size_t before = probe->size();
  probe->publish("homeassistant/status", "online");
  EXPECT_TRUE(probe->waitFor([&](const std::vector<Seen>& seen) {
    std::set<std::string> again;
    for (std::size_t i = before; i < seen.size(); ++i) {
      if (isConfigTopic(seen[i].topic) && !seen[i].payload.empty()) {
        again.insert(seen[i].topic);
      }
    }
    return again.size() == expectedConfigs;
  }));
}

// What Home Assistant shows: the value a config's template picks out of the
// JSON state topic it names ("{{ value_json.key }}" or
// "{{ value_json.ports['N'].key }}"), rendered as its templates render
// (a null as None).
std::optional<std::string> templateValue(const std::string& pick, const Json& state) {
  const std::string prefix = "{{ value_json";
  if (pick.rfind(prefix, 0) != 0 || pick.size() < prefix.size() + 3 ||
      pick.compare(pick.size() - 3, 3, " }}") != 0) {
    return std::nullopt;
  }
  std::string path = pick.substr(prefix.size(), pick.size() - prefix.size() - 3);
  const Json* at = &state;
  while (!path.empty()) {
    std::string key;
    if (path.rfind("['", 0) == 0) {
      const auto close = path.find("']");
      key = path.substr(2, close - 2);
      path.erase(0, close + 2);
    } else if (path[0] == '.') {
      const auto next = path.find_first_of(".[", 1);
      key = path.substr(1, next == std::string::npos ? std::string::npos : next - 1);
      path.erase(0, next == std::string::npos ? path.size() : next);
    } else {
      return std::nullopt;
    }
    if (!at->is_object() || !at->contains(key)) {
      return std::nullopt;
    }
    at = &(*at)[key];
  }
  if (at->is_null()) {
    return "None";
  }
  return at->is_string() ? at->get<std::string>() : at->dump();
}

TEST_F(DtudTest, EveryMicroinverterEntityReadsFromItsJsonStateWhatItsValueTopicSays) {
  // A rated power too, so that its entity is among them.
  startDtud({"--rated-power-per-port", "400"});
  waitUntilServed();
  std::map<std::string, Json> configs;
  std::string problems;
  // Each config's template on the last state message beside the last value
  // on the entity's own topic; both come from the same refresh once the
  // plant holds still, as the simulated DTU's does.
  const auto agree = [&](const std::vector<Seen>& seen) {
    std::map<std::string, std::string> last;
    for (const auto& message : seen) {
      last[message.topic] = message.payload;
    }
    configs.clear();
    for (const auto& [topic, payload] : last) {
      if (isConfigTopic(topic) && !payload.empty() && topic.find("/116") != std::string::npos) {
        configs[topic] = Json::parse(payload);
      }
    }
    // 13 sensors, a switch and a number for each; 5 sensors a port.
    if (configs.size() != 2 * 15 + 3 * 5) {
      problems = std::to_string(configs.size()) + " configs";
      return false;
    }
    problems.clear();
    for (const auto& [topic, config] : configs) {
      const std::string stateTopic = config["state_topic"];
      const std::string pick = config.value("value_template", "");
      const std::string base = stateTopic.substr(0, stateTopic.rfind('/'));
      const std::string object =
          config["unique_id"].get<std::string>().substr(std::string("dtud_test_").size());
      // <serial>_<key> or <serial>_<port>_<key>: the value topic's own path.
      std::string below = object.substr(object.find('_') + 1);
      if (std::isdigit(static_cast<unsigned char>(below[0])) && below.find('_') == 1) {
        below[1] = '/';
      }
      const auto state = last.find(stateTopic);
      const auto own = last.find(base + "/" + below);
      if (stateTopic != base + "/state" || state == last.end() || own == last.end()) {
        problems += topic + ": no state or no value topic; ";
        continue;
      }
      const auto shown = templateValue(pick, Json::parse(state->second));
      // A number is the same number however it is written ("7.9", "7.90").
      const auto numeric = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789.-") == std::string::npos;
      };
      const bool sameNumber =
          shown && numeric(*shown) && numeric(own->second) &&
          std::strtod(shown->c_str(), nullptr) == std::strtod(own->second.c_str(), nullptr);
      if (shown != own->second && !sameNumber) {
        problems += topic + ": " + pick + " gives " + shown.value_or("(nothing)") + ", " +
                    own->first + " says " + own->second + "; ";
      }
    }
    return problems.empty();
  };
  EXPECT_TRUE(probe->waitFor(agree)) << problems;
}

TEST_F(DtudTest, AvailabilityGoesAtQosOneWhenItChangesAndRepeatsCheaply) {
  startDtud();
  waitUntilServed();
  const std::string available = topic("116200000002/available");
  ASSERT_TRUE(probe->waitForCount(available, 3));
  // Its block unanswered (and so the run it is read in): the microinverter
  // goes offline, and online again once the block answers.
  dtu.addFault(sim::FaultMatch::anyRequest().unit(101).covering(0x4000 + 2 * 25),
               sim::Fault::silence(), 0);
  ASSERT_TRUE(probe->waitForValue(available, "offline"));
  std::size_t from = probe->size();
  ASSERT_TRUE(probe->waitForCount(available, 2, from));
  dtu.clearFaults();
  ASSERT_TRUE(probe->waitFor([&](const std::vector<Seen>& seen) {
    std::size_t onlineAgain = 0;
    for (const auto& message : seen) {
      onlineAgain +=
          message.index >= from && message.topic == available && message.payload == "online";
    }
    return onlineAgain >= 2;
  }));
  // Each change at QoS 1, and only the changes: a repeat of what the
  // broker keeps retained goes at QoS 0.
  std::string last;
  std::size_t changes = 0;
  std::size_t repeats = 0;
  for (const auto& message : probe->on(available)) {
    const bool change = message.payload != last;
    EXPECT_EQ(message.qos, change ? 1 : 0) << message.index << " " << message.payload;
    (change ? changes : repeats) += 1;
    last = message.payload;
  }
  EXPECT_GE(changes, 3u);
  EXPECT_GE(repeats, 3u);
}

TEST_F(DtudTest, WithoutValueTopicsAMicroinverterIsItsStateAndItsAvailability) {
  // Values an earlier version left retained on value topics.
  probe->publish(topic("116100000001/power"), "999.9", true);
  probe->publish(topic("116100000001/1/pv_power"), "99.9", true);
  ASSERT_TRUE(probe->waitForValue(topic("116100000001/1/pv_power"), "99.9"));
  startDtud({"--no-mqtt-value-topics"});
  ASSERT_TRUE(probe->waitForValue(topic("116200000002/available"), "online"));
  const std::size_t from = probe->size();
  ASSERT_TRUE(probe->waitForCount(topic("116200000002/available"), 2, from));
  std::set<std::string> below;
  for (const auto& seen : probe->all()) {
    if (seen.index >= from && seen.topic.rfind("dtu/test/116", 0) == 0) {
      below.insert(seen.topic.substr(std::string("dtu/test/").size()));
    }
  }
  EXPECT_EQ(below, (std::set<std::string>{"116100000001/available", "116100000001/state",
                                          "116200000002/available", "116200000002/state"}));
  const Json state = Json::parse(*probe->last(topic("116100000001/state")));
  EXPECT_TRUE(state["power"].is_number()) << state;
  EXPECT_EQ(state["on_off"], "ON") << state;
  ASSERT_TRUE(state["ports"].contains("1")) << state;
  EXPECT_TRUE(state["ports"]["1"]["pv_power"].is_number()) << state;
  // Nothing of it on a value topic, not even once; what was kept there is
  // removed, and a newcomer finds the state alone.
  for (const auto& seen : probe->all()) {
    if (seen.topic == topic("116100000001/power") ||
        seen.topic == topic("116100000001/1/pv_power")) {
      EXPECT_TRUE(seen.payload.empty() || seen.index < from) << seen.topic << " " << seen.payload;
    }
  }
  EXPECT_EQ(probe->last(topic("116100000001/power")), "");
  EXPECT_EQ(probe->last(topic("116100000001/1/pv_power")), "");
  MqttProbe newcomer(broker.port());
  ASSERT_TRUE(newcomer.waitForCount(topic("116100000001/available"), 2));
  for (const auto& seen : newcomer.all()) {
    EXPECT_NE(seen.topic, topic("116100000001/power")) << seen.payload;
    EXPECT_NE(seen.topic, topic("116100000001/1/pv_power")) << seen.payload;
  }
}

TEST_F(DtudTest, PortEntitiesCanBeLeftOut) {
  startDtud({"--no-port-entities"});
  waitUntilServed();
  ASSERT_TRUE(probe->waitFor([&](const std::vector<Seen>& seen) {
    std::size_t configs = 0;
    for (const auto& message : seen) {
      configs += isConfigTopic(message.topic) ? 1 : 0;
    }
    return configs >= 5 + 2 * 14;
  }));
  for (const auto& seen : probe->all()) {
    EXPECT_EQ(seen.topic.find("_pv_"), std::string::npos) << seen.topic;
  }
  // The values themselves are still published.
  EXPECT_EQ(probe->last(topic("116100000001/1/pv_voltage")), "30.1");
}

// A name names the Home Assistant device; its identifier and every entity's
// unique id stay the serial number's, so a name given later renames the
// device that Home Assistant already has.
TEST_F(DtudTest, ANamedMicroinverterIsAHomeAssistantDeviceOfThatName) {
  startDtud({"--name", "116100000001=Garage roof"});
  waitUntilServed();
  const std::string named = "homeassistant/sensor/dtud_test/116100000001_power/config";
  const std::string unnamed = "homeassistant/sensor/dtud_test/116200000002_power/config";
  ASSERT_TRUE(probe->waitFor([&](const std::vector<Seen>& seen) {
    return std::count_if(seen.begin(), seen.end(), [&](const Seen& message) {
             return message.topic == named || message.topic == unnamed;
           }) >= 2;
  }));
  const auto device = [&](const std::string& configTopic) {
    return Json::parse(*probe->last(configTopic));
  };
  EXPECT_EQ(device(named)["device"]["name"], "Garage roof");
  EXPECT_EQ(device(named)["device"]["identifiers"][0], "116100000001");
  EXPECT_EQ(device(named)["unique_id"], "dtud_test_116100000001_power");
  EXPECT_EQ(device(named)["default_entity_id"], "sensor.dtud_test_116100000001_power");
  EXPECT_EQ(device(unnamed)["device"]["name"], "Microinverter 116200000002");
}

TEST_F(DtudTest, ARatedPowerIsPublishedRetainedWithADiagnosticSensorWhereOneIsGiven) {
  startDtud({"--rated-power", "116100000001=1500.5"});
  waitUntilServed();
  ASSERT_TRUE(probe->waitForValue(topic("116100000001/rated_power"), "1500.5"));
  const std::string withRating = "homeassistant/sensor/dtud_test/116100000001_rated_power/config";
  ASSERT_TRUE(probe->waitFor([&](const std::vector<Seen>& seen) {
    return std::any_of(seen.begin(), seen.end(),
                       [&](const Seen& message) { return message.topic == withRating; });
  }));
  // A consumer that comes later has it from the broker.
  MqttProbe later(broker.port(), topic("116100000001/rated_power"));
  ASSERT_TRUE(later.waitForValue(topic("116100000001/rated_power"), "1500.5"));
  EXPECT_TRUE(later.on(topic("116100000001/rated_power")).front().retained);
  const auto config = Json::parse(*probe->last(withRating));
  EXPECT_EQ(config["state_topic"], topic("116100000001/state"));
  EXPECT_EQ(config["value_template"], "{{ value_json.rated_power }}");
  EXPECT_EQ(config["unit_of_measurement"], "W");
  EXPECT_EQ(config["device_class"], "power");
  EXPECT_EQ(config["entity_category"], "diagnostic");
  EXPECT_FALSE(config.contains("state_class"));
  EXPECT_EQ(config["device"]["identifiers"][0], "116100000001");
  // The other one has none configured: neither a value nor an entity.
  ASSERT_TRUE(probe->waitForValue(topic("116200000002/available"), "online"));
  EXPECT_FALSE(probe->last(topic("116200000002/rated_power")).has_value());
  EXPECT_FALSE(
      probe->last("homeassistant/sensor/dtud_test/116200000002_rated_power/config").has_value());
}

TEST_F(DtudTest, ThePlantControlTopicsRideOnTheServicesOneConnection) {
  startDtud({"--rated-power-per-port", "400"});
  waitUntilServed();
  ASSERT_TRUE(probe->waitForValue(topic("plant/control/target"), "none"));
  ASSERT_TRUE(probe->waitForValue(topic("plant/control/mode"), "strict"));
  // One cap, one result: the bridge's subscription to the command topics
  // is the only one that brings it.
  const std::size_t before = probe->size();
  probe->publish(topic("plant/cmd/max_power"), "60%");
  ASSERT_TRUE(probe->waitForValue(topic("plant/control/target"), "60 %"));
  // The third argument counts from the present end of the record, so this waits for the next limit
  // message and gives a second result the time to arrive.
  ASSERT_TRUE(probe->waitForCount(topic("116100000001/limit"), 1, probe->size()));
  const auto results = resultsOn(topic("plant/cmd/max_power"), before);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Json::parse(results[0].payload)["result"], "ok");

  dtud->signal(SIGTERM);
  const child::Outcome outcome = dtud->wait(30s);
  dtud.reset();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  std::size_t connects = 0;
  for (const auto& line : child::lines(outcome.err)) {
    connects += line.find("connected to the MQTT broker") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(connects, 1u) << outcome.err;
  // Its last words are its status, once, and they stay.
  MqttProbe later(broker.port(), topic("status"));
  EXPECT_TRUE(later.waitForValue(topic("status"), "offline"));
}

// SIGKILL cannot be caught, so dtud has no chance to say anything itself. The message has to come
// from the broker, which publishes the will once the connection breaks without a disconnect.
TEST_F(DtudTest, TheLastWillSaysOfflineWhenDtudIsKilled) {
  startDtud();
  ASSERT_TRUE(probe->waitForValue(topic("status"), "online"));
  dtud->signal(SIGKILL);
  dtud->wait(20s);
  dtud.reset();
  EXPECT_TRUE(probe->waitForValue(topic("status"), "offline"));
  MqttProbe later(broker.port(), "dtu/test/status");
  EXPECT_TRUE(later.waitForValue(topic("status"), "offline")) << "the will is retained";
}

TEST_F(DtudTest, SigtermPublishesOfflineAndEndsWithStatusZero) {
  startDtud();
  waitUntilServed();
  dtud->signal(SIGTERM);
  const child::Outcome outcome = dtud->wait(30s);
  dtud.reset();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(probe->waitForValue(topic("status"), "offline"));
  EXPECT_NE(outcome.err.find("stopping on SIGTERM"), std::string::npos) << outcome.err;
}

TEST_F(DtudTest, AfterABrokerRestartStatusStateAndConfigsAreBack) {
  startDtud();
  waitUntilServed();
  // The old probe's record would still hold the values from before the restart. A new one starts
  // empty, so what it finds was published afterwards.
  probe.reset();
  broker.restart();  // no persistence: every retained message is gone
  MqttProbe after(broker.port());
  EXPECT_TRUE(after.waitForValue(topic("status"), "online"));
  EXPECT_TRUE(after.waitForValue(topic("116200000002/1/pv_voltage"), "28.0"));
  EXPECT_TRUE(after.waitFor([](const std::vector<Seen>& seen) {
    for (const auto& message : seen) {
      if (message.topic == "homeassistant/number/dtud_test/116100000001_limit/config") {
        return true;
      }
    }
    return false;
  }));
  // The subscriptions were renewed: a command is taken again.
  const std::string command = topic("116100000001/cmd/limit");
  after.publish(command, "45");
  EXPECT_TRUE(after.waitForCount(command + "/result", 1));
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::powerLimit), 45);
}

// The answer to a new value comes in two steps: a result for the write, then a notice that the
// value is applied. The test compares both with the one request the simulator logged and with its
// register.
TEST_F(DtudTest, ALimitCommandIsWrittenOnceAndAnsweredOkThenApplied) {
  startDtud();
  waitUntilServed();
  dtu.clearRequests();
  const std::string command = topic("116100000001/cmd/limit");
  probe->publish(command, "50");
  ASSERT_TRUE(probe->waitForCount(command + "/result", 2));
  const auto results = resultsOn(command);
  ASSERT_EQ(results.size(), 2u);
  const Json first = Json::parse(results[0].payload);
  EXPECT_EQ(first["result"], "ok");
  EXPECT_EQ(first["value"], 50);
  EXPECT_EQ(first["serial"], "116100000001");
  // A retained result would be handed to each later subscriber as if it had just happened.
  EXPECT_FALSE(results[0].retained);
  const Json notice = Json::parse(results[1].payload);
  EXPECT_EQ(notice["applied"], true);
  EXPECT_EQ(notice["notice"], true);

  const auto writes = writesIn(dtu.requests());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, plant::hmLimitRegister);
  EXPECT_EQ(writes[0].value, 50);
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::powerLimit), 50);
  EXPECT_TRUE(probe->waitForValue(topic("116100000001/limit"), "50"));

  // The same value again is in force: answered, not written.
  const std::size_t from = probe->size();
  probe->publish(command, "50");
  ASSERT_TRUE(probe->waitForCount(command + "/result", 1, from));
  const Json again = Json::parse(resultsOn(command, from).at(0).payload);
  EXPECT_EQ(again["result"], "ok");
  EXPECT_EQ(again["applied"], true);
  // The log was cleared before the first command, so this still counts that one write; sending the
  // same value again must not add one.
  EXPECT_EQ(writesIn(dtu.requests()).size(), 1u);
}

TEST_F(DtudTest, PowerCommandsForOneMicroinverterAndForThePlant) {
  startDtud();
  waitUntilServed();
  dtu.clearRequests();
  const std::string one = topic("116200000002/cmd/power");
  probe->publish(one, "ON");
  ASSERT_TRUE(probe->waitForCount(one + "/result", 1));
  EXPECT_EQ(Json::parse(resultsOn(one).at(0).payload)["result"], "ok");
  EXPECT_TRUE(probe->waitForValue(topic("116200000002/on_off"), "ON"));

  const std::string plantWide = topic("plant/cmd/power");
  probe->publish(plantWide, "OFF");
  ASSERT_TRUE(probe->waitForCount(plantWide + "/result", 1));
  const Json result = Json::parse(resultsOn(plantWide).at(0).payload);
  EXPECT_EQ(result["result"], "ok");
  EXPECT_EQ(result["target"], "plant");
  EXPECT_EQ(result["microinverters"].size(), 2u);
  // Blocks 0 and 2 belong to the first ports of the two microinverters, as the HM's second port
  // takes block 1.
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::onOff), 0);
  EXPECT_EQ(dtu.statusBlock(2).word(sim::statusWord::onOff), 0);
  // One write per microinverter each time: 1 + 2.
  EXPECT_EQ(writesIn(dtu.requests()).size(), 3u);
}

// A microinverter that shows ON gets OFF, and while the OFF is on the line
// (its echo held back), ON. ON is not in force at that moment: the OFF lands
// a moment later, so ON must be written after it, and the microinverter
// ends ON, as its switch says.
TEST_F(DtudTest, ACommandThatComesWhileAWriteIsOnTheLineIsDoneAfterIt) {
  startDtud({"--timeout", "4"});
  waitUntilServed();
  dtu.clearRequests();
  dtu.addFault(sim::FaultMatch::anyRequest().function(plant::writeFunction),
               sim::Fault::delay(std::chrono::seconds(2)));
  const std::string command = topic("116100000001/cmd/power");
  probe->publish(command, "OFF");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (writesIn(dtu.requests()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(writesIn(dtu.requests()).size(), 1u) << "the OFF never reached the line";
  probe->publish(command, "ON");
  ASSERT_TRUE(probe->waitForCount(command + "/result", 2));
  const auto results = resultsOn(command);
  const Json off = Json::parse(results.at(0).payload);
  const Json on = Json::parse(results.at(1).payload);
  EXPECT_EQ(off["value"], "OFF");
  EXPECT_EQ(off["result"], "ok");
  EXPECT_EQ(on["value"], "ON");
  EXPECT_EQ(on["result"], "ok");
  EXPECT_FALSE(on.contains("applied"))
      << "ON was taken as in force while OFF was on the line: " << on.dump();
  ASSERT_TRUE(dtu.waitUntilIdle(std::chrono::seconds(10)));
  EXPECT_TRUE(probe->waitForValue(topic("116100000001/on_off"), "ON"));
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::onOff), 1);
  EXPECT_EQ(writesIn(dtu.requests()).size(), 2u);
}

TEST_F(DtudTest, ARefusedWriteAndAnUnansweredOneAreReportedAsSuch) {
  startDtud();
  waitUntilServed();
  struct Case {
    sim::Fault fault;
    const char* result;
  };
  // An exception response is an answer, while a silent DTU gives none; the result has to keep the
  // two apart. 0x04 is the Modbus code for a failure in the device.
  const std::vector<Case> cases = {{sim::Fault::exception(0x04), "refused"},
                                   {sim::Fault::silence(), "no_answer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    dtu.addFault(sim::FaultMatch::anyRequest().function(plant::writeFunction), c.fault);
    const std::string command = topic("116100000001/cmd/power");
    const std::size_t from = probe->size();
    probe->publish(command, "OFF");
    ASSERT_TRUE(probe->waitForCount(command + "/result", 1, from));
    const Json result = Json::parse(resultsOn(command, from).at(0).payload);
    EXPECT_EQ(result["result"], c.result);
    EXPECT_EQ(result["applied"], false);
    EXPECT_FALSE(result["reason"].get<std::string>().empty());
    // The register stays at 1 in both cases, so the second OFF is again a change and not a value
    // already in force.
    EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::onOff), 1);
  }
}

TEST_F(DtudTest, InvalidPayloadsAreAnsweredAndNeverWritten) {
  startDtud();
  waitUntilServed();
  dtu.clearRequests();
  const std::string limit = topic("116100000001/cmd/limit");
  const std::string power = topic("plant/cmd/power");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {limit, "abc"},
      {limit, "-1"},
      {limit, "101"},
      {limit, ""},
      {limit, std::string(10240, '7')},
      {power, "maybe"},
      {power, ""},
      // Bytes that are not UTF-8, which a result must not carry into JSON.
      {power, "\xff\xfe"},
      {limit, std::string("5\0\xc3", 3)},
      {topic("999999999999/cmd/limit"), "50"},
  };
  for (const auto& [command, payload] : cases) {
    SCOPED_TRACE(command + " '" + payload.substr(0, 16) + "'");
    const std::size_t from = probe->size();
    probe->publish(command, payload);
    ASSERT_TRUE(probe->waitForCount(command + "/result", 1, from));
    const Json result = Json::parse(resultsOn(command, from).at(0).payload);
    EXPECT_EQ(result["result"], "invalid");
    EXPECT_FALSE(result["reason"].get<std::string>().empty());
  }
  // Each got exactly one result, and nothing reached the line.
  std::this_thread::sleep_for(500ms);
  // Six of the cases go to `limit` and three to `power`; the tenth has a topic of its own. The
  // pause before gives a second answer the time to show up.
  EXPECT_EQ(resultsOn(limit).size(), 6u);
  EXPECT_EQ(resultsOn(power).size(), 3u);
  EXPECT_TRUE(writesIn(dtu.requests()).empty());
}

TEST_F(DtudTest, ALimitWaitsForItsSlotAndOnlyTheNewestWaitingValueIsWritten) {
  const auto interval = 3s;
  startDtud({"--limit-interval", "3"});
  waitUntilServed();
  dtu.clearRequests();
  const std::string command = topic("116100000001/cmd/limit");
  // The clock starts before the first command and stops after the last result, so the span
  // contains the distance between the two writes and cannot be shorter than it.
  const auto sent = std::chrono::steady_clock::now();
  probe->publish(command, "10");
  // The first value is written at once and opens the slot. Its result is awaited so that 20 and 30
  // arrive while the slot is running.
  ASSERT_TRUE(probe->waitForCount(command + "/result", 1));
  // Both within the slot of the first write: the second replaces the first.
  probe->publish(command, "20");
  probe->publish(command, "30");
  ASSERT_TRUE(probe->waitFor([&](const std::vector<Seen>& seen) {
    for (const auto& message : seen) {
      if (message.topic == command + "/result" && Json::parse(message.payload)["value"] == 30) {
        return true;
      }
    }
    return false;
  }));
  const auto answered = std::chrono::steady_clock::now();
  // Grouped by value, without the later notices. Comparing whole lists also checks that each value
  // got exactly one result.
  std::map<int, std::vector<std::string>> byValue;
  for (const auto& result : resultsOn(command)) {
    const Json json = Json::parse(result.payload);
    if (!json.contains("notice")) {
      byValue[json["value"].get<int>()].push_back(json["result"].get<std::string>());
    }
  }
  EXPECT_EQ(byValue[10], std::vector<std::string>{"ok"});
  EXPECT_EQ(byValue[20], std::vector<std::string>{"superseded"});
  EXPECT_EQ(byValue[30], std::vector<std::string>{"ok"});
  const auto writes = writesIn(dtu.requests());
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].value, 10);
  EXPECT_EQ(writes[1].value, 30);
  // The second write came at least one slot after the first was asked for.
  EXPECT_GE(answered - sent, interval);
}

TEST_F(DtudTest, RetainedCommandsAreIgnored) {
  // One left on the broker before dtud starts, and one published live.
  const std::string command = topic("116100000001/cmd/limit");
  probe->publish(command, "20", true);
  ASSERT_TRUE(probe->waitForCount(command, 1));
  startDtud();
  waitUntilServed();
  // For a client already subscribed, a broker clears the retain flag unless the subscription asks
  // for it as published, an MQTT 5 option. dtud has to recognise this one as retained nonetheless.
  probe->publish(topic("116100000001/cmd/power"), "OFF", true);
  // Several refreshes go by; the links' messages count them.
  const std::size_t from = probe->size();
  ASSERT_TRUE(probe->waitForCount(topic("link"), 10, from));
  EXPECT_TRUE(resultsOn(command).empty());
  EXPECT_TRUE(resultsOn(topic("116100000001/cmd/power")).empty());
  EXPECT_TRUE(writesIn(dtu.requests()).empty());
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::powerLimit), 100);
  dtud->signal(SIGTERM);
  const auto log = dtud->wait(30s).err;
  dtud.reset();
  EXPECT_NE(log.find("ignored a retained command"), std::string::npos) << log;
  probe->publish(command, "", true);
}

TEST_F(DtudTest, AResponseTopicGetsTheResultWithItsCorrelationData) {
  startDtud();
  waitUntilServed();
  // MQTT 5 request and response: the sender names the topic for the answer and some correlation
  // data, which comes back unchanged so that the sender can match the answer to its request.
  probe->publish(topic("116100000001/cmd/limit"), "100", false, "reply/to/me", "request-17");
  ASSERT_TRUE(probe->waitForCount("reply/to/me", 1));
  const auto replies = probe->on("reply/to/me");
  EXPECT_EQ(replies.at(0).correlationData, "request-17");
  EXPECT_EQ(Json::parse(replies.at(0).payload)["result"], "ok");
}

TEST_F(DtudTest, AnOutageTurnsLinkDownAndAvailabilityOfflineWithNothingStaleThenAllComesBack) {
  startDtud();
  waitUntilServed();
  const std::size_t served = probe->size();
  // The last argument, 0, leaves the fault in force until clearFaults(), so one refresh after the
  // other fails.
  dtu.addFault(sim::FaultMatch::anyRequest(), sim::Fault::silence(), 0);
  ASSERT_TRUE(probe->waitForValue(topic("link"), "down"));
  ASSERT_TRUE(probe->waitForValue(topic("116100000001/available"), "offline"));
  ASSERT_TRUE(probe->waitForValue(topic("116200000002/available"), "offline"));
  std::size_t down = 0;
  for (const auto& seen : probe->all()) {
    if (seen.index >= served && seen.topic == topic("link") && seen.payload == "down") {
      down = seen.index;
      break;
    }
  }
  // Refreshes keep failing meanwhile.
  ASSERT_TRUE(probe->waitForCount(topic("link"), 5, down));
  for (const auto& seen : probe->all()) {
    // The search begins behind the first `down`, as values read before the outage may precede it.
    // From there on a value would be stale, while link and availability may still be sent.
    if (seen.index > down) {
      EXPECT_FALSE(isValueTopic(seen.topic)) << seen.topic << " " << seen.payload;
    }
  }

  dtu.clearFaults();
  EXPECT_TRUE(probe->waitForValue(topic("link"), "up"));
  EXPECT_TRUE(probe->waitForValue(topic("116100000001/available"), "online"));
  EXPECT_TRUE(probe->waitForValue(topic("116200000002/available"), "online"));
  EXPECT_TRUE(probe->waitForValue(topic("116200000002/1/pv_power"), "180.0"));
  EXPECT_TRUE(probe->waitForValue(topic("plant/power"), "673.3"));
  dtud->signal(SIGTERM);
  const auto log = dtud->wait(30s).err;
  dtud.reset();
  EXPECT_NE(log.find("does not answer"), std::string::npos) << log;
  EXPECT_NE(log.find("answers again"), std::string::npos) << log;
}

TEST_F(DtudTest, ALifetimeTotalIsNeverPublishedLower) {
  startDtud();
  waitUntilServed();
  // The DTU serves a lower total for a while (a stale or half-updated counter).
  dtu.setDataBlock(2, dtu.dataBlock(2).totalProductionWords(0, 5));
  std::size_t from = probe->size();
  ASSERT_TRUE(probe->waitForCount(topic("link"), 5, from));
  for (const auto& seen : probe->all()) {
    if (seen.index >= from && seen.topic.find("total_production") != std::string::npos) {
      EXPECT_NE(seen.payload, "5") << seen.topic;
    }
  }
  // Holding the last total also keeps the plant's sum: 193023 - 123456 = 69567 comes from the HM.
  // Had the 5 been taken, the plant would have dropped to 69572.
  EXPECT_EQ(probe->last(topic("116200000002/total_production")), "123456");
  EXPECT_EQ(probe->last(topic("plant/total_production")), "193023");
  // A higher one goes through.
  dtu.setDataBlock(2, dtu.dataBlock(2).totalProductionWords(12, 3500));
  // The first word counts ten-thousands: 12 * 10000 + 3500 = 123500, which is 44 above the 123456
  // held so far. The plant rises by the same 44, from 193023 to 193067.
  EXPECT_TRUE(probe->waitForValue(topic("116200000002/total_production"), "123500"));
  EXPECT_TRUE(probe->waitForValue(topic("plant/total_production"), "193067"));
}

TEST_F(DtudTest, DtudSharesTheLineThroughTheAdvisoryLock) {
  startDtud();
  waitUntilServed();
  // Opened separately from dtud, as flock() locks belong to an open file description. O_NONBLOCK
  // keeps open() from waiting for a carrier, O_NOCTTY keeps the terminal from becoming the
  // controlling one.
  const int fd = open(dtu.devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Taken between two refreshes; none runs while it is held.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  dtu.clearRequests();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(dtu.requests().empty()) << dtu.requests().size() << " requests while locked";
  flock(fd, LOCK_UN);
  close(fd);
  EXPECT_TRUE(dtu.waitForRequests(1, 20s));
}

}  // namespace

namespace {

TEST_F(DtudTest, DtuctlWritesBetweenTwoOfDtudsRefreshes) {
  startDtud();
  waitUntilServed();
  // dtuctl runs beside dtud on the same device and has to get the line in the gap between two
  // refreshes; 60 seconds bound the wait for the program as a whole.
  const child::Outcome outcome = child::run(
      DTUCTL_PATH,
      {"--device", dtu.devicePath(), "--timeout", "0.2", "limit", "50", "--serial", "116100000001"},
      {std::chrono::milliseconds(60000), std::nullopt});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::powerLimit), 50);
  // dtud reads the new value, and its refreshes go on.
  EXPECT_TRUE(probe->waitForValue(topic("116100000001/limit"), "50"));
  EXPECT_TRUE(probe->waitForValue(topic("116100000001/available"), "online"));
}

}  // namespace

namespace {

// A DTU that serves Modbus TCP, and one client at a time, as many do.
TEST(DtudNetwork, ServesADtuOverModbusTcpAndGivesDtuctlItsTurn) {
  sim::DtuOptions options;
  options.tcp = sim::TcpEndpoint{"127.0.0.1", 0, 1};
  sim::SimulatedDtu dtu(options);
  plant::build(dtu);
  Broker broker;
  MqttProbe probe(broker.port());
  child::Background dtud(DTUD_PATH,
                         {"--id", "test", "--device", dtu.tcpAddress(), "--mqtt-port",
                          std::to_string(broker.port()), "--interval", "0.2", "--timeout", "0.2",
                          "--mqtt-reconnect-max", "1", "--mqtt-value-topics"});
  ASSERT_TRUE(probe.waitForValue("dtu/test/116100000001/available", "online"));
  ASSERT_TRUE(probe.waitForValue("dtu/test/116200000002/available", "online"));
  for (const auto& [below, payload] : plant::expectedState()) {
    const auto seen = probe.last("dtu/test/" + below);
    ASSERT_TRUE(seen.has_value()) << below;
    EXPECT_EQ(*seen, payload) << below;
  }
  // Between two of dtud's refreshes the connection is free for another program.
  const child::Outcome outcome = child::run(
      DTUCTL_PATH,
      {"--device", dtu.tcpAddress(), "--timeout", "0.5", "limit", "50", "--serial", "116100000001"},
      {std::chrono::milliseconds(60000), std::nullopt});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::powerLimit), 50);
  EXPECT_TRUE(probe.waitForValue("dtu/test/116100000001/limit", "50"));
  dtud.signal(SIGTERM);
  const child::Outcome stopped = dtud.wait(std::chrono::seconds(20));
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace

namespace {

// Each refresh in the log, from its data read on: whether it also read the
// status blocks, and whether a write came before it.
struct LoggedRefresh {
  bool status = false;
  // True if one or more writes came after the previous data read; refreshesIn() then resets its
  // flag, so the mark is on one refresh alone.
  bool afterWrite = false;
};

// A data read, below 0xD006, opens a refresh; a read from there on counts as its status read.
// Data, status, write, data, status gives {true, false} and {true, true}. Each data read opens an
// entry, so the count is right as long as the plant's data fits in one request.
std::vector<LoggedRefresh> refreshesIn(const std::vector<sim::Request>& requests) {
  std::vector<LoggedRefresh> refreshes;
  bool wrote = false;
  for (const auto& request : requests) {
    if (request.function == plant::writeFunction) {
      wrote = true;
    } else if (request.function == 0x04 && request.address < 0xD006) {
      refreshes.push_back({false, wrote});
      wrote = false;
    } else if (request.function == 0x04 && !refreshes.empty()) {
      // A status read before the first data read belongs to a refresh whose start is not in the
      // log, so it is dropped.
      refreshes.back().status = true;
    }
  }
  return refreshes;
}

}  // namespace

TEST_F(DtudTest, StatusIsReadAtEveryNthRefreshAndAtTheRefreshAfterAWrite) {
  startDtud({"--status-every", "3"});
  waitUntilServed();
  dtu.clearRequests();
  // Nine refreshes of data, two status reads each (the plant's blocks are
  // consecutive): at least 9 + 3 requests.
  ASSERT_TRUE(dtu.waitForRequests(14, 20s));
  auto refreshes = refreshesIn(dtu.requests());
  // The log may start in the middle of a refresh: from the first whole one.
  refreshes.erase(refreshes.begin());
  // Seven in a row hold at least two with a status read when each third has one: at the latest
  // those at index 2 and 5.
  ASSERT_GE(refreshes.size(), 7u);
  std::vector<std::size_t> withStatus;
  for (std::size_t i = 0; i < refreshes.size(); ++i) {
    if (refreshes[i].status) {
      withStatus.push_back(i);
    }
  }
  ASSERT_GE(withStatus.size(), 2u) << withStatus.size();
  // Distances are compared, not positions, since the count's phase at the start of the log is
  // unknown: 1, 4, 7 passes, 1, 4, 6 does not.
  for (std::size_t i = 1; i < withStatus.size(); ++i) {
    EXPECT_EQ(withStatus[i] - withStatus[i - 1], 3u);
  }

  // A write: the next refresh reads the status blocks, whatever the count.
  dtu.clearRequests();
  const std::string command = topic("116100000001/cmd/limit");
  probe->publish(command, "40");
  ASSERT_TRUE(probe->waitForCount(command + "/result", 2));
  ASSERT_TRUE(probe->waitForValue(topic("116100000001/limit"), "40"));
  // The published limit of 40 has been awaited, so the log already contains the refresh that read
  // it back.
  const auto afterWrite = refreshesIn(dtu.requests());
  const auto first = std::find_if(afterWrite.begin(), afterWrite.end(),
                                  [](const LoggedRefresh& refresh) { return refresh.afterWrite; });
  ASSERT_NE(first, afterWrite.end());
  EXPECT_TRUE(first->status);
}

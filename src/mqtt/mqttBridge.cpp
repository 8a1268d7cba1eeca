#include "mqtt/mqttBridge.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "mqtt/discoveryConfigs.h"
#include "mqtt/stateTopics.h"

namespace {

using Json = nlohmann::ordered_json;

// What a topic under the root is as a command: <serial>/cmd/<name> or
// plant/cmd/<name>, with the name limit or power.
enum class CommandTopic {
  // A command of the bridge's; `request` says which.
  command,
  // Of the command tree's shape, but no command: `why` says why.
  malformed,
  // Another adapter's (plant/cmd/max_power), or no command topic at all.
  other,
};

CommandTopic parseCommandTopic(const std::string& rest, CommandRequest& request, std::string& why) {
  const auto slash = rest.find('/');
  if (slash == std::string::npos || rest.compare(slash, 5, "/cmd/") != 0) {
    return CommandTopic::other;
  }
  const std::string target = rest.substr(0, slash);
  const std::string name = rest.substr(slash + 5);
  if (name == "limit") {
    request.kind = CommandKind::limit;
  } else if (name == "power") {
    request.kind = CommandKind::power;
  } else if (target == "plant" || name.find('/') != std::string::npos) {
    return CommandTopic::other;
  } else {
    why = "there is no such command for a microinverter; send limit or power";
    return CommandTopic::malformed;
  }
  if (target == "plant") {
    request.serialNumber.reset();
    return CommandTopic::command;
  }
  // A serial number is a positive whole number (twelve digits on a
  // Hoymiles label); one too long for any is no serial number either.
  if (target.empty() || target.size() > 18 ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    why = "the target is neither plant nor a microinverter's serial number";
    return CommandTopic::malformed;
  }
  request.serialNumber = std::stoll(target);
  return CommandTopic::command;
}

// Topics longer than this cannot be published (MQTT's bound).
constexpr std::size_t longestTopic = 65535;

}  // namespace

std::string mqttResultPayload(const CommandResult& result) {
  Json json;
  if (result.plant) {
    json["target"] = "plant";
  } else {
    json["serial"] = std::to_string(result.serialNumber);
  }
  json["command"] = toString(result.kind);
  if (result.value) {
    if (result.kind == CommandKind::power) {
      json["value"] = *result.value != 0 ? "ON" : "OFF";
    } else {
      json["value"] = *result.value;
    }
  } else {
    json["value"] = nullptr;
  }
  json["result"] = toString(result.status);
  if (!result.reason.empty()) {
    json["reason"] = result.reason;
  }
  if (!result.unreached.empty()) {
    json["unreached"] = result.unreached;
  }
  if (result.applied) {
    json["applied"] = *result.applied;
  }
  if (result.notice) {
    json["notice"] = true;
  }
  if (result.plant && !result.microinverters.empty()) {
    Json parts = Json::array();
    for (const auto& part : result.microinverters) {
      Json entry{{"serial", std::to_string(part.serialNumber)},
                 {"result", toString(part.status)},
                 {"written", part.written}};
      if (!part.reason.empty()) {
        entry["reason"] = part.reason;
      }
      parts.push_back(std::move(entry));
    }
    json["microinverters"] = std::move(parts);
  }
  // Replaced rather than thrown: no text in a result may end the service.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MqttBridge::MqttBridge(MqttSettings settings, PlantState& state, CommandPath& commands,
                       const ServiceLog& log)
    : settings(settings),
      state(state),
      commands(commands),
      log(log),
      client(settings, log),
      root(settings.topicRoot()),
      qualities(settings.qos, settings.stateQos) {}

MqttBridge::~MqttBridge() { stop(); }

std::string MqttBridge::start() {
  const std::string problem =
      client.start([this] { onConnect(); }, [this](const IncomingMessage& m) { onMessage(m); },
                   [this] { tick(); });
  if (!problem.empty()) {
    return problem;
  }
  subscription = state.subscribe([this](const SnapshotPointer& snapshot) { onSnapshot(snapshot); });
  return {};
}

void MqttBridge::announceOffline() {
  // Set before the publish, so that a connect which finds it set repeats "offline" instead of
  // "online" and renews no subscription.
  offline = true;
  if (subscription != 0) {
    state.unsubscribe(subscription);
    subscription = 0;
  }
  client.publish(root + "/status", "offline", true);
  // No command may arrive after the line thread has answered the waiting
  // ones: once the broker confirms, every command it sent is in.
  client.stopListening(std::chrono::seconds(2));
}

// Can run twice, as it does when the destructor follows an explicit call: the second time there is
// no subscription left and the client has already stopped. The client publishes "offline" again
// because it waits for that copy's acknowledgement when the QoS is above 0.
void MqttBridge::stop() {
  announceOffline();
  client.stop(root + "/status", "offline");
}

void MqttBridge::onConnect() {
  // A clean session forgets subscriptions, and a broker that restarted
  // forgot the retained state: renew both.
  if (offline) {
    client.publish(root + "/status", "offline", true);
    return;
  }
  client.publish(root + "/status", "online", true);
  client.subscribe(root + "/+/cmd/+");
  // Another service under the same topics (another dtud with this id)
  // shows there: its "online", or its last will as the broker passes it on.
  client.subscribe(root + "/status", MqttClient::Delivery::othersLive);
  if (settings.discovery) {
    client.subscribe(settings.discoveryPrefix + "/status");
  }
  publishAll();
  std::lock_guard<std::mutex> lock(extensionsMutex);
  for (const auto& [id, extension] : extensions) {
    if (extension.onConnect) {
      extension.onConnect();
    }
  }
}

int MqttBridge::attach(Extension extension) {
  std::lock_guard<std::mutex> lock(extensionsMutex);
  // Numbers start at 1 and are not reused. An adapter attached during a session gets its first
  // `onConnect` at the next connect.
  extensions[++lastExtension] = std::move(extension);
  return lastExtension;
}

void MqttBridge::detach(int id) {
  std::lock_guard<std::mutex> lock(extensionsMutex);
  extensions.erase(id);
}

void MqttBridge::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (!republishWanted || now < lastRepublish + republishInterval) {
    return;
  }
  publishAll();
}

void MqttBridge::publishAll() {
  republishWanted = false;
  lastRepublish = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(publishing);
  const SnapshotPointer snapshot = state.latest();
  lastPublished = snapshot->sequence;
  publishConfigs(*snapshot);
  // Everything again, at its full quality of service.
  qualities.clear();
  valueTopicsCleared.clear();
  publishState(*snapshot);
}

void MqttBridge::publishState(const PlantSnapshot& snapshot) {
  if (!settings.valueTopics) {
    for (const auto& microinverter : snapshot.microinverters) {
      if (microinverter.available && valueTopicsCleared.insert(microinverter.serialNumber).second) {
        for (const auto& removal : valueTopicRemovals(microinverter, root)) {
          client.publishAt(settings.qos, removal.topic, removal.payload, true);
        }
      }
    }
  }
  for (const auto& message : stateMessages(snapshot, root, settings.retain, settings.valueTopics)) {
    client.publishAt(qualities.of(message), message.topic, message.payload, message.retain);
  }
}

void MqttBridge::publishConfigs(const PlantSnapshot& snapshot) {
  if (!settings.discovery || !snapshot.discovered) {
    return;
  }
  std::map<long long, std::vector<int>> now;
  for (const auto& microinverter : snapshot.microinverters) {
    std::vector<int>& ports = now[microinverter.serialNumber];
    for (const auto& port : microinverter.ports) {
      ports.push_back(port.number);
    }
  }
  for (const auto& [serial, ports] : configured) {
    if (now.count(serial) == 0) {
      // No longer behind the DTU: its entities go from Home Assistant.
      for (const auto& topic : microinverterConfigTopics(serial, ports, settings)) {
        client.publishConfig(topic, "");
      }
      client.publish(root + "/" + std::to_string(serial) + "/available", "offline", true);
      qualities.sent(root + "/" + std::to_string(serial) + "/available", "offline");
      log.info("microinverter " + std::to_string(serial) +
               " is no longer behind the DTU; removed its Home Assistant entities");
    }
  }
  for (const auto& message : discoveryMessages(snapshot, settings)) {
    client.publishConfig(message.topic, message.payload);
  }
  {
    std::lock_guard<std::mutex> lock(extensionsMutex);
    for (const auto& [id, extension] : extensions) {
      if (extension.discoveryConfigs) {
        for (const auto& message : extension.discoveryConfigs(snapshot)) {
          client.publish(message.topic, message.payload, true);
        }
      }
    }
  }
  configured = std::move(now);
}

void MqttBridge::onSnapshot(const SnapshotPointer& snapshot) {
  if (!client.connected()) {
    return;
  }
  std::lock_guard<std::mutex> lock(publishing);
  if (snapshot->sequence <= lastPublished) {
    return;
  }
  lastPublished = snapshot->sequence;
  bool plantChanged = false;
  if (snapshot->discovered) {
    std::map<long long, std::vector<int>> now;
    for (const auto& microinverter : snapshot->microinverters) {
      std::vector<int>& ports = now[microinverter.serialNumber];
      for (const auto& port : microinverter.ports) {
        ports.push_back(port.number);
      }
    }
    plantChanged = now != configured;
  }
  if (plantChanged) {
    publishConfigs(*snapshot);
  }
  publishState(*snapshot);
}

void MqttBridge::onMessage(const IncomingMessage& message) {
  if (takeOwnMessage(message)) {
    return;
  }
  std::lock_guard<std::mutex> lock(extensionsMutex);
  for (const auto& [id, extension] : extensions) {
    if (extension.onMessage) {
      extension.onMessage(message);
    }
  }
}

bool MqttBridge::takeOwnMessage(const IncomingMessage& message) {
  if (settings.discovery && message.topic == settings.discoveryPrefix + "/status") {
    if (message.payload == "online") {
      // Home Assistant is back: everything again, but at most once a
      // while, however often it says so (tick() does what had to wait).
      republishWanted = true;
      tick();
    }
    return true;
  }
  if (message.topic.compare(0, root.size() + 1, root + "/") != 0) {
    return false;
  }
  if (message.topic == root + "/status") {
    onForeignStatus(message.payload);
    return true;
  }
  CommandRequest request;
  std::string malformed;
  const CommandTopic kind =
      parseCommandTopic(message.topic.substr(root.size() + 1), request, malformed);
  if (kind == CommandTopic::other) {
    return false;
  }
  if (message.retained) {
    // Applied at every restart otherwise, long after anyone meant it.
    log.warning("ignored a retained command on " + message.topic +
                "; commands must not be retained (clear it with mosquitto_pub -r -n -t " +
                message.topic + ")");
    return true;
  }
  if (kind == CommandTopic::malformed) {
    // Answered as an invalid command, so that its sender learns what is
    // wrong; nothing of the topic is repeated in the answer.
    const Json result{{"target", nullptr},   {"command", nullptr},  {"value", nullptr},
                      {"result", "invalid"}, {"reason", malformed}, {"applied", false}};
    deliverAnswer(message.topic, message, result.dump());
    return true;
  }
  request.payload = message.payload;
  request.sentAt = message.receivedAt;
  if (message.expiry) {
    request.expiresAt = message.receivedAt + *message.expiry;
  }
  IncomingMessage origin;
  origin.topic = message.topic;
  origin.responseTopic = message.responseTopic;
  origin.correlationData = message.correlationData;
  commands.submit(request, [this, origin](const CommandResult& result) {
    answer(origin.topic, origin, result);
  });
  return true;
}

void MqttBridge::onForeignStatus(const std::string& payload) {
  client.yieldAfterLoss();
  const auto now = std::chrono::steady_clock::now();
  if (!foreignStatusSaid || now > *foreignStatusSaid + std::chrono::minutes(10)) {
    foreignStatusSaid = now;
    log.error("another MQTT client publishes dtud's status on " + root + "/status (" +
              (payload == "online" || payload == "offline" ? payload : std::string("a message")) +
              "): another dtud with the id '" + settings.id +
              "'? Give every dtud an id of its own (id, or --id)");
  }
  // What this dtud says of itself stays the truth on the broker.
  if (!offline && payload != "online") {
    client.publish(root + "/status", "online", true);
  }
}

void MqttBridge::answer(const std::string& commandTopic, const IncomingMessage& request,
                        const CommandResult& result) {
  deliverAnswer(commandTopic, request, mqttResultPayload(result));
}

std::string MqttBridge::responseTopicProblem(const std::string& topic) const {
  const auto under = [&topic](const std::string& tree) {
    return topic == tree || topic.compare(0, tree.size() + 1, tree + "/") == 0;
  };
  if (topic.find_first_of("+#") != std::string::npos || topic.rfind('$', 0) == 0) {
    return "it is no topic one may publish on";
  }
  if (under(root) || (settings.discovery && under(settings.discoveryPrefix))) {
    // There an answer could pass for dtud's own state, a command or a
    // Home Assistant config.
    return "it lies among dtud's own topics (" + root + "/..." +
           (settings.discovery ? ", " + settings.discoveryPrefix + "/..." : std::string()) + ")";
  }
  return {};
}

void MqttBridge::deliverAnswer(const std::string& commandTopic, const IncomingMessage& request,
                               const std::string& payload) {
  // Kept while the broker is away: the outcome happened on the line either way.
  if (commandTopic.size() + 7 <= longestTopic) {
    client.deliver(commandTopic + "/result", payload);
  } else {
    log.warning("a command's topic is too long to answer on; its result: " + payload);
  }
  if (request.responseTopic.empty()) {
    return;
  }
  const std::string problem = responseTopicProblem(request.responseTopic);
  if (problem.empty()) {
    client.deliver(request.responseTopic, payload, request.correlationData);
    return;
  }
  // Said sparsely: a sender may send thousands.
  const auto refused = ++refusedResponseTopics;
  if (refused == 1 || refused == 10 || refused == 100 || refused % 1000 == 0) {
    log.warning("answered a command only on its result topic, not on its response topic " +
                request.responseTopic + ": " + problem + " (" + std::to_string(refused) +
                " so far)");
  }
}

#ifndef HOYMILES_MQTT_MQTT_BRIDGE_H
#define HOYMILES_MQTT_MQTT_BRIDGE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mqtt/mqttClient.h"
#include "mqtt/mqttSettings.h"
#include "mqtt/stateTopics.h"
#include "service/commandPath.h"
#include "service/plantState.h"
#include "service/serviceLog.h"

// The plant on MQTT: publishes each snapshot's state topics, the Home
// Assistant discovery configs, the service's status and the results of
// commands, and hands command messages to the command path. It holds no
// plant rule of its own.
//
// Commands: <root>/<serial>/cmd/{limit,power} and <root>/plant/cmd/{limit,power};
// results, not retained, on the command's topic + "/result" and, with MQTT 5,
// also on the request's response topic with its correlation data. Retained
// command messages are ignored.
//
// Other adapters (the plant control's topics) ride on the same connection,
// so the service is one client with one last will.
class MqttBridge {
 public:
  // Another adapter's topics. Both are called on the network thread:
  // `onConnect` after every connect, once the bridge has said "online" and
  // renewed its own subscriptions (among them <root>/+/cmd/+, so an
  // adapter subscribes only to topics outside it); `onMessage` with every
  // message that is none of the bridge's own.
  struct Extension {
    MqttClient::ConnectHandler onConnect;
    MqttClient::MessageHandler onMessage;
    // Its own Home Assistant configs for a plant, published with the
    // bridge's whenever those are (under the bridge's publishing lock: it
    // must only build them).
    std::function<std::vector<MqttMessage>(const PlantSnapshot&)> discoveryConfigs;
  };

  MqttBridge(MqttSettings settings, PlantState& state, CommandPath& commands,
             const ServiceLog& log);
  ~MqttBridge();

  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // Connects in the background; empty text or what is wrong.
  std::string start();
  // Publishes "offline" on the status topic and stops publishing the plant;
  // results of commands still go out.
  void announceOffline();
  // The same, then disconnects.
  void stop();

  // Adds an adapter; `detach` with the number it gives removes it, and
  // returns only once no call into it is under way.
  int attach(Extension extension);
  void detach(int id);
  // The connection, for what an attached adapter publishes and subscribes.
  MqttClient& connection() { return client; }
  // Answers a command given on `commandTopic`: on its result topic, and on
  // the request's MQTT 5 response topic with its correlation data, unless
  // that lies among dtud's own topics or Home Assistant's, where an answer
  // could pass for dtud's state, a command or a config (said in the log).
  void deliverAnswer(const std::string& commandTopic, const IncomingMessage& request,
                     const std::string& payload);
  // Why dtud does not answer on `topic` as a response topic; empty when it does.
  std::string responseTopicProblem(const std::string& topic) const;
  const std::string& topicRoot() const { return root; }
  const MqttSettings& mqttSettings() const { return settings; }

 private:
  void onConnect();
  void onMessage(const IncomingMessage& message);
  // True when the message is one of the bridge's own topics.
  bool takeOwnMessage(const IncomingMessage& message);
  void onSnapshot(const SnapshotPointer& snapshot);
  // The latest snapshot's configs and state (it takes `publishing`).
  void publishAll();
  // A republish that had to wait for its turn, on the network thread.
  void tick();
  // Under `publishing`.
  void publishConfigs(const PlantSnapshot& snapshot);
  void answer(const std::string& commandTopic, const IncomingMessage& request,
              const CommandResult& result);
  // Another client published on dtud's status topic; network thread.
  void onForeignStatus(const std::string& payload);

  MqttSettings settings;
  PlantState& state;
  CommandPath& commands;
  const ServiceLog& log;
  MqttClient client;
  int subscription = 0;
  std::atomic<bool> offline{false};
  std::string root;

  // One publisher at a time (the line thread's snapshots, the network
  // thread's reconnects), so the broker never keeps an older snapshot's
  // values after a newer one's.
  std::mutex publishing;
  std::uint64_t lastPublished = 0;
  // The plant whose configs are on the broker: serial -> port numbers.
  std::map<long long, std::vector<int>> configured;
  // Since the connection was made; under `publishing`.
  StateQualities qualities;
  // The microinverters whose value topics were emptied on this connection
  // (without value topics).
  std::set<long long> valueTopicsCleared;
  // The state messages of a snapshot to the client, each at its quality of
  // service; under `publishing`.
  void publishState(const PlantSnapshot& snapshot);

  // Home Assistant's "online" asks for everything again; a flood of them
  // gets one republish at most every `republishInterval`. Network thread only.
  static constexpr std::chrono::seconds republishInterval{5};
  bool republishWanted = false;
  std::chrono::steady_clock::time_point lastRepublish;

  std::atomic<std::uint64_t> refusedResponseTopics{0};
  // When the other client was last said; network thread.
  std::optional<std::chrono::steady_clock::time_point> foreignStatusSaid;

  // Held while an extension is called, so that detach waits for the call.
  std::mutex extensionsMutex;
  std::map<int, Extension> extensions;
  int lastExtension = 0;
};

// The result of a command as the JSON payload of its result message.
std::string mqttResultPayload(const CommandResult& result);

#endif

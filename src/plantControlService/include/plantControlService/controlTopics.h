#ifndef HOYMILES_CONTROL_LOOP_CONTROL_TOPICS_H
#define HOYMILES_CONTROL_LOOP_CONTROL_TOPICS_H

#include <map>
#include <mutex>
#include <string>

#include "mqtt/mqttBridge.h"
#include "plantControlService/plantControlService.h"
#include "service/serviceLog.h"

// The plant control on MQTT, a thin adapter on the bridge's connection:
//   <root>/plant/cmd/max_power   a cap ("800W", "60%", "none"), not retained;
//   <root>/plant/cmd/mode        "strict" or "adaptive";
//   <root>/plant/cmd/zero_export "ON" or "OFF";
//                                each with its result on .../<name>/result
//   <root>/plant/control/mode, .../zero_export, .../target
//   <root>/plant/control/max_power     the cap in W, or None
//   <root>/plant/control/problem       what is wrong, JSON
//   <root>/plant/control/computation   the last decision, JSON
//   <root>/plant/control/writes        each microinverter's last write, JSON
// and, where zero export is configured, the grid meter's topic. Its Home
// Assistant entities go out with the bridge's discovery configs.
class ControlTopics {
 public:
  // Attaches to `bridge`, before the bridge starts.
  ControlTopics(MqttBridge& bridge, PlantControlService& loop, const ServiceLog& log);
  ~ControlTopics();

  ControlTopics(const ControlTopics&) = delete;
  ControlTopics& operator=(const ControlTopics&) = delete;

  // Starts the loop, whose every new status is published; empty, or why not.
  std::string start();
  // Stops the loop and leaves the bridge.
  void stop();

  // The status as the payloads of the control topics, topic by topic.
  static std::vector<std::pair<std::string, std::string>> statusMessages(
      const ControlStatus& status, const std::string& root);

 private:
  void onConnect();
  void onMessage(const IncomingMessage& message);
  void publish(const ControlStatus& status);

  MqttBridge& bridge;
  MqttClient& client;
  PlantControlService& loop;
  const ServiceLog& log;
  std::string root;
  int attachment = 0;
  bool started = false;
  // What is on the broker, so that only changes go out; forgotten on each
  // connect, since a broker that restarted forgot it too.
  std::mutex mutex;
  std::map<std::string, std::string> published;
};

#endif

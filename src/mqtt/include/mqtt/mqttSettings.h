#ifndef HOYMILES_MQTT_MQTT_SETTINGS_H
#define HOYMILES_MQTT_MQTT_SETTINGS_H

#include <string>

// How dtud reaches its broker and names its topics.
struct MqttSettings {
  std::string host = "127.0.0.1";
  int port = 1883;
  // Empty: "dtud-<id>".
  std::string clientId;
  int keepalive = 30;
  // Topics are <base>/<id>/...; the id tells several DTUs on one broker apart.
  std::string base = "dtu";
  std::string id;
  // State topics are retained, so a consumer that comes later sees the plant.
  bool retain = true;
  // Status, availability, discovery configs and command results.
  int qos = 1;
  // The values, which every refresh publishes again: QoS 0 costs the
  // broker and dtud a third of QoS 1's work per message.
  int stateQos = 0;
  // Each value on a topic of its own besides the microinverter's one JSON
  // state message: ten times the messages, for consumers that read single
  // topics.
  bool valueTopics = false;

  // Empty username: no authentication. The password is never logged.
  std::string username;
  std::string password;
  // A file whose first line is the password, read at start; it wins over
  // `password`, so the configuration file can be readable by all.
  std::string passwordFile;

  // TLS when a CA file or directory is set.
  std::string caFile;
  std::string caPath;
  std::string certFile;
  std::string keyFile;
  bool tlsInsecure = false;

  // Home Assistant discovery.
  bool discovery = true;
  std::string discoveryPrefix = "homeassistant";
  // Per-port DC values as entities; off for very large plants.
  bool portEntities = true;

  // Back-off between reconnects, in seconds: doubles from min to max.
  int reconnectMin = 1;
  int reconnectMax = 60;

  // Answers to commands kept while the broker is away, sent when it is
  // back; beyond this many the oldest are dropped (and said so).
  int answerBacklog = 1000;

  // <base>/<id>
  std::string topicRoot() const { return base + "/" + id; }
};

#endif

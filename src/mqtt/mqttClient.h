#ifndef HOYMILES_MQTT_MQTT_CLIENT_H
#define HOYMILES_MQTT_MQTT_CLIENT_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mqttSettings.h"
#include "serviceLog.h"

struct mosquitto;

// A received message with what MQTT 5 tells about it.
struct IncomingMessage {
  std::string topic;
  std::string payload;
  // Retained on the broker (as published, also for live messages).
  bool retained = false;
  // MQTT 5 request/response: where the answer goes and what it carries back.
  std::string responseTopic;
  std::string correlationData;
};

// A thin adapter over libmosquitto: its own network thread, MQTT 5, a
// retained last will "offline" on <root>/status, reconnects with back-off,
// credentials and TLS from the settings. Publish and subscribe are safe to
// call from any thread.
class MqttClient {
 public:
  // Called on the network thread after every successful connect, so the
  // caller can publish "online" and renew its subscriptions there.
  using ConnectHandler = std::function<void()>;
  using MessageHandler = std::function<void(const IncomingMessage&)>;

  MqttClient(MqttSettings settings, const ServiceLog& log);
  ~MqttClient();

  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Sets everything up and starts connecting in the background (a broker
  // that is not there yet is retried). An empty text, or what is wrong
  // with the settings (one line, without secrets).
  std::string start(ConnectHandler onConnect, MessageHandler onMessage);
  // Publishes `lastWords` (topic, payload, retained) if connected, then
  // disconnects and stops the network thread.
  void stop(const std::string& lastTopic, const std::string& lastPayload);

  // False when not connected or the library refused the message.
  bool publish(const std::string& topic, const std::string& payload, bool retain,
               const std::string& correlationData = {});
  // The same at a chosen quality of service.
  bool publishAt(int qos, const std::string& topic, const std::string& payload, bool retain);
  // Subscribes with "retain as published", so a retained command is known
  // for one even when it arrives live.
  bool subscribe(const std::string& pattern);

  // Connected, and the connect handler has run (subscriptions renewed).
  bool connected() const { return sessionReady.load(); }

  // The library's callbacks, on its network thread.
  void handleConnect(int reason);
  void handleDisconnect(int reason);
  void handleMessage(const IncomingMessage& message);
  void handleLibraryError(const std::string& text);

 private:
  MqttSettings settings;
  const ServiceLog& log;
  mosquitto* client = nullptr;
  ConnectHandler onConnect;
  MessageHandler onMessage;
  std::atomic<bool> isConnected{false};
  std::atomic<bool> sessionReady{false};
  std::atomic<bool> wasConnected{false};
  bool started = false;
  int lastConnectFailure = -1;
  // libmosquitto's network thread reconnects only a client that was
  // connected once; until then this thread keeps trying, with back-off.
  void keepConnecting();
  void stopConnector();
  std::thread connector;
  std::mutex connectorMutex;
  std::condition_variable connectorWake;
  bool connectorStop = false;
  std::string lastLibraryError;
};

// The password for the settings: the first line of `passwordFile` when one is
// given, otherwise `password`. Empty text and a problem when the file
// cannot be read.
struct PasswordLookup {
  std::string password;
  std::string problem;
};
PasswordLookup passwordOf(const MqttSettings& settings);

#endif

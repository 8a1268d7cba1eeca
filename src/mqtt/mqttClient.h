#ifndef HOYMILES_MQTT_MQTT_CLIENT_H
#define HOYMILES_MQTT_MQTT_CLIENT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// A thin adapter over libmosquitto: a network thread of its own, MQTT 5, a
// retained last will "offline" on <root>/status, reconnects with back-off
// (also after the broker refused the credentials or the TLS handshake
// failed: the password file is read again before each attempt), credentials
// and TLS from the settings. Publish and subscribe are safe to call from any
// thread.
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
  // Stops taking messages, publishes `lastTopic` (retained) if connected,
  // waits a few seconds at most for the broker to acknowledge every answer
  // given to deliver(), then disconnects and stops the network thread.
  void stop(const std::string& lastTopic, const std::string& lastPayload);

  // False when not connected or the library refused the message.
  bool publish(const std::string& topic, const std::string& payload, bool retain,
               const std::string& correlationData = {});
  // The same at a chosen quality of service.
  bool publishAt(int qos, const std::string& topic, const std::string& payload, bool retain);
  // A message that must arrive once, whenever the broker is there (the
  // answer to a command): at QoS 1 at least, not retained, handed to the
  // library while connected and kept in order while the broker is away.
  // At most `answerBacklog` wait; beyond that the oldest is dropped.
  void deliver(const std::string& topic, const std::string& payload,
               const std::string& correlationData = {});
  // Subscribes with "retain as published", so a retained command is known
  // for one even when it arrives live. Refused once stopListening() ran.
  bool subscribe(const std::string& pattern);
  // Unsubscribes from everything subscribed and waits (at most `patience`)
  // for the broker to confirm, so that every message it sent before is in.
  void stopListening(std::chrono::milliseconds patience);

  // Connected, and the connect handler has run (subscriptions renewed).
  bool connected() const { return sessionReady.load(); }

  // The library's callbacks, on the network thread.
  void handleConnect(int reason);
  void handleDisconnect(int reason);
  void handleMessage(const IncomingMessage& message);
  void handlePublished(int messageId, int reason);
  void handleUnsubscribed(int messageId);
  void handleLibraryError(const std::string& text);

 private:
  struct Answer {
    std::string topic;
    std::string payload;
    std::string correlationData;
  };

  void run();
  // One attempt: connect, then serve the connection until it ends.
  int attempt();
  // One round of a connection that is up: read, write, keep alive.
  int serveRound();
  void refreshPassword();
  void reportFailure(int rc);
  void say(const std::string& problem, const std::string& text);
  // Hands waiting answers to the library while connected; under `answersMutex`.
  void sendWaitingAnswers();
  int publishNow(int qos, const std::string& topic, const std::string& payload, bool retain,
                 const std::string& correlationData, int* messageId);

  MqttSettings settings;
  const ServiceLog& log;
  std::string where;  // host:port
  mosquitto* client = nullptr;
  ConnectHandler onConnect;
  MessageHandler onMessage;
  std::atomic<bool> isConnected{false};
  std::atomic<bool> sessionReady{false};
  std::atomic<bool> wasConnected{false};
  bool started = false;

  std::thread network;
  // Written to by every thread that queues a packet, so the network
  // thread, waiting on the socket, sends it at once.
  int wakePipe[2] = {-1, -1};
  // A byte is in the pipe already: a burst of publishes writes one.
  std::atomic<bool> wakePending{false};
  void wakeNetwork();
  std::mutex stateMutex;
  std::condition_variable stateChanged;
  bool stopping = false;
  std::chrono::steady_clock::time_point stopDeadline;
  // What went wrong in the current attempt, and what was said last.
  int refusal = 0;
  std::string libraryError;
  std::string lastSaid;
  std::string password;
  bool passwordProblemSaid = false;
  bool listening = true;
  std::vector<std::string> subscriptions;
  int unsubscribesPending = 0;
  bool connectedThisAttempt = false;

  std::mutex answersMutex;
  std::deque<Answer> waitingAnswers;
  std::set<int> answersInFlight;
  std::condition_variable answersSettled;
  std::size_t droppedAnswers = 0;
  std::size_t droppedSinceSaid = 0;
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

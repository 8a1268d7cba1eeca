#ifndef HOYMILES_MQTT_MQTT_CLIENT_H
#define HOYMILES_MQTT_MQTT_CLIENT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mqtt/mqttSettings.h"
#include "service/arrivalStamp.h"
#include "service/serviceLog.h"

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
  // When it arrived (see ArrivalStamp: earlier when the network thread was
  // held up as it came), and the MQTT 5 message expiry the broker passed
  // on: how long after its arrival it is stale.
  std::chrono::steady_clock::time_point receivedAt = std::chrono::steady_clock::now();
  std::optional<std::chrono::seconds> expiry;
};

// A thin adapter over libmosquitto: a network thread of its own, MQTT 5, a
// retained last will "offline" on <root>/status, reconnects with back-off
// (also after the broker refused the credentials or the TLS handshake
// failed: the password file is read again before each attempt), credentials
// and TLS from the settings. Publish and subscribe are safe to call from any
// thread.
//
// What is published waits in three lanes and goes to the library a window
// at a time, so that neither a flood of republishing nor a slow broker
// piles messages up in memory: the answers to commands first, in order and
// each one; then the state (values, availability, status), then the
// discovery configs, in each of the two the newest message of a topic in
// the place of one still waiting. Memory thus stays bounded by the topics
// and the answers, whatever comes in.
class MqttClient {
 public:
  // Called on the network thread after every successful connect, so the
  // caller can publish "online" and renew its subscriptions there.
  using ConnectHandler = std::function<void()>;
  using MessageHandler = std::function<void(const IncomingMessage&)>;
  // Called on the network thread at least once a second while connected.
  using TickHandler = std::function<void()>;

  // Answers kept while connected before the oldest are dropped: a bound
  // for commands that come faster than the broker takes their answers.
  static constexpr std::size_t answersKeptWhileConnected = 20000;

  MqttClient(MqttSettings settings, const ServiceLog& log);
  ~MqttClient();

  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Sets everything up and starts connecting in the background (a broker
  // that is not there yet is retried). An empty text, or what is wrong
  // with the settings (one line, without secrets).
  std::string start(ConnectHandler onConnect, MessageHandler onMessage, TickHandler onTick = {});
  // Stops taking messages, publishes `lastTopic` (retained) if connected,
  // waits a few seconds at most for the broker to acknowledge every answer
  // given to deliver(), then disconnects and stops the network thread.
  void stop(const std::string& lastTopic, const std::string& lastPayload);

  // State, at the settings' quality of service: queued in its lane while
  // connected, the newest of a topic in the place of one waiting (at the
  // higher of their two qualities of service). False
  // when not connected (the connect handler publishes it all again).
  bool publish(const std::string& topic, const std::string& payload, bool retain);
  // The same at a chosen quality of service.
  bool publishAt(int qos, const std::string& topic, const std::string& payload, bool retain);
  // A discovery config (retained), in the last lane.
  bool publishConfig(const std::string& topic, const std::string& payload);
  // A message that must arrive once, whenever the broker is there (the
  // answer to a command): at QoS 1 at least, not retained, first of all,
  // kept in order while the broker is away. At most `answerBacklog` wait
  // while the broker is away, and `answersKeptWhileConnected` while it is
  // there; beyond that the oldest is dropped, and the log says which.
  void deliver(const std::string& topic, const std::string& payload,
               const std::string& correlationData = {});
  // How a subscription's messages come.
  enum class Delivery {
    // With the retain flag as published: a retained command is known for
    // one even when it arrives live.
    asPublished,
    // Only a message the broker had stored comes flagged retained (one
    // published before the subscription, of unknown age).
    storedFlagged,
    // Only what other clients publish from now on: none of this client's
    // own, nothing stored.
    othersLive,
  };
  // Refused once stopListening() ran.
  bool subscribe(const std::string& pattern, Delivery delivery = Delivery::asPublished);
  // Another client acts under dtud's topics (another dtud with its id):
  // when the connection is lost in the next while (taken by the other,
  // which has the same client id), the next attempt waits longer, so that
  // the two do not take the session from each other once a second.
  void yieldAfterLoss();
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
  struct Outgoing {
    std::string topic;
    std::string payload;
    std::string correlationData;
    int qos = 0;
    bool retain = false;
  };
  enum class Lane { answer, state, config };
  // A lane where a topic waits at most once: the newest message takes the
  // place of the one waiting.
  class Coalesced {
   public:
    void push(Outgoing message);
    bool empty() const { return order.empty(); }
    Outgoing pop();
    void clear();

   private:
    std::list<Outgoing> order;
    std::unordered_map<std::string, std::list<Outgoing>::iterator> byTopic;
  };
  struct InLibrary {
    Lane lane;
    int qos;
  };

  void run();
  // One attempt: connect, then serve the connection until it ends.
  int attempt();
  // One round of a connection that is up: read, write, keep alive.
  int serveRound();
  void refreshPassword();
  void reportFailure(int rc);
  void say(const std::string& problem, const std::string& text);
  // Hands what waits to the library, lane by lane, as the windows allow;
  // under `outboxMutex`.
  void pump();
  bool queue(Lane lane, Outgoing message);
  // Drops the oldest answers beyond `most`, for `why`; under `outboxMutex`.
  void trimAnswers(std::size_t most, bool brokerAway);
  int publishNow(int qos, const std::string& topic, const std::string& payload, bool retain,
                 const std::string& correlationData, int* messageId);

  MqttSettings settings;
  const ServiceLog& log;
  std::string where;  // host:port
  std::string clientId;
  // The broker said another client took the session (the same client id),
  // or another client was seen under dtud's topics lately (until then).
  bool takenOver = false;
  std::chrono::steady_clock::time_point yieldUntil;
  // Connections lost in a row, each within `shortConnection` of being made
  // and each made at the first attempt after the one before was lost.
  static constexpr int lossesForTakeover = 3;
  static constexpr std::chrono::seconds shortConnection{5};
  int shortLosses = 0;
  int failedAttempts = 0;
  std::chrono::steady_clock::time_point connectedAt;
  // After each attempt (`connected`: it connected, and the connection has
  // ended): true once that looks like another client taking the session
  // again and again; under `stateMutex`.
  bool sessionTakenAgain(bool connected);
  // The pause before connecting again after that.
  std::chrono::seconds takenOverPause() const {
    return std::chrono::seconds(std::max(settings.reconnectMax, 60));
  }
  mosquitto* client = nullptr;
  ConnectHandler onConnect;
  MessageHandler onMessage;
  TickHandler onTick;
  std::atomic<bool> isConnected{false};
  std::atomic<bool> sessionReady{false};
  std::atomic<bool> wasConnected{false};
  bool started = false;

  std::thread network;
  // The network thread's: when what it reads arrived.
  ArrivalStamp arrival;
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

  std::mutex outboxMutex;
  std::deque<Outgoing> answers;
  Coalesced state;
  Coalesced configs;
  // What the library holds of ours, by message id, until it is sent (QoS 0)
  // or acknowledged.
  std::map<int, InLibrary> inLibrary;
  std::size_t answersInLibrary = 0;
  std::size_t othersInLibrary = 0;
  std::condition_variable answersSettled;
  // Answers dropped since the start: while the broker was away, and while
  // commands came faster than it took their answers.
  std::size_t droppedAway = 0;
  std::size_t droppedFlood = 0;
  std::size_t droppedAwaySinceSaid = 0;
  bool floodSaid = false;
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

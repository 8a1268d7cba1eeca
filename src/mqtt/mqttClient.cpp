#include "mqtt/mqttClient.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "service/plainFile.h"

namespace {

using Clock = std::chrono::steady_clock;

// libmosquitto wants one global initialisation before any client.
void initialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string why(int rc) { return mosquitto_strerror(rc); }

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The network thread waits at most this long, in the library or on the
// socket; a packet queued by another thread wakes it at once.
constexpr int loopTimeoutMilliseconds = 1000;
// Packets read before the next write, so that a flood cannot hold up the
// answers for long; fewer while many answers wait, so that the broker's
// acknowledgements of them are read between the commands and the broker
// holds back the rest of a flood (TCP pushes back on it).
constexpr int readsPerRound = 1000;
constexpr int readsPerRoundWhileAnswersWait = 20;
constexpr std::size_t answersWaitingForFewerReads = 1000;
// Messages handed to the library and not yet sent (QoS 0) or acknowledged:
// a broker that stops acknowledging holds at most this many of each kind
// in the library's memory. Answers have a window of their own, so that
// they never wait behind a republish of every config.
constexpr std::size_t answersInLibraryLimit = 100;
constexpr std::size_t othersInLibraryLimit = 100;
// How long a stop waits for the broker to acknowledge the last answers.
constexpr auto answerPatience = std::chrono::seconds(5);
// How long `stop` waits for unsubscribe confirmations. It costs nothing if `stopListening` has run
// before, as that call then returns at once.
constexpr auto unsubscribePatience = std::chrono::seconds(2);
// The time the network thread still gets, after a stop is requested, to send what is queued and
// close the session.
constexpr auto disconnectPatience = std::chrono::seconds(2);

}  // namespace

PasswordLookup passwordOf(const MqttSettings& settings) {
  PasswordLookup lookup;
  if (settings.passwordFile.empty()) {
    lookup.password = settings.password;
    return lookup;
  }
  std::string why;
  const auto line = firstLineOf(settings.passwordFile, why);
  if (!line) {
    lookup.problem = "cannot read the MQTT password file " + settings.passwordFile + " (" + why +
                     "); check that it is a file and that dtud may read it";
    return lookup;
  }
  lookup.password = *line;
  return lookup;
}

// The parameter has been moved from when `where` is built, hence `this->settings`. Members
// initialise in declaration order, so `settings` must be declared before `where`.
MqttClient::MqttClient(MqttSettings settings, const ServiceLog& log)
    : settings(std::move(settings)),
      log(log),
      where(this->settings.host + ":" + std::to_string(this->settings.port)) {}

// After `stop` only the client and the pipe are left to release. Without it, this ends the thread
// without waiting for answers. The join comes before `mosquitto_destroy` and the closes because
// the thread uses both the client and the pipe.
MqttClient::~MqttClient() {
  if (started) {
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      stopping = true;
      // A deadline of now makes `attempt` leave after its current round even if the session is
      // still up.
      stopDeadline = Clock::now();
    }
    stateChanged.notify_all();
    mosquitto_disconnect(client);
    wakeNetwork();
    if (network.joinable()) {
      network.join();
    }
  }
  if (client != nullptr) {
    mosquitto_destroy(client);
  }
  for (int& fd : wakePipe) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

// Only the first wake since the last drain writes a byte: a hundred publishes in a row cost one
// write. Before `start` has made the pipe this does nothing.
void MqttClient::wakeNetwork() {
  if (wakePipe[1] >= 0 && !wakePending.exchange(true)) {
    const char byte = 1;
    // A full pipe wakes the thread as well.
    [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
  }
}

void MqttClient::Coalesced::push(Outgoing message) {
  const auto found = byTopic.find(message.topic);
  if (found != byTopic.end()) {
    // A change of availability waiting at QoS 1 keeps it when the same
    // word comes again at QoS 0.
    message.qos = std::max(message.qos, found->second->qos);
    *found->second = std::move(message);
    return;
  }
  order.push_back(std::move(message));
  byTopic[order.back().topic] = std::prev(order.end());
}

MqttClient::Outgoing MqttClient::Coalesced::pop() {
  Outgoing message = std::move(order.front());
  order.pop_front();
  byTopic.erase(message.topic);
  return message;
}

void MqttClient::Coalesced::clear() {
  order.clear();
  byTopic.clear();
}

std::string MqttClient::start(ConnectHandler connectHandler, MessageHandler messageHandler,
                              TickHandler tickHandler) {
  initialiseLibrary();
  onConnect = std::move(connectHandler);
  onMessage = std::move(messageHandler);
  onTick = std::move(tickHandler);
  clientId = settings.clientId.empty() ? "dtud-" + settings.id : settings.clientId;
  client = mosquitto_new(clientId.c_str(), true, this);
  if (client == nullptr) {
    return "cannot make an MQTT client: out of memory";
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Our own thread runs the library's loop; publishes from other threads
  // are queued for it.
  mosquitto_threaded_set(client, true);

  mosquitto_connect_v5_callback_set(
      client, [](mosquitto*, void* self, int reason, int, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->handleConnect(reason);
      });
  mosquitto_disconnect_v5_callback_set(
      client, [](mosquitto*, void* self, int reason, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->handleDisconnect(reason);
      });
  mosquitto_publish_v5_callback_set(
      client, [](mosquitto*, void* self, int messageId, int reason, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->handlePublished(messageId, reason);
      });
  mosquitto_unsubscribe_v5_callback_set(
      client, [](mosquitto*, void* self, int messageId, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->handleUnsubscribed(messageId);
      });
  mosquitto_message_v5_callback_set(
      client, [](mosquitto*, void* self, const mosquitto_message* message,
                 const mosquitto_property* properties) {
        IncomingMessage incoming;
        incoming.topic = message->topic;
        if (message->payload != nullptr && message->payloadlen > 0) {
          incoming.payload.assign(static_cast<const char*>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen));
        }
        incoming.retained = message->retain;
        char* responseTopic = nullptr;
        if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic,
                                           false) != nullptr &&
            responseTopic != nullptr) {
          incoming.responseTopic = responseTopic;
          free(responseTopic);
        }
        uint32_t expiry = 0;
        if (mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry,
                                          false) != nullptr) {
          incoming.expiry = std::chrono::seconds(expiry);
        }
        void* correlation = nullptr;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                           &length, false) != nullptr &&
            correlation != nullptr) {
          incoming.correlationData.assign(static_cast<const char*>(correlation), length);
          free(correlation);
        }
        auto* owner = static_cast<MqttClient*>(self);
        incoming.receivedAt = owner->arrival.current();
        owner->handleMessage(incoming);
      });

  // The library tells why a TLS handshake failed only in its log.
  mosquitto_log_callback_set(client, [](mosquitto*, void* self, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
      static_cast<MqttClient*>(self)->handleLibraryError(text);
    }
  });

  const std::string statusTopic = settings.topicRoot() + "/status";
  int rc =
      mosquitto_will_set_v5(client, statusTopic.c_str(), 7, "offline", settings.qos, true, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    return "cannot set the MQTT last will on " + statusTopic + ": " + why(rc);
  }
  if (!settings.username.empty()) {
    const PasswordLookup lookup = passwordOf(settings);
    if (!lookup.problem.empty()) {
      return lookup.problem;
    }
    password = lookup.password;
    rc = mosquitto_username_pw_set(client, settings.username.c_str(),
                                   password.empty() ? nullptr : password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      return "cannot set the MQTT user name: " + why(rc);
    }
  }
  if (!settings.caFile.empty() || !settings.caPath.empty()) {
    rc = mosquitto_tls_set(client, settings.caFile.empty() ? nullptr : settings.caFile.c_str(),
                           settings.caPath.empty() ? nullptr : settings.caPath.c_str(),
                           settings.certFile.empty() ? nullptr : settings.certFile.c_str(),
                           settings.keyFile.empty() ? nullptr : settings.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      return "cannot set up TLS for MQTT (CA " + settings.caFile + settings.caPath +
             "): " + why(rc) + "; check the certificate and key files";
    }
    mosquitto_tls_insecure_set(client, settings.tlsInsecure);
  } else if (!settings.certFile.empty()) {
    return "a client certificate for MQTT needs a CA file (mqtt.ca_file)";
  }

  if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    return std::string("cannot make the MQTT client's wake-up pipe: ") + std::strerror(errno);
  }
  try {
    network = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::string("cannot start the MQTT client's thread (a limit on memory or threads?): ") +
           e.what();
  }
  started = true;
  return {};
}

void MqttClient::run() {
  // The library's own loop gives up for good on a refused connect or a
  // failed TLS handshake, and a broker may be fixed while dtud runs: this
  // thread keeps trying whatever the failure, with back-off.
  int delay = settings.reconnectMin;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      if (stopping) {
        return;
      }
      refusal = 0;
      libraryError.clear();
      connectedThisAttempt = false;
    }
    refreshPassword();
    const int rc = attempt();
    std::unique_lock<std::mutex> lock(stateMutex);
    if (stopping) {
      return;
    }
    if (sessionTakenAgain(connectedThisAttempt) && !takenOver) {
      // mosquitto closes the connection of a client whose id another
      // client connects with, mostly without saying so: a connection lost
      // again and again, each time soon after it was made, while the
      // broker takes the next one at once, is that.
      takenOver = true;
      log.error("the MQTT broker at " + where + " closed dtud's connection " +
                std::to_string(lossesForTakeover) + " times in a row soon after it was made: " +
                "another client with the client id " + clientId + " (another dtud with the id '" +
                settings.id + "'?) takes its session. Give every dtud an id of its own");
    }
    if (takenOver || (connectedThisAttempt && Clock::now() < yieldUntil)) {
      takenOver = false;
      delay = static_cast<int>(takenOverPause().count());
      log.warning("waiting " + std::to_string(delay) +
                  " s before connecting to the MQTT broker again, since another client uses "
                  "dtud's client id or topics");
    } else if (connectedThisAttempt) {
      delay = settings.reconnectMin;
    } else {
      lock.unlock();
      reportFailure(rc);
      lock.lock();
    }
    stateChanged.wait_for(lock, std::chrono::seconds(delay), [this] { return stopping; });
    delay =
        connectedThisAttempt ? settings.reconnectMin : std::min(delay * 2, settings.reconnectMax);
  }
}

// Returns the library's code when the connection fails or ends. Success at the start means only
// that connecting has begun; `handleConnect` tells whether the broker accepted.
int MqttClient::attempt() {
  int rc =
      mosquitto_connect_async(client, settings.host.c_str(), settings.port, settings.keepalive);
  while (rc == MOSQ_ERR_SUCCESS) {
    // The library's own loop until the session is up (it finishes a TLS
    // handshake there), then ours.
    rc = isConnected ? serveRound() : mosquitto_loop(client, loopTimeoutMilliseconds, 1);
    std::lock_guard<std::mutex> lock(stateMutex);
    // Without a session a stop takes effect at once. With one, the rounds go on so that queued
    // packets and the disconnect get out, until the library reports the end or the deadline
    // passes.
    if (stopping && (!isConnected || Clock::now() >= stopDeadline)) {
      break;
    }
  }
  return rc;
}

int MqttClient::serveRound() {
  // Everything the broker sent is read before anything is written. The
  // library's loop reads one packet and writes before the next: when the
  // broker sent commands and went away, the first write fails and the
  // commands still in the socket were lost unanswered.
  const int fd = mosquitto_socket(client);
  if (fd < 0) {
    return MOSQ_ERR_NO_CONN;
  }
  // Another thread's publish only queues its message and wakes this one
  // through the pipe; a byte written after the check of want_write is
  // still in the pipe when poll looks.
  pollfd wait[2] = {
      {fd, static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0},
      {wakePipe[0], POLLIN, 0}};
  arrival.roundEnds();
  poll(wait, 2, loopTimeoutMilliseconds);
  arrival.roundBegins();
  if ((wait[1].revents & POLLIN) != 0) {
    char drained[64];
    while (::read(wakePipe[0], drained, sizeof drained) > 0) {
    }
    // Cleared after the drain and before the write below: a publish that
    // found it set had queued its packet before, so the write sends it.
    wakePending = false;
  }
  int rc = MOSQ_ERR_SUCCESS;
  std::size_t answersWaiting = 0;
  {
    std::lock_guard<std::mutex> lock(outboxMutex);
    answersWaiting = answers.size();
  }
  const int reads =
      answersWaiting > answersWaitingForFewerReads ? readsPerRoundWhileAnswersWait : readsPerRound;
  for (int packets = 0; rc == MOSQ_ERR_SUCCESS && packets < reads; ++packets) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 0) <= 0) {
      break;
    }
    rc = mosquitto_loop_read(client, 1);
  }
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(client)) {
    rc = mosquitto_loop_write(client, 1);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_loop_misc(client);
  }
  if (rc == MOSQ_ERR_SUCCESS && onTick) {
    onTick();
  }
  return rc;
}

// Called by the network thread between attempts, so a new password applies from the next connect.
// If the file cannot be read, the earlier password stays, with one warning until a read succeeds
// again.
void MqttClient::refreshPassword() {
  if (settings.username.empty() || settings.passwordFile.empty()) {
    return;
  }
  // Read again before every attempt, so that a password put right in the
  // file is taken without a restart.
  const PasswordLookup lookup = passwordOf(settings);
  if (!lookup.problem.empty()) {
    if (!passwordProblemSaid) {
      log.warning(lookup.problem + "; trying with the password read before");
    }
    passwordProblemSaid = true;
    return;
  }
  passwordProblemSaid = false;
  if (lookup.password != password) {
    password = lookup.password;
    mosquitto_username_pw_set(client, settings.username.c_str(),
                              password.empty() ? nullptr : password.c_str());
  }
}

// Looks at the most specific cause first: the broker's own refusal, then TLS or an error text from
// the library, then the plain network code. The shared reasons are copied first, since `say` locks
// `stateMutex` again.
void MqttClient::reportFailure(int rc) {
  int refused = 0;
  std::string library;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    refused = refusal;
    library = libraryError;
  }
  const std::string broker = "the MQTT broker at " + where;
  const std::string ca = settings.caFile.empty() ? settings.caPath : settings.caFile;
  if (refused != 0) {
    std::string text = broker + " refused the connection: " + mosquitto_reason_string(refused);
    if (refused == MQTT_RC_BAD_USERNAME_OR_PASSWORD || refused == MQTT_RC_NOT_AUTHORIZED) {
      text += settings.username.empty()
                  ? "; give dtud a user name (mqtt.username) and its password file"
                  : "; check mqtt.username and the password" +
                        (settings.passwordFile.empty()
                             ? std::string(" (mqtt.password)")
                             : " in " + settings.passwordFile + ", which dtud reads again");
    } else {
      text += "; check the broker's settings for this client";
    }
    // The code is part of the key, so a refusal for another reason gets a line of its own. The TLS
    // case below does the same with the library's text.
    say("refused " + std::to_string(refused), text + "; retrying");
  } else if (rc == MOSQ_ERR_TLS || !library.empty()) {
    if (contains(library, "host name verification failed")) {
      say("tls host", broker + " showed a TLS certificate that is not made out to " +
                          settings.host + "; give mqtt.host as the certificate names the broker, " +
                          "or give the broker a certificate for " + settings.host + "; retrying");
    } else if (contains(library, "certificate verify failed")) {
      say("tls trust", broker + " showed a TLS certificate that " + ca +
                           " does not vouch for (certificate verify failed: signed by another CA, "
                           "or out of date); give the CA that signed the broker's certificate as "
                           "mqtt.ca_file; retrying");
    } else {
      say("tls " + library, broker + " failed the TLS handshake (" +
                                (library.empty() ? why(rc) : library) +
                                "); check that the port is the broker's TLS listener and the TLS "
                                "settings; retrying");
    }
  } else {
    say("network", broker + " does not answer yet (" + why(rc) + "); retrying");
  }
}

// `problem` is the key compared and `text` is what gets logged. Ten "network" failures in a row
// give one line, but a different problem in between makes the next "network" count as new. A
// successful connect clears the key.
void MqttClient::say(const std::string& problem, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // One line per kind of trouble, not one per attempt.
    if (problem == lastSaid) {
      return;
    }
    lastSaid = problem;
  }
  log.warning(text);
}

void MqttClient::handleConnect(int reason) {
  if (reason != 0) {
    std::lock_guard<std::mutex> lock(stateMutex);
    refusal = reason;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    connectedThisAttempt = true;
    connectedAt = Clock::now();
    lastSaid.clear();
  }
  // A new session: nothing read from now on waited through a stall of the
  // last one.
  arrival.roundEnds();
  arrival.roundBegins();
  isConnected = true;
  const std::string text = std::string(wasConnected ? "connected again" : "connected") +
                           " to the MQTT broker at " + where;
  log.info(text);
  wasConnected = true;
  if (onConnect) {
    onConnect();
  }
  sessionReady = true;
  std::lock_guard<std::mutex> lock(outboxMutex);
  pump();
  if (droppedAwaySinceSaid > 0) {
    log.warning("sent the answers to commands that waited for the MQTT broker; " +
                std::to_string(droppedAwaySinceSaid) +
                " older ones were dropped while it was away");
    droppedAwaySinceSaid = 0;
  }
}

void MqttClient::handleLibraryError(const std::string& text) {
  std::lock_guard<std::mutex> lock(stateMutex);
  // A text already collected in this attempt is not added twice; different ones are joined with ";
  // ".
  if (!contains(libraryError, text.c_str())) {
    libraryError += (libraryError.empty() ? "" : "; ") + text;
  }
}

void MqttClient::handleDisconnect(int reason) {
  sessionReady = false;
  const bool was = isConnected.exchange(false);
  if (reason == MQTT_RC_SESSION_TAKEN_OVER) {
    // Two clients with one id take the session from each other for ever,
    // and the status flips with each: said, and tried again only slowly.
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      takenOver = true;
    }
    log.error("another MQTT client connected to the broker at " + where +
              " with dtud's client id " + clientId +
              " and took its session: another dtud with the id '" + settings.id +
              "'? Give every dtud an id of its own; connecting again in " +
              std::to_string(takenOverPause().count()) + " s");
  } else if (was && reason != 0) {
    const std::string text = "lost the MQTT broker at " + where + "; reconnecting";
    log.warning(text);
  }
  // Under each lock, so that no waiter misses it between its test and its wait.
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    stateChanged.notify_all();
  }
  std::lock_guard<std::mutex> lock(outboxMutex);
  // The library drops what it had queued at QoS 0 when it connects again,
  // and the connect handler publishes the state and the configs anew;
  // answers and what waits at QoS 1 are kept.
  for (auto it = inLibrary.begin(); it != inLibrary.end();) {
    if (it->second.qos == 0) {
      (it->second.lane == Lane::answer ? answersInLibrary : othersInLibrary) -= 1;
      it = inLibrary.erase(it);
    } else {
      ++it;
    }
  }
  state.clear();
  configs.clear();
  trimAnswers(static_cast<std::size_t>(std::max(settings.answerBacklog, 1)), true);
  answersSettled.notify_all();
}

void MqttClient::handleMessage(const IncomingMessage& message) {
  if (onMessage) {
    onMessage(message);
  }
}

void MqttClient::handlePublished(int messageId, int reason) {
  std::lock_guard<std::mutex> lock(outboxMutex);
  const auto found = inLibrary.find(messageId);
  if (found == inLibrary.end()) {
    return;
  }
  const bool answer = found->second.lane == Lane::answer;
  (answer ? answersInLibrary : othersInLibrary) -= 1;
  inLibrary.erase(found);
  if (answer && reason >= 0x80) {
    log.warning(std::string("the MQTT broker did not take an answer to a command (") +
                mosquitto_reason_string(reason) + "); check what it lets dtud publish");
  }
  pump();
  answersSettled.notify_all();
}

void MqttClient::handleUnsubscribed(int) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    --unsubscribesPending;
  }
  stateChanged.notify_all();
}

// Hands one message to the library, whatever the connection state. Success means queued, not
// received by the broker. `messageId` may be null when the caller does not track the
// acknowledgement.
int MqttClient::publishNow(int qos, const std::string& topic, const std::string& payload,
                           bool retain, const std::string& correlationData, int* messageId) {
  mosquitto_property* properties = nullptr;
  if (!correlationData.empty()) {
    mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlationData.data(),
                                  static_cast<uint16_t>(correlationData.size()));
  }
  const int rc =
      mosquitto_publish_v5(client, messageId, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), qos, retain, properties);
  // The library leaves the property list with the caller, so it is freed whether or not the
  // publish succeeded.
  mosquitto_property_free_all(&properties);
  wakeNetwork();
  return rc;
}

bool MqttClient::queue(Lane lane, Outgoing message) {
  if (client == nullptr || !isConnected) {
    return false;
  }
  std::lock_guard<std::mutex> lock(outboxMutex);
  (lane == Lane::config ? configs : state).push(std::move(message));
  pump();
  return true;
}

bool MqttClient::publish(const std::string& topic, const std::string& payload, bool retain) {
  return publishAt(settings.qos, topic, payload, retain);
}

bool MqttClient::publishAt(int qos, const std::string& topic, const std::string& payload,
                           bool retain) {
  return queue(Lane::state, {topic, payload, {}, qos, retain});
}

bool MqttClient::publishConfig(const std::string& topic, const std::string& payload) {
  return queue(Lane::config, {topic, payload, {}, settings.qos, true});
}

void MqttClient::deliver(const std::string& topic, const std::string& payload,
                         const std::string& correlationData) {
  std::lock_guard<std::mutex> lock(outboxMutex);
  answers.push_back({topic, payload, correlationData, std::max(settings.qos, 1), false});
  if (isConnected) {
    trimAnswers(std::max<std::size_t>(answersKeptWhileConnected,
                                      static_cast<std::size_t>(settings.answerBacklog)),
                false);
  } else {
    trimAnswers(static_cast<std::size_t>(std::max(settings.answerBacklog, 1)), true);
  }
  if (client != nullptr) {
    pump();
  }
}

void MqttClient::trimAnswers(std::size_t most, bool brokerAway) {
  if (answers.size() <= most) {
    if (!brokerAway && answers.size() < most / 2) {
      floodSaid = false;
    }
    return;
  }
  const std::size_t dropped = answers.size() - most;
  answers.erase(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(dropped));
  if (brokerAway) {
    droppedAway += dropped;
    if (droppedAwaySinceSaid == 0) {
      log.warning("more than " + std::to_string(most) +
                  " answers to commands wait for the MQTT broker at " + where +
                  "; dropping the oldest (mqtt.answer_backlog sets how many are kept)");
    }
    droppedAwaySinceSaid += dropped;
    return;
  }
  droppedFlood += dropped;
  if (!floodSaid) {
    floodSaid = true;
    log.warning("commands come faster than the MQTT broker at " + where +
                " takes their answers: " + std::to_string(most) +
                " answers wait to be sent; dropping the oldest (a flood of commands?)");
  }
}

void MqttClient::pump() {
  while (isConnected && !answers.empty() && answersInLibrary < answersInLibraryLimit) {
    const Outgoing& answer = answers.front();
    int messageId = 0;
    const int rc = publishNow(answer.qos, answer.topic, answer.payload, false,
                              answer.correlationData, &messageId);
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && messageId != 0)) {
      // Taken: the library sends it again after a reconnect until the
      // broker acknowledges it, also when the connection had just gone.
      inLibrary[messageId] = {Lane::answer, answer.qos};
      ++answersInLibrary;
    } else if (rc == MOSQ_ERR_NO_CONN) {
      return;
    } else {
      log.warning("cannot send an answer to a command on " + answer.topic + " (" + why(rc) +
                  "); dropped it");
    }
    answers.pop_front();
  }
  while (isConnected && (!state.empty() || !configs.empty()) &&
         othersInLibrary < othersInLibraryLimit) {
    const Outgoing message = state.empty() ? configs.pop() : state.pop();
    int messageId = 0;
    const int rc =
        publishNow(message.qos, message.topic, message.payload, message.retain, {}, &messageId);
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && messageId != 0 && message.qos > 0)) {
      inLibrary[messageId] = {Lane::state, message.qos};
      ++othersInLibrary;
    } else if (rc == MOSQ_ERR_NO_CONN) {
      // Published all again once connected.
      return;
    }
  }
}

bool MqttClient::sessionTakenAgain(bool connected) {
  if (!connected) {
    ++failedAttempts;
    return false;
  }
  // A connection made at the first attempt after the last loss, and lost
  // again within moments: the broker was there all along.
  const bool quick = Clock::now() - connectedAt < shortConnection;
  shortLosses = quick && failedAttempts == 0 ? shortLosses + 1 : quick ? 1 : 0;
  failedAttempts = 0;
  if (shortLosses < lossesForTakeover) {
    return false;
  }
  shortLosses = 0;
  return true;
}

void MqttClient::yieldAfterLoss() {
  std::lock_guard<std::mutex> lock(stateMutex);
  yieldUntil = Clock::now() + takenOverPause();
}

bool MqttClient::subscribe(const std::string& pattern, Delivery delivery) {
  if (client == nullptr) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!listening) {
      return false;
    }
    if (std::find(subscriptions.begin(), subscriptions.end(), pattern) == subscriptions.end()) {
      subscriptions.push_back(pattern);
    }
  }
  const int options = delivery == Delivery::asPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED
                      : delivery == Delivery::othersLive
                          ? MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER
                          : 0;
  const int rc =
      mosquitto_subscribe_v5(client, nullptr, pattern.c_str(), settings.qos, options, nullptr);
  wakeNetwork();
  return rc == MOSQ_ERR_SUCCESS;
}

// Only the first call does the work, and `subscribe` is refused from then on. It must not run on
// the network thread, which has to handle the confirmations awaited here.
void MqttClient::stopListening(std::chrono::milliseconds patience) {
  std::vector<std::string> patterns;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!listening) {
      return;
    }
    listening = false;
    if (client == nullptr || !isConnected) {
      return;
    }
    patterns = subscriptions;
    // Set before the first unsubscribe goes out, because confirmations can come in while the loop
    // is still sending.
    unsubscribesPending = static_cast<int>(patterns.size());
  }
  for (const auto& pattern : patterns) {
    // No confirmation will come for a request that was not sent, so it is not waited for.
    if (mosquitto_unsubscribe_v5(client, nullptr, pattern.c_str(), nullptr) != MOSQ_ERR_SUCCESS) {
      std::lock_guard<std::mutex> lock(stateMutex);
      --unsubscribesPending;
    }
  }
  wakeNetwork();
  // The broker confirms after everything it sent before: once the
  // confirmation is in, no message is on its way to us.
  std::unique_lock<std::mutex> lock(stateMutex);
  stateChanged.wait_for(lock, patience,
                        [this] { return unsubscribesPending <= 0 || !isConnected; });
}

void MqttClient::stop(const std::string& lastTopic, const std::string& lastPayload) {
  if (client == nullptr || !started) {
    return;
  }
  stopListening(unsubscribePatience);
  {
    std::unique_lock<std::mutex> lock(outboxMutex);
    // The configs need not go out on the way out; the last status does, in
    // the place of any status still waiting, and after the answers.
    configs.clear();
    if (isConnected) {
      state.push({lastTopic, lastPayload, {}, settings.qos, true});
      pump();
    }
    answersSettled.wait_for(lock, answerPatience, [this] {
      return !isConnected ||
             (answers.empty() && state.empty() && answersInLibrary == 0 && othersInLibrary == 0);
    });
    const std::size_t unsent = answers.size() + answersInLibrary;
    if (unsent > 0) {
      log.warning("stopping with " + std::to_string(unsent) +
                  " answers to commands that the MQTT broker at " + where +
                  " has not acknowledged: it is away or slow");
    }
    if (droppedAway + droppedFlood > 0) {
      log.warning(
          std::to_string(droppedAway + droppedFlood) +
          " answers to commands were dropped since dtud started: " + std::to_string(droppedAway) +
          " while the MQTT broker was away (mqtt.answer_backlog sets how many are kept), " +
          std::to_string(droppedFlood) +
          " while commands came faster than the broker took their answers");
    }
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    stopping = true;
    stopDeadline = Clock::now() + disconnectPatience;
  }
  stateChanged.notify_all();
  // A clean disconnect: the broker drops the will, so the "offline" just
  // published is what stays. The network thread sends what is queued first.
  mosquitto_disconnect(client);
  wakeNetwork();
  if (network.joinable()) {
    network.join();
  }
  started = false;
  sessionReady = false;
  isConnected = false;
}

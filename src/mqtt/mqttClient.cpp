#include "mqttClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <utility>

namespace {

// libmosquitto wants one global initialisation before any client.
void initialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string why(int rc) {
  if (rc == MOSQ_ERR_ERRNO) {
    return mosquitto_strerror(rc);
  }
  return mosquitto_strerror(rc);
}

}  // namespace

PasswordLookup passwordOf(const MqttSettings& settings) {
  PasswordLookup lookup;
  if (settings.passwordFile.empty()) {
    lookup.password = settings.password;
    return lookup;
  }
  std::ifstream file(settings.passwordFile);
  if (!file || !std::getline(file, lookup.password)) {
    lookup.password.clear();
    lookup.problem = "cannot read the MQTT password file " + settings.passwordFile +
                     "; check that it exists and that dtud may read it";
  }
  if (!lookup.password.empty() && lookup.password.back() == '\r') {
    lookup.password.pop_back();
  }
  return lookup;
}

MqttClient::MqttClient(MqttSettings settings, const ServiceLog& log)
    : settings(std::move(settings)), log(log) {}

MqttClient::~MqttClient() {
  stopConnector();
  if (client != nullptr) {
    if (started) {
      mosquitto_disconnect(client);
      mosquitto_loop_stop(client, true);
    }
    mosquitto_destroy(client);
  }
}

std::string MqttClient::start(ConnectHandler connectHandler, MessageHandler messageHandler) {
  initialiseLibrary();
  onConnect = std::move(connectHandler);
  onMessage = std::move(messageHandler);
  const std::string clientId =
      settings.clientId.empty() ? "dtud-" + settings.id : settings.clientId;
  client = mosquitto_new(clientId.c_str(), true, this);
  if (client == nullptr) {
    return "cannot make an MQTT client: out of memory";
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);

  mosquitto_connect_v5_callback_set(
      client, [](mosquitto*, void* self, int reason, int, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->handleConnect(reason);
      });
  mosquitto_disconnect_v5_callback_set(
      client, [](mosquitto*, void* self, int reason, const mosquitto_property*) {
        static_cast<MqttClient*>(self)->handleDisconnect(reason);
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
        void* correlation = nullptr;
        uint16_t length = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation,
                                           &length, false) != nullptr &&
            correlation != nullptr) {
          incoming.correlationData.assign(static_cast<const char*>(correlation), length);
          free(correlation);
        }
        static_cast<MqttClient*>(self)->handleMessage(incoming);
      });

  // The library's own errors (a TLS handshake that fails, for one) are
  // otherwise silent; each distinct one is logged once.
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
    const PasswordLookup password = passwordOf(settings);
    if (!password.problem.empty()) {
      return password.problem;
    }
    rc = mosquitto_username_pw_set(client, settings.username.c_str(),
                                   password.password.empty() ? nullptr : password.password.c_str());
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
  mosquitto_reconnect_delay_set(client, static_cast<unsigned>(settings.reconnectMin),
                                static_cast<unsigned>(settings.reconnectMax), true);

  started = true;
  connector = std::thread([this] { keepConnecting(); });
  return {};
}

void MqttClient::keepConnecting() {
  // libmosquitto's network thread reconnects a client that was connected
  // once, but not one whose first connect failed (with TLS it does not even
  // say so): until the first connect succeeds, this thread tries, with
  // back-off, and only then starts the network thread.
  int delay = settings.reconnectMin;
  bool told = false;
  std::unique_lock<std::mutex> lock(connectorMutex);
  while (!connectorStop) {
    lock.unlock();
    const int rc =
        mosquitto_connect(client, settings.host.c_str(), settings.port, settings.keepalive);
    lock.lock();
    if (connectorStop) {
      return;
    }
    if (rc == MOSQ_ERR_SUCCESS) {
      if (mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
        log.error("cannot start the MQTT network thread; restart dtud");
      }
      return;
    }
    if (!told) {
      log.warning("the MQTT broker at " + settings.host + ":" + std::to_string(settings.port) +
                  " does not answer yet (" + why(rc) + "); retrying");
      told = true;
    }
    connectorWake.wait_for(lock, std::chrono::seconds(delay), [this] { return connectorStop; });
    delay = std::min(delay * 2, settings.reconnectMax);
  }
}

void MqttClient::handleConnect(int reason) {
  if (reason != 0) {
    if (reason != lastConnectFailure) {
      log.warning("the MQTT broker at " + settings.host + ":" + std::to_string(settings.port) +
                  " refused the connection: " + mosquitto_reason_string(reason) +
                  "; check the user name, password and TLS settings");
      lastConnectFailure = reason;
    }
    return;
  }
  lastConnectFailure = -1;
  isConnected = true;
  log.info(std::string(wasConnected ? "connected again" : "connected") + " to the MQTT broker at " +
           settings.host + ":" + std::to_string(settings.port));
  wasConnected = true;
  if (onConnect) {
    onConnect();
  }
  sessionReady = true;
}

void MqttClient::handleLibraryError(const std::string& text) {
  std::lock_guard<std::mutex> lock(connectorMutex);
  if (text == lastLibraryError) {
    return;
  }
  lastLibraryError = text;
  log.warning("MQTT: " + text + "; check the broker's address and the TLS settings");
}

void MqttClient::handleDisconnect(int reason) {
  sessionReady = false;
  const bool was = isConnected.exchange(false);
  if (was && reason != 0) {
    log.warning("lost the MQTT broker at " + settings.host + ":" + std::to_string(settings.port) +
                "; reconnecting");
  }
}

void MqttClient::handleMessage(const IncomingMessage& message) {
  if (onMessage) {
    onMessage(message);
  }
}

bool MqttClient::publish(const std::string& topic, const std::string& payload, bool retain,
                         const std::string& correlationData) {
  if (client == nullptr || !isConnected) {
    return false;
  }
  mosquitto_property* properties = nullptr;
  if (!correlationData.empty()) {
    mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlationData.data(),
                                  static_cast<uint16_t>(correlationData.size()));
  }
  const int rc =
      mosquitto_publish_v5(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), settings.qos, retain, properties);
  mosquitto_property_free_all(&properties);
  return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::publishAt(int qos, const std::string& topic, const std::string& payload,
                           bool retain) {
  if (client == nullptr || !isConnected) {
    return false;
  }
  return mosquitto_publish_v5(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), qos, retain, nullptr) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::subscribe(const std::string& pattern) {
  if (client == nullptr) {
    return false;
  }
  return mosquitto_subscribe_v5(client, nullptr, pattern.c_str(), settings.qos,
                                MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr) == MOSQ_ERR_SUCCESS;
}

void MqttClient::stopConnector() {
  {
    std::lock_guard<std::mutex> lock(connectorMutex);
    connectorStop = true;
  }
  connectorWake.notify_all();
  if (connector.joinable()) {
    connector.join();
  }
}

void MqttClient::stop(const std::string& lastTopic, const std::string& lastPayload) {
  if (client == nullptr || !started) {
    return;
  }
  stopConnector();
  if (isConnected) {
    int messageId = 0;
    mosquitto_publish_v5(client, &messageId, lastTopic.c_str(),
                         static_cast<int>(lastPayload.size()), lastPayload.data(), settings.qos,
                         true, nullptr);
  }
  // A clean disconnect: the broker drops the will, so the "offline" just
  // published is what stays. The network thread sends what is queued first.
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  started = false;
  sessionReady = false;
  isConnected = false;
}

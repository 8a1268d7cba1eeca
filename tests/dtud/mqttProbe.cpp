/*
 * Runs an MQTT 5 client whose callbacks, on the library's network thread, append each arriving
 * message to one list, while test threads read that list or sleep until it satisfies a condition.
 * One mutex guards the list and the subscription flag, and one condition variable is notified
 * after each change to either. Construction returns only once the broker has answered the
 * subscription, so what is published afterwards on a matching topic can be waited for.
 */
#include "mqttProbe.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <stdexcept>

MqttProbe::MqttProbe(int port, const std::string& pattern, const std::string& username,
                     const std::string& password) {
  mosquitto_lib_init();
  // `this` comes back to the callbacks as `self`. The clean session keeps messages of an earlier
  // connection from being delivered here.
  client = mosquitto_new(nullptr, true, this);
  // Has to precede the connect; correlation data and response topics exist only in MQTT 5.
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_message_v5_callback_set(
      client, [](mosquitto*, void* self, const mosquitto_message* message,
                 const mosquitto_property* properties) {
        auto* probe = static_cast<MqttProbe*>(self);
        Seen entry;
        entry.at = std::chrono::steady_clock::now();
        entry.topic = message->topic;
        // An empty message, such as one that clears a retained topic, is still recorded, with an
        // empty payload.
        if (message->payloadlen > 0) {
          entry.payload.assign(static_cast<const char*>(message->payload),
                               static_cast<std::size_t>(message->payloadlen));
        }
        entry.retained = message->retain;
        entry.qos = message->qos;
        void* data = nullptr;
        uint16_t length = 0;
        // The library hands out a copy of the property, which is freed here; without the property
        // the string stays empty.
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &length,
                                           false) != nullptr) {
          entry.correlationData.assign(static_cast<const char*>(data), length);
          free(data);
        }
        std::lock_guard<std::mutex> lock(probe->mutex);
        // Taken under the same lock as the append, so the index equals the position in `seen`: 0
        // for the first message.
        entry.index = probe->seen.size();
        probe->seen.push_back(std::move(entry));
        probe->arrived.notify_all();
      });
  mosquitto_subscribe_v5_callback_set(
      client, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
        auto* probe = static_cast<MqttProbe*>(self);
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->subscribed = true;
        probe->arrived.notify_all();
      });
  if (!username.empty()) {
    mosquitto_username_pw_set(client, username.c_str(), password.c_str());
  }
  if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("the probe cannot connect to the broker");
  }
  mosquitto_loop_start(client);
  // With options 0 the broker also returns the probe's own publications, and sets the retain flag
  // only on messages it had stored before the subscription.
  mosquitto_subscribe_v5(client, nullptr, pattern.c_str(), 1, 0, nullptr);
  std::unique_lock<std::mutex> lock(mutex);
  if (!arrived.wait_for(lock, std::chrono::seconds(20), [this] { return subscribed; })) {
    throw std::runtime_error("the probe's subscription was not confirmed");
  }
}

MqttProbe::~MqttProbe() {
  // The network thread is stopped before the client is destroyed, so no callback can touch the
  // members afterwards.
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, true);
  mosquitto_destroy(client);
}

void MqttProbe::publish(const std::string& topic, const std::string& payload, bool retain,
                        const std::string& responseTopic, const std::string& correlation) {
  mosquitto_property* properties = nullptr;
  if (!responseTopic.empty()) {
    mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
  }
  if (!correlation.empty()) {
    mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                  static_cast<uint16_t>(correlation.size()));
  }
  int id = 0;
  // Returns without waiting for the broker's acknowledgement; the property list stays the caller's
  // to free.
  mosquitto_publish_v5(client, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                       1, retain, properties);
  mosquitto_property_free_all(&properties);
}

std::vector<Seen> MqttProbe::all() const {
  std::lock_guard<std::mutex> lock(mutex);
  return seen;
}

std::size_t MqttProbe::size() const {
  std::lock_guard<std::mutex> lock(mutex);
  return seen.size();
}

std::vector<Seen> MqttProbe::on(const std::string& topic) const {
  std::vector<Seen> result;
  // Filters a snapshot; `all()` takes the lock itself, so it must not be held here.
  for (const auto& entry : all()) {
    if (entry.topic == topic) {
      result.push_back(entry);
    }
  }
  return result;
}

std::optional<std::string> MqttProbe::last(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    if (it->topic == topic) {
      return it->payload;
    }
  }
  return std::nullopt;
}

bool MqttProbe::waitFor(const std::function<bool(const std::vector<Seen>&)>& done,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex);
  // `done` runs with the mutex held, so it must use its argument and not call `all()`, `size()` or
  // `last()`, which would deadlock.
  return arrived.wait_for(lock, timeout, [&] { return done(seen); });
}

bool MqttProbe::waitForValue(const std::string& topic, const std::string& payload,
                             std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<Seen>& all) {
        // Only the newest message on the topic decides: after "1" then "0", waiting for "1" goes
        // on.
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
          if (it->topic == topic) {
            return it->payload == payload;
          }
        }
        return false;
      },
      timeout);
}

bool MqttProbe::waitForCount(const std::string& topic, std::size_t count, std::size_t from,
                             std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<Seen>& all) {
        std::size_t n = 0;
        // `from` is an index into everything seen, not just this topic: with 5 messages and `from`
        // 3, only indices 3 and 4 are examined.
        for (std::size_t i = from; i < all.size(); ++i) {
          n += all[i].topic == topic ? 1 : 0;
        }
        return n >= count;
      },
      timeout);
}

// The test's own MQTT client: records every message it sees, with its
// retain flag, and publishes as a consumer would.
#ifndef HOYMILES_TESTS_DTUD_MQTT_PROBE_H
#define HOYMILES_TESTS_DTUD_MQTT_PROBE_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;

struct Seen {
  std::string topic;
  std::string payload;
  bool retained = false;
  // As delivered to the probe, which subscribes at QoS 1.
  int qos = 0;
  std::string correlationData;
  // Position in the order of arrival.
  std::size_t index = 0;
  // When it arrived, on the clock the simulator stamps its exchanges with.
  std::chrono::steady_clock::time_point at{};
};

class MqttProbe {
 public:
  // Connects (MQTT 5) and subscribes to `pattern`; throws when it cannot.
  explicit MqttProbe(int port, const std::string& pattern = "#", const std::string& username = {},
                     const std::string& password = {});
  ~MqttProbe();

  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;

  void publish(const std::string& topic, const std::string& payload, bool retain = false,
               const std::string& responseTopic = {}, const std::string& correlation = {});

  // Everything seen so far.
  std::vector<Seen> all() const;
  std::vector<Seen> on(const std::string& topic) const;
  // The last payload seen on `topic`.
  std::optional<std::string> last(const std::string& topic) const;

  // Waits until `done` holds for what was seen; false on time-out.
  bool waitFor(const std::function<bool(const std::vector<Seen>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until the last payload on `topic` is `payload`.
  bool waitForValue(const std::string& topic, const std::string& payload,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until `topic` has had `count` messages from `from` on.
  bool waitForCount(const std::string& topic, std::size_t count, std::size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::size_t size() const;

 private:
  mosquitto* client = nullptr;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Seen> seen;
  bool subscribed = false;
};

#endif

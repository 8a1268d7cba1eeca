/*
 * Ties the plant control loop to MQTT: meter readings and cap commands go from the bridge into the
 * loop, and each status the loop reports comes back as messages under <root>/plant/control/.
 * start() gives the loop publish() as its listener, and each connect subscribes to the meter and
 * sends the whole status again. Between connects only topics whose text changed since it last went
 * out are sent, as remembered in a map that the mutex guards. stop() ends the loop before it
 * detaches from the bridge.
 */
#include "controlTopics.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Rounds to one decimal, halves away from zero: 12.34 becomes 12.3 and -0.25 becomes -0.3. A
// change too small to alter the rounded value leaves the payload as it was, so publish() sends
// nothing for it.
double tenths(double value) { return std::round(value * 10.0) / 10.0; }

}  // namespace

ControlTopics::ControlTopics(MqttBridge& mqttBridge, PlantControlLoop& controlLoop,
                             const ServiceLog& serviceLog)
    : bridge(mqttBridge),
      client(mqttBridge.connection()),
      loop(controlLoop),
      log(serviceLog),
      root(mqttBridge.topicRoot()) {
  attachment =
      bridge.attach({[this] { onConnect(); }, [this](const IncomingMessage& m) { onMessage(m); }});
}

// The bridge's handlers hold this object's address, so they are detached here even if start() was
// never called. After a stop() that did its work, attachment is 0 and nothing is detached twice.
ControlTopics::~ControlTopics() {
  stop();
  if (attachment != 0) {
    bridge.detach(attachment);
  }
}

std::string ControlTopics::start() {
  // Set before the loop starts, so that stop() also cleans up after a start that failed.
  started = true;
  return loop.start([this](const ControlStatus& status) { publish(status); });
}

void ControlTopics::stop() {
  if (!started) {
    return;
  }
  started = false;
  loop.stop();
  bridge.detach(attachment);
  attachment = 0;
}

void ControlTopics::onConnect() {
  // <root>/plant/cmd/max_power comes with the bridge's own command topics.
  if (!loop.settings().meterTopic.empty()) {
    // Without "retain as published": a live reading comes unflagged even
    // from a meter that retains every reading, and a flagged one is what
    // the broker kept from before.
    client.subscribe(loop.settings().meterTopic, MqttClient::Delivery::storedFlagged);
  }
  {
    // With the sent texts forgotten, publish() sends every topic again. The lock ends with this
    // block because publish() takes the same mutex, which one thread cannot lock twice.
    std::lock_guard<std::mutex> lock(mutex);
    published.clear();
  }
  publish(loop.status());
}

void ControlTopics::onMessage(const IncomingMessage& message) {
  if (!loop.settings().meterTopic.empty() && message.topic == loop.settings().meterTopic) {
    // A reading the broker kept may be a dead meter's last: it counts only
    // when it tells its time. The next live reading follows within the
    // meter's period.
    const std::string problem = loop.meterMessage(message.payload, message.retained);
    if (!problem.empty()) {
      log.debug("grid meter on " + message.topic + ": " + problem);
    }
    return;
  }
  if (message.topic != root + "/plant/cmd/max_power") {
    return;
  }
  if (message.retained) {
    log.warning("ignored a retained command on " + message.topic +
                "; commands must not be retained (clear it with mosquitto_pub -r -n -t " +
                message.topic + ")");
    return;
  }
  // The loop has updated its target when this returns, so the status read below gives the loop's
  // own text for the cap. A refusal is answered with a null value and the reason.
  const std::string problem = loop.setCap(message.payload);
  // The cap taken, never the payload: that may be any bytes.
  Json result{{"target", "plant"},
              {"command", "max_power"},
              {"value", problem.empty() ? Json(loop.status().target) : Json(nullptr)},
              {"result", problem.empty() ? "ok" : "invalid"}};
  if (!problem.empty()) {
    result["reason"] = problem;
  }
  // Replaced rather than thrown: a refusal quotes the payload, which may
  // be any bytes.
  const std::string payload = result.dump(-1, ' ', false, Json::error_handler_t::replace);
  bridge.deliverAnswer(message.topic, message, payload);
}

std::vector<std::pair<std::string, std::string>> ControlTopics::statusMessages(
    const ControlStatus& status, const std::string& root) {
  const std::string base = root + "/plant/control/";
  std::vector<std::pair<std::string, std::string>> messages = {
      {base + "mode", status.mode},
      {base + "zero_export", status.zeroExport ? "on" : "off"},
      {base + "target", status.target},
  };
  // Stays {} while the status has no step, as before the first decision or after the cap was
  // lifted without zero export.
  Json computation = Json::object();
  if (status.step) {
    const auto& step = *status.step;
    computation["sequence"] = status.sequence;
    computation["basis"] = plantControl::basisName(step.basis);
    if (step.allowedTotal) {
      computation["allowed_total"] = tenths(*step.allowedTotal);
    }
    if (step.meter) {
      computation["grid_power"] = tenths(step.meter->gridPower);
      computation["meter_age"] = tenths(step.meter->age);
    }
    if (!step.distribution.accepted()) {
      computation["problem"] = step.distribution.problem;
    }
    Json limits = Json::array();
    for (const auto& limit : step.distribution.limits) {
      Json entry{{"serial", std::to_string(limit.serialNumber)},
                 {"percent", limit.percent},
                 {"answering", limit.answering},
                 {"write", limit.write}};
      if (limit.watts) {
        entry["watts"] = tenths(*limit.watts);
      }
      limits.push_back(std::move(entry));
    }
    computation["limits"] = std::move(limits);
  }
  messages.emplace_back(base + "computation", computation.dump());
  Json writes = Json::object();
  for (const auto& [serial, write] : status.writes) {
    Json entry{{"percent", write.percent}, {"result", write.result}};
    if (!write.reason.empty()) {
      entry["reason"] = write.reason;
    }
    writes[std::to_string(serial)] = std::move(entry);
  }
  messages.emplace_back(base + "writes", writes.dump());
  return messages;
}

void ControlTopics::publish(const ControlStatus& status) {
  // Nothing is queued while the connection is down: onConnect() sends the status of that moment in
  // full.
  if (!client.connected()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [topic, payload] : statusMessages(status, root)) {
    auto& last = published[topic];
    // The text is remembered only when the client reports success, so a topic that failed is tried
    // again with the next status.
    if (last != payload && client.publish(topic, payload, true)) {
      last = payload;
    }
  }
}

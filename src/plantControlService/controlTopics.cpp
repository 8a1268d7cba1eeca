/*
 * Connects the plant control to MQTT in both directions. Incoming messages are sorted into meter
 * readings and commands; a command is passed to the loop and answered with its result. Each status
 * the loop reports is turned into a fixed set of topics and payloads, of which those that differ
 * from what was last sent go out. The record of sent payloads is guarded by the mutex and cleared
 * on connect, so that a new connection gets the full status. The object attaches on construction,
 * runs between start and stop, and detaches once.
 */
#include "plantControlService/controlTopics.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "mqtt/discoveryConfigs.h"

namespace {

using Json = nlohmann::ordered_json;

// Rounds to one decimal, so 812.34 becomes 812.3; smaller changes of a measured value then do not
// alter the payload.
double tenths(double value) { return std::round(value * 10.0) / 10.0; }

// The cap in W, for a number control: the cap's own watts, or what a share
// came to at the last computation; "None" (unknown) otherwise.
std::string capWatts(const ControlStatus& status) {
  // A cap in W is shown at once, even before the first computation. One in percent needs a step,
  // and one made on the cap: on another basis, such as the fallback, the step's watts belong to a
  // different target.
  std::optional<double> watts;
  if (status.cap && status.cap->unit == plantControl::PlantTarget::Unit::watts) {
    watts = status.cap->value;
  } else if (status.cap && status.step && status.step->distribution.capWatts &&
             status.step->basis == plantControl::PlantController::Step::Basis::cap) {
    watts = status.step->distribution.capWatts;
  }
  if (!watts) {
    return "None";
  }
  char text[32];
  // %g drops trailing zeros: 800.04 is rounded to 800.0 and printed as 800.
  std::snprintf(text, sizeof text, "%g", std::round(*watts * 10.0) / 10.0);
  return text;
}

}  // namespace

ControlTopics::ControlTopics(MqttBridge& mqttBridge, PlantControlService& control,
                             const ServiceLog& serviceLog)
    : bridge(mqttBridge),
      client(mqttBridge.connection()),
      loop(control),
      log(serviceLog),
      root(mqttBridge.topicRoot()) {
  const bool zeroExport = control.status().zeroExportConfigured;
  // Copied, as is the flag above, so that the discovery callback holds its own values and needs
  // nothing from this object.
  const MqttSettings settings = mqttBridge.mqttSettings();
  attachment =
      bridge.attach({[this] { onConnect(); }, [this](const IncomingMessage& m) { onMessage(m); },
                     [settings, zeroExport](const PlantSnapshot& snapshot) {
                       return plantControlDiscoveryMessages(snapshot, settings, zeroExport);
                     }});
}

// stop returns early when start was never called, but the constructor has attached already; the
// callbacks hold this object's address, so they must be detached here. After a real stop the
// attachment is 0 and nothing is left to do.
ControlTopics::~ControlTopics() {
  stop();
  if (attachment != 0) {
    bridge.detach(attachment);
  }
}

std::string ControlTopics::start() {
  // Set before the loop starts, so that stop also cleans up after a start that failed.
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
    // The lock ends with this block: publish takes the same mutex, which is not recursive, and
    // would deadlock if it were still held.
    std::lock_guard<std::mutex> lock(mutex);
    published.clear();
  }
  publish(loop.status());
}

void ControlTopics::onMessage(const IncomingMessage& message) {
  // Tested before the commands, so a meter message never gets a command result. An empty topic
  // means there is no meter.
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
  const std::string prefix = root + "/plant/cmd/";
  if (message.topic.compare(0, prefix.size(), prefix) != 0) {
    return;
  }
  const std::string name = message.topic.substr(prefix.size());
  if (name != "max_power" && name != "mode" && name != "zero_export") {
    return;
  }
  // A broker hands a retained message out again at each new subscription, so an old command would
  // override later settings at every reconnect. It is refused without a result message.
  if (message.retained) {
    log.warning("ignored a retained command on " + message.topic +
                "; commands must not be retained (clear it with mosquitto_pub -r -n -t " +
                message.topic + ")");
    return;
  }
  // The last branch can only be zero_export, as other names have returned above.
  const std::string problem = name == "max_power" ? loop.setCap(message.payload)
                              : name == "mode"    ? loop.setMode(message.payload)
                                                  : loop.setZeroExport(message.payload);
  // The setting taken, never the payload: that may be any bytes.
  const ControlStatus status = loop.status();
  const Json taken = name == "max_power" ? Json(status.target)
                     : name == "mode"    ? Json(status.mode)
                                         : Json(status.zeroExport ? "ON" : "OFF");
  // A refused command has a null value, the result "invalid" and the reason; a taken one has no
  // reason field.
  Json result{{"target", "plant"},
              {"command", name},
              {"value", problem.empty() ? taken : Json(nullptr)},
              {"result", problem.empty() ? "ok" : "invalid"}};
  if (!problem.empty()) {
    result["reason"] = problem;
  }
  // Replaced rather than thrown: a refusal quotes the payload, which may
  // be any bytes.
  const std::string payload = result.dump(-1, ' ', false, Json::error_handler_t::replace);
  bridge.deliverAnswer(message.topic, message, payload);
}

// Uses nothing but its arguments, so it needs no lock. Optional values that are absent are left
// out of the JSON rather than sent as null or 0.
std::vector<std::pair<std::string, std::string>> ControlTopics::statusMessages(
    const ControlStatus& status, const std::string& root) {
  const std::string base = root + "/plant/control/";
  std::vector<std::pair<std::string, std::string>> messages = {
      {base + "mode", status.mode},
      {base + "zero_export", status.zeroExport ? "on" : "off"},
      {base + "target", status.target},
      {base + "max_power", capWatts(status)},
  };
  Json problems = Json::array();
  for (const auto& problem : status.problems) {
    Json entry{{"kind", plantControl::kindName(problem.kind)}, {"text", problem.text}};
    // Serial number 0 marks a problem that belongs to no single microinverter.
    if (problem.serialNumber != 0) {
      entry["serial"] = std::to_string(problem.serialNumber);
    }
    problems.push_back(std::move(entry));
  }
  messages.emplace_back(
      base + "problem",
      Json{{"problem", !problems.empty()}, {"problems", std::move(problems)}}.dump(
          -1, ' ', false, Json::error_handler_t::replace));
  // Stays an empty object until there is a first step, so the topic exists from the start.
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
    // A distribution that was refused carries its reason here; the list of limits is still sent,
    // with whatever entries it has.
    if (!step.distribution.accepted()) {
      computation["problem"] = step.distribution.problem;
    }
    Json limits = Json::array();
    for (const auto& limit : step.distribution.limits) {
      Json entry{{"serial", std::to_string(limit.serialNumber)},
                 {"percent", limit.percent},
                 {"answering", limit.answering},
                 {"writable", limit.writable},
                 {"write", limit.write}};
      if (limit.watts) {
        entry["watts"] = tenths(*limit.watts);
      }
      if (limit.countedAt) {
        entry["counted_at"] = tenths(*limit.countedAt);
      }
      limits.push_back(std::move(entry));
    }
    computation["limits"] = std::move(limits);
  }
  messages.emplace_back(base + "computation",
                        computation.dump(-1, ' ', false, Json::error_handler_t::replace));
  Json writes = Json::object();
  for (const auto& [serial, write] : status.writes) {
    Json entry{{"percent", write.percent}, {"result", write.result}};
    if (!write.reason.empty()) {
      entry["reason"] = write.reason;
    }
    // A missing "applied" or "followed" means not known, which readers must tell apart from false.
    if (write.applied) {
      entry["applied"] = *write.applied;
    }
    if (write.followed) {
      entry["followed"] = *write.followed;
    }
    writes[std::to_string(serial)] = std::move(entry);
  }
  messages.emplace_back(base + "writes", writes.dump());
  return messages;
}

void ControlTopics::publish(const ControlStatus& status) {
  // A status that comes while disconnected is dropped, not queued: onConnect publishes the current
  // one.
  if (!client.connected()) {
    return;
  }
  // Held through the whole round, since the loop's listener and onConnect may call this from
  // different threads; two statuses then cannot mix their topics.
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [topic, payload] : statusMessages(status, root)) {
    auto& last = published[topic];
    // Remembered only when the client took it, so a payload that failed is tried again with the
    // next status, even if it has not changed.
    if (last != payload && client.publish(topic, payload, true)) {
      last = payload;
    }
  }
}

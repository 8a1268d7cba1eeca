/*
 * Turns a snapshot of the plant into the list of MQTT messages that describe it, and picks the
 * quality of service for each. stateMessages() passes its topics through one Writer, which applies
 * the caller's retain setting to all but availability, and builds one JSON object per available
 * microinverter from nested StateObjects sharing a text buffer. valueTopicRemovals() names the
 * same value topics with empty payloads, so the two must change together. StateQualities keeps the
 * last payload of each essential topic between calls. Nothing is sent here, and the order of the
 * returned list matters.
 */
#include "mqtt/stateTopics.h"

#include <algorithm>
#include <cstdio>

#include "plantJson/timeText.h"

namespace {

// Appends to a list that the caller owns and that has to outlive the writer, since only a
// reference is held.
class Writer {
 public:
  Writer(std::vector<MqttMessage>& messages, bool retain) : messages(messages), retain(retain) {}

  void text(const std::string& topic, std::string payload) {
    messages.push_back({topic, std::move(payload), retain});
  }
  // Availability stays retained whatever the setting: a consumer that comes
  // later must not take an old value for a live one.
  void availability(const std::string& topic, std::string payload) {
    // The last field marks the message as essential, which is what StateQualities::of() looks at;
    // text() leaves it at its default.
    messages.push_back({topic, std::move(payload), true, true});
  }
  // An absent reading adds no message at all, so a value retained earlier stays on the broker; the
  // JSON state carries null instead.
  void value(const std::string& topic, const std::optional<Reading>& reading) {
    if (reading) {
      text(topic, reading->text());
    }
  }
  void value(const std::string& topic, const std::optional<long long>& number) {
    if (number) {
      text(topic, std::to_string(*number));
    }
  }

 private:
  std::vector<MqttMessage>& messages;
  bool retain;
};

}  // namespace

// Picks the quality for one message and records its payload as the last one. Call it once per
// message, in sending order, or a change is taken for a repeat. With qos 1 and stateQos 0,
// "offline" goes at 1, a second "offline" at 0, and "online" after it at 1 again.
int StateQualities::of(const MqttMessage& message) {
  if (!message.essential) {
    return stateQos;
  }
  // A topic seen for the first time gets a new, empty entry here, so its first "online" or "up"
  // counts as a change. The reference lets the line below update the entry without a second
  // lookup.
  std::string& last = lastSent[message.topic];
  const bool repeat = last == message.payload;
  last = message.payload;
  // The minimum keeps a repeat from going out at a higher quality than the change itself when
  // stateQos is above qos.
  return repeat ? std::min(qos, stateQos) : qos;
}

namespace {

// One microinverter's values as one JSON object, keyed as the value
// topics are named; a value that is absent is null, so that a consumer
// shows it as unknown rather than keep an old one. Written by hand into one
// buffer: it is built for every microinverter at every refresh.
class StateObject {
 public:
  // The opening brace is written on construction, so a nested object must be created right after
  // the outer one's open().
  explicit StateObject(std::string& body) : body(body) { body += '{'; }

  void reading(const char* key, const std::optional<Reading>& value) {
    if (value) {
      // The text goes in without quotes, so a reading has to print as a valid JSON number. The
      // temporary string lives until raw() has copied it.
      raw(key, value->text().c_str());
    } else {
      raw(key, "null");
    }
  }
  void number(const char* key, const std::optional<long long>& value) {
    if (value) {
      // The longest value, with its sign, takes 20 characters and the terminator, so 24 is enough.
      char digits[24];
      std::snprintf(digits, sizeof digits, "%lld", *value);
      raw(key, digits);
    } else {
      raw(key, "null");
    }
  }
  // `value` needs no escaping (ON, OFF, a time).
  void text(const char* key, const char* value) {
    if (value != nullptr) {
      open(key);
      body += '"';
      body += value;
      body += '"';
    } else {
      raw(key, "null");
    }
  }
  void raw(const char* key, const char* json) {
    open(key);
    body += json;
  }
  // The key of an object that follows, written by another StateObject.
  void open(const char* key) {
    // Each object has its own flag, so the first key of a nested one gets no comma although the
    // shared buffer already holds text.
    if (!first) {
      body += ',';
    }
    first = false;
    body += '"';
    body += key;
    body += "\":";
  }
  // There is no destructor that does this: every object needs one close(), the inner ones before
  // the outer.
  void close() { body += '}'; }

 private:
  std::string& body;
  bool first = true;
};

std::string microinverterState(const MicroinverterSnapshot& microinverter) {
  std::string body;
  // A size estimate that saves regrowing the buffer: two ports reserve 256 + 320 = 576 bytes. A
  // longer text still fits, as the string grows.
  body.reserve(256 + 160 * microinverter.ports.size());
  StateObject out(body);
  out.reading("power", microinverter.power);
  out.number("today_production", microinverter.todayProduction);
  out.number("total_production", microinverter.totalProduction);
  out.reading("grid_voltage", microinverter.gridVoltage);
  out.reading("grid_frequency", microinverter.gridFrequency);
  out.reading("temperature", microinverter.temperature);
  out.number("operating_status", microinverter.operatingStatus);
  out.number("alarm_code", microinverter.alarmCode);
  out.number("alarm_count", microinverter.alarmCount);
  out.number("link_status", microinverter.linkStatus);
  out.number("data_age", microinverter.dataAge);
  // Three outcomes: unset gives null, 0 gives OFF, any other number gives ON.
  out.text("on_off", !microinverter.onOff ? nullptr : *microinverter.onOff != 0 ? "ON" : "OFF");
  out.number("limit", microinverter.limit);
  if (microinverter.ratedPower) {
    char watts[32];
    std::snprintf(watts, sizeof watts, "%g", *microinverter.ratedPower);
    out.raw("rated_power", watts);
  }
  // Held in a local so that the pointer passed to text() stays valid during the call.
  const std::string updated =
      microinverter.lastUpdate ? isoTime(*microinverter.lastUpdate, TimeForm::utc) : std::string();
  out.text("last_update", microinverter.lastUpdate ? updated.c_str() : nullptr);
  out.open("ports");
  // Writes into the same buffer as `out`, which must not be used again until this object is
  // closed.
  StateObject ports(body);
  for (const auto& port : microinverter.ports) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", port.number);
    // JSON keys are texts, so ports appear as {"1":{...},"2":{...}}; a microinverter without ports
    // gets an empty object.
    ports.open(number);
    StateObject values(body);
    values.reading("pv_voltage", port.pvVoltage);
    values.reading("pv_current", port.pvCurrent);
    values.reading("pv_power", port.pvPower);
    values.number("today_production", port.todayProduction);
    values.number("total_production", port.totalProduction);
    values.close();
  }
  ports.close();
  out.close();
  return body;
}

}  // namespace

// Builds the messages that clear the value topics of one microinverter, for the ports the snapshot
// lists: with two ports, 15 + 2 * 5 = 25. The "state" and "available" topics are not among them
// and stay.
std::vector<MqttMessage> valueTopicRemovals(const MicroinverterSnapshot& microinverter,
                                            const std::string& root) {
  static const char* const microinverterValues[] = {
      "power",          "today_production", "total_production", "grid_voltage",
      "grid_frequency", "temperature",      "operating_status", "alarm_code",
      "alarm_count",    "link_status",      "data_age",         "on_off",
      "limit",          "rated_power",      "last_update"};
  static const char* const portValues[] = {"pv_voltage", "pv_current", "pv_power",
                                           "today_production", "total_production"};
  const std::string base = root + "/" + std::to_string(microinverter.serialNumber);
  std::vector<MqttMessage> removals;
  for (const char* name : microinverterValues) {
    // A retained message with an empty payload makes the broker drop what it retained for the
    // topic, so retain is true here whatever the setting.
    removals.push_back({base + "/" + name, "", true, false});
  }
  for (const auto& port : microinverter.ports) {
    for (const char* name : portValues) {
      removals.push_back({base + "/" + std::to_string(port.number) + "/" + name, "", true, false});
    }
  }
  return removals;
}

std::vector<MqttMessage> stateMessages(const PlantSnapshot& snapshot, const std::string& root,
                                       bool retain, bool valueTopics) {
  std::vector<MqttMessage> messages;
  // Room for the largest usual case: at most 7 plant messages, and with value topics 17 per
  // microinverter plus 5 per port, which is 37 for four ports.
  messages.reserve(8 + snapshot.microinverters.size() * (valueTopics ? 40 : 2));
  Writer out(messages, retain);
  out.availability(root + "/link", snapshot.linkUp ? "up" : "down");
  if (snapshot.discovered) {
    // Whether the plant's totals stand for the whole plant.
    out.availability(root + "/plant/discovery", snapshot.wholePlant ? "complete" : "partial");
  }
  out.value(root + "/plant/power", snapshot.plant.power);
  out.value(root + "/plant/today_production", snapshot.plant.todayProduction);
  out.value(root + "/plant/total_production", snapshot.plant.totalProduction);
  // With every microinverter read, and "None" (unknown to Home Assistant)
  // where they differ, so that a retained value never outlives the plant
  // that showed it; during an outage, like every value, not at all.
  const bool allRead = !snapshot.microinverters.empty() &&
                       std::all_of(snapshot.microinverters.begin(), snapshot.microinverters.end(),
                                   [](const MicroinverterSnapshot& m) { return m.available; });
  // The emptiness test above is needed because all_of is true for an empty list, which would
  // publish "None" for a plant without microinverters.
  if (allRead) {
    const auto& common = snapshot.plantSettings;
    out.text(root + "/plant/limit", common.limit ? std::to_string(*common.limit) : "None");
    out.text(root + "/plant/on_off", !common.onOff ? "None" : *common.onOff != 0 ? "ON" : "OFF");
  }

  for (const auto& microinverter : snapshot.microinverters) {
    const std::string base = root + "/" + std::to_string(microinverter.serialNumber);
    // Availability last, once the values it vouches for are out.
    if (!microinverter.available) {
      // Nothing else is sent for this one: its retained values stay on the broker, and "offline"
      // tells consumers not to take them as live.
      out.availability(base + "/available", "offline");
      continue;
    }
    out.text(base + "/state", microinverterState(microinverter));
    if (!valueTopics) {
      out.availability(base + "/available", "online");
      continue;
    }
    // From here on the same values as in the JSON state, one topic each. A topic added or renamed
    // here needs the same change in valueTopicRemovals().
    out.value(base + "/power", microinverter.power);
    out.value(base + "/today_production", microinverter.todayProduction);
    out.value(base + "/total_production", microinverter.totalProduction);
    out.value(base + "/grid_voltage", microinverter.gridVoltage);
    out.value(base + "/grid_frequency", microinverter.gridFrequency);
    out.value(base + "/temperature", microinverter.temperature);
    out.value(base + "/operating_status", microinverter.operatingStatus);
    out.value(base + "/alarm_code", microinverter.alarmCode);
    out.value(base + "/alarm_count", microinverter.alarmCount);
    out.value(base + "/link_status", microinverter.linkStatus);
    out.text(base + "/data_age", std::to_string(microinverter.dataAge));
    if (microinverter.onOff) {
      out.text(base + "/on_off", *microinverter.onOff != 0 ? "ON" : "OFF");
    }
    out.value(base + "/limit", microinverter.limit);
    if (microinverter.ratedPower) {
      char watts[32];
      std::snprintf(watts, sizeof watts, "%g", *microinverter.ratedPower);
      out.text(base + "/rated_power", watts);
    }
    if (microinverter.lastUpdate) {
      out.text(base + "/last_update", isoTime(*microinverter.lastUpdate, TimeForm::utc));
    }
    for (const auto& port : microinverter.ports) {
      const std::string portBase = base + "/" + std::to_string(port.number);
      out.value(portBase + "/pv_voltage", port.pvVoltage);
      out.value(portBase + "/pv_current", port.pvCurrent);
      out.value(portBase + "/pv_power", port.pvPower);
      out.value(portBase + "/today_production", port.todayProduction);
      out.value(portBase + "/total_production", port.totalProduction);
    }
    out.availability(base + "/available", "online");
  }
  return messages;
}

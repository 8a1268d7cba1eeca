#ifndef HOYMILES_MQTT_STATE_TOPICS_H
#define HOYMILES_MQTT_STATE_TOPICS_H

#include <string>
#include <unordered_map>
#include <vector>

#include "service/plantSnapshot.h"

// One MQTT message to publish.
struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retain = true;
  // Status and availability, which consumers must not miss; values are
  // sent again with every refresh and may go at a lower quality of service.
  bool essential = false;
};

// The state topics of a snapshot, under `root` (<base>/<id>):
//   <root>/link                       up / down
//   <root>/plant/discovery            complete / partial (discovery stopped early)
//   <root>/plant/{power,today_production,total_production}
//   <root>/plant/{limit,on_off}       the one limit and switch that every
//                                     microinverter shows, or None; only
//                                     when every one was read
//   <root>/<serial>/available         online / offline
//   <root>/<serial>/state             every value of it in one JSON object:
//     {"power": 358.6, ..., "on_off": "ON", ..., "ports": {"1": {...}}},
//     keyed as the value topics below; a value that is absent is null
// and, with `valueTopics`, each value on a topic of its own as well:
//   <root>/<serial>/{power,today_production,total_production,grid_voltage,
//     grid_frequency,temperature,operating_status,alarm_code,alarm_count,
//     link_status,data_age,on_off,limit,rated_power,last_update}
//   <root>/<serial>/<port>/{pv_voltage,pv_current,pv_power,today_production,
//     total_production}
// Plant totals come only with the whole plant read. A microinverter that
// is not available publishes only its availability,
// and on a value topic a value that is absent is not published at all.
// Values are plain numbers (rated_power, W, only where one is configured);
// on_off is ON / OFF, last_update an ISO 8601 UTC time. `retain`
// applies to the values; link and availability are always retained.
std::vector<MqttMessage> stateMessages(const PlantSnapshot& snapshot, const std::string& root,
                                       bool retain, bool valueTopics);

// For each value topic of `microinverter` (see above) an empty retained
// message, which has the broker drop what it keeps there. Without value
// topics these go once a connection for each microinverter, so that values
// an earlier version or `value_topics = true` left retained are not read as
// today's.
std::vector<MqttMessage> valueTopicRemovals(const MicroinverterSnapshot& microinverter,
                                            const std::string& root);

// The quality of service of each state message: the values at `stateQos`;
// availability and status at `qos` when they change (or first go out after
// a connect), and at `stateQos` when they say again what the broker keeps
// retained already, since losing such a repeat loses nothing.
class StateQualities {
 public:
  StateQualities(int qos, int stateQos) : qos(qos), stateQos(stateQos) {}
  int of(const MqttMessage& message);
  // The topic was given `payload` some other way.
  void sent(const std::string& topic, const std::string& payload) { lastSent[topic] = payload; }
  // Everything goes again as if for the first time (a new connection).
  void clear() { lastSent.clear(); }

 private:
  int qos;
  int stateQos;
  std::unordered_map<std::string, std::string> lastSent;
};

#endif

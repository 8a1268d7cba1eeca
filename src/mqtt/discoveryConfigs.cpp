/*
 * Builds the JSON configs by which Home Assistant creates the entities of a plant, and sends
 * nothing itself. The free functions at the end pick what applies to a snapshot and let one
 * Configs object append messages to a list. Each config starts from common(), which sets identity,
 * availability and device; the callers add topics, units and templates. The tables give each
 * value's key, and that key is used both in the ids and to find the value, so changing one changes
 * the entity as well. Configs topics are built in one place, which lets removal find exactly what
 * publishing used.
 */
#include "mqtt/discoveryConfigs.h"

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#ifndef HOYMILES_VERSION
// Reported as the software version in each config's origin when the build defines none.
#define HOYMILES_VERSION "0"
#endif

namespace {

using Json = nlohmann::ordered_json;

// What Home Assistant needs to know of one value.
struct Entity {
  const char* key;   // topic leaf and part of the object id
  const char* name;  // shown in Home Assistant
  // A null here, or in the next two fields, leaves that setting out of the config altogether, as
  // for a status text that has neither class nor unit.
  const char* deviceClass;
  const char* stateClass;
  const char* unit;
  bool diagnostic;
};

const Entity plantEntities[] = {
    {"power", "Power", "power", "measurement", "W", false},
    {"today_production", "Energy today", "energy", "total_increasing", "Wh", false},
    {"total_production", "Energy total", "energy", "total_increasing", "Wh", false},
};

// Each key is also the name of a field in the microinverter's JSON state message, from which the
// value template reads it.
const Entity microinverterEntities[] = {
    {"power", "Power", "power", "measurement", "W", false},
    {"today_production", "Energy today", "energy", "total_increasing", "Wh", false},
    {"total_production", "Energy total", "energy", "total_increasing", "Wh", false},
    {"grid_voltage", "Grid voltage", "voltage", "measurement", "V", false},
    {"grid_frequency", "Grid frequency", "frequency", "measurement", "Hz", false},
    {"temperature", "Temperature", "temperature", "measurement", "°C", false},
    {"operating_status", "Operating status", nullptr, nullptr, nullptr, true},
    {"alarm_code", "Alarm code", nullptr, nullptr, nullptr, true},
    {"alarm_count", "Alarm count", nullptr, "measurement", nullptr, true},
    {"link_status", "Link status", nullptr, nullptr, nullptr, true},
    {"data_age", "Data age", nullptr, "measurement", nullptr, true},
    {"last_update", "Last update", "timestamp", nullptr, nullptr, true},
};

// Only for a microinverter whose rated power is configured.
const Entity ratedPowerEntity = {"rated_power", "Rated power", "power", nullptr, "W", true};

// These keys are looked up inside one port's object, so `today_production` can stand here and in
// the microinverter's table without a clash; the port number keeps their ids apart.
const Entity portEntities[] = {
    {"pv_voltage", "PV voltage", "voltage", "measurement", "V", false},
    {"pv_current", "PV current", "current", "measurement", "A", false},
    {"pv_power", "PV power", "power", "measurement", "W", false},
    {"today_production", "PV energy today", "energy", "total_increasing", "Wh", false},
    {"total_production", "PV energy total", "energy", "total_increasing", "Wh", false},
};

// Home Assistant's ids allow letters, digits, '_' and '-'.
std::string idPart(const std::string& text) {
  std::string result;
  for (char c : text) {
    // Works byte by byte: "roof 1/east" becomes "roof_1_east", and the length stays the same. The
    // cast is needed because isalnum is undefined for negative char values.
    result += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
  }
  return result;
}

// Keeps a reference to the settings, so they must outlive the object. Its methods are const and
// only append to the caller's list, so the order of the calls decides nothing but the order of the
// messages.
class Configs {
 public:
  explicit Configs(const MqttSettings& settings)
      : settings(settings), root(settings.topicRoot()), node("dtud_" + idPart(settings.id)) {}

  std::string dtuIdentifier() const { return node; }

  Json dtuDevice() const {
    return {{"identifiers", Json::array({dtuIdentifier()})},
            {"name", "DTU " + settings.id},
            {"manufacturer", "Hoymiles"},
            {"model", "DTU"}};
  }
  // Named as its owner named it, else by its serial number; the serial
  // number stays its identifier, so a new name renames the same device.
  Json microinverterDevice(long long serial, const std::string& name) const {
    const std::string number = std::to_string(serial);
    // The serial number as text is the identifier, and `via_device` must equal the identifier in
    // dtuDevice(), or Home Assistant cannot tie the microinverter to its DTU.
    return {{"identifiers", Json::array({number})},
            {"name", name.empty() ? "Microinverter " + number : name},
            {"manufacturer", "Hoymiles"},
            {"model", "Microinverter"},
            {"serial_number", number},
            {"via_device", dtuIdentifier()}};
  }

  // `wholePlant`: available only while the plant's discovery was whole.
  Json availability(const std::string& microinverterBase, bool wholePlant = false) const {
    // With the mode "all" set in common(), every topic listed here must report its available
    // payload at the same time. A plant total lists three: status, link and discovery. A
    // microinverter's value also lists three: status, link and its own `available` topic.
    Json list = Json::array();
    list.push_back({{"topic", root + "/status"},
                    {"payload_available", "online"},
                    {"payload_not_available", "offline"}});
    list.push_back({{"topic", root + "/link"},
                    {"payload_available", "up"},
                    {"payload_not_available", "down"}});
    if (!microinverterBase.empty()) {
      list.push_back({{"topic", microinverterBase + "/available"},
                      {"payload_available", "online"},
                      {"payload_not_available", "offline"}});
    }
    if (wholePlant) {
      list.push_back({{"topic", root + "/plant/discovery"},
                      {"payload_available", "complete"},
                      {"payload_not_available", "partial"}});
    }
    return list;
  }

  std::string topic(const char* component, const std::string& object) const {
    // With the id "roof", the plant's power goes to <prefix>/sensor/dtud_roof/plant_power/config.
    // The same component and object must be given here and to common(), so that topic and ids name
    // the same entity.
    return settings.discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config";
  }

  // What every entity's config carries. The unique id is what keeps an
  // entity across versions, so it never changes; the default entity id only
  // names the entity Home Assistant creates the first time it sees it.
  Json common(const char* component, const std::string& object, const std::string& name,
              const Json& device, const std::string& microinverterBase,
              bool wholePlant = false) const {
    Json config;
    config["name"] = name;
    // For the id "roof" and the object "plant_power" this is "dtud_roof_plant_power". Changing the
    // configured id therefore makes new entities instead of renaming the old ones.
    config["unique_id"] = node + "_" + object;
    config["default_entity_id"] = std::string(component) + "." + node + "_" + object;
    config["availability"] = availability(microinverterBase, wholePlant);
    config["availability_mode"] = "all";
    config["device"] = device;
    config["origin"] = {{"name", "dtud"}, {"sw_version", HOYMILES_VERSION}};
    return config;
  }

  // `valueTemplate`: where the value is in a JSON state message; empty: the
  // payload is the value.
  MqttMessage sensor(const std::string& object, const Entity& entity, const std::string& name,
                     const std::string& stateTopic, const Json& device,
                     const std::string& microinverterBase, bool wholePlant = false,
                     const std::string& valueTemplate = {}) const {
    Json config = common("sensor", object, name, device, microinverterBase, wholePlant);
    config["state_topic"] = stateTopic;
    if (!valueTemplate.empty()) {
      config["value_template"] = valueTemplate;
    }
    if (entity.deviceClass != nullptr) {
      config["device_class"] = entity.deviceClass;
    }
    if (entity.stateClass != nullptr) {
      config["state_class"] = entity.stateClass;
    }
    if (entity.unit != nullptr) {
      config["unit_of_measurement"] = entity.unit;
    }
    if (entity.diagnostic) {
      config["entity_category"] = "diagnostic";
    }
    // The last value marks the message as retained, so the broker can hand the config to a Home
    // Assistant that connects later.
    return {topic("sensor", object), config.dump(), true};
  }

  void plant(std::vector<MqttMessage>& out) const {
    for (const auto& entity : plantEntities) {
      const std::string object = std::string("plant_") + entity.key;
      // A total of a plant known only in part is no plant total.
      out.push_back(sensor(object, entity, std::string("Plant ") + entity.name,
                           root + "/plant/" + entity.key, dtuDevice(), {}, true));
    }
    // This flag is on while discovery is "partial". It is made without `wholePlant`, since it
    // would otherwise become unavailable in just the case it has to show.
    const Json discovery = dtuFlag("plant_discovery", "Plant known only in part",
                                   root + "/plant/discovery", "partial", "complete", "problem");
    out.push_back({topic("binary_sensor", "plant_discovery"), discovery.dump(), true});
    Json link = dtuFlag("link", "Link", root + "/link", "up", "down", "connectivity");
    // The link's own entity must show "down", so only the service's status
    // decides whether it is available.
    link["availability"] = Json::array({{{"topic", root + "/status"},
                                         {"payload_available", "online"},
                                         {"payload_not_available", "offline"}}});
    out.push_back({topic("binary_sensor", "link"), link.dump(), true});
  }

  // A diagnostic binary sensor of the DTU's own device.
  Json dtuFlag(const std::string& object, const std::string& name, const std::string& stateTopic,
               const char* on, const char* off, const char* deviceClass) const {
    // The empty base leaves out the microinverter topic, so by default a flag depends on the
    // service and the link. A caller may replace the availability afterwards, as plant() does for
    // the link.
    Json config = common("binary_sensor", object, name, dtuDevice(), {});
    config["state_topic"] = stateTopic;
    config["payload_on"] = on;
    config["payload_off"] = off;
    config["device_class"] = deviceClass;
    config["entity_category"] = "diagnostic";
    return config;
  }

  // `ratedTotal`: the plant's rated power where every microinverter has one.
  void plantControl(std::optional<double> ratedTotal, bool zeroExport,
                    std::vector<MqttMessage>& out) const {
    // Commands and the control's own states have separate branches. The limit and the power switch
    // are exceptions: they read their state directly below /plant/, not below /plant/control/.
    const std::string commands = root + "/plant/cmd/";
    const std::string control = root + "/plant/control/";

    Json cap = common("number", "plant_max_power", "Plant power cap", dtuDevice(), {});
    cap["state_topic"] = control + "max_power";
    cap["command_topic"] = commands + "max_power";
    // The cap command wants its unit.
    cap["command_template"] = "{{ value }}W";
    cap["min"] = 1;
    // Without every rating a cap in W is refused, with the result saying why.
    cap["max"] = ratedTotal ? std::ceil(*ratedTotal) : 1000000.0;
    cap["step"] = 1;
    cap["unit_of_measurement"] = "W";
    cap["device_class"] = "power";
    cap["mode"] = "box";
    out.push_back({topic("number", "plant_max_power"), cap.dump(), true});

    Json limit = common("number", "plant_limit", "Plant power limit", dtuDevice(), {});
    limit["state_topic"] = root + "/plant/limit";
    limit["command_topic"] = commands + "limit";
    limit["min"] = 0;
    limit["max"] = 100;
    limit["step"] = 1;
    limit["unit_of_measurement"] = "%";
    limit["mode"] = "box";
    out.push_back({topic("number", "plant_limit"), limit.dump(), true});

    // A switch of the plant: commands ON / OFF, its state as `on` / `off` show it.
    const auto plantSwitch = [&](const std::string& object, const std::string& name,
                                 const std::string& state, const std::string& command,
                                 const char* on, const char* off) {
      // Commands are ON and OFF for both switches, but the states differ in case: the zero export
      // topic carries "on" and "off". Home Assistant compares them literally, so `state_on` and
      // `state_off` have to be given.
      Json config = common("switch", object, name, dtuDevice(), {});
      config["state_topic"] = state;
      config["command_topic"] = command;
      config["payload_on"] = "ON";
      config["payload_off"] = "OFF";
      config["state_on"] = on;
      config["state_off"] = off;
      // Home Assistant moves the switch only when the state topic confirms the change, so a
      // refused command does not look as if it had worked.
      config["optimistic"] = false;
      out.push_back({topic("switch", object), config.dump(), true});
    };
    plantSwitch("plant_on_off", "Plant power switch", root + "/plant/on_off", commands + "power",
                "ON", "OFF");
    if (zeroExport) {
      plantSwitch("plant_zero_export", "Zero export", control + "zero_export",
                  commands + "zero_export", "on", "off");
    } else {
      // An empty retained payload clears a config that an earlier run with zero export may have
      // left on the broker, and the entity goes with it.
      out.push_back({topic("switch", "plant_zero_export"), "", true});
    }

    Json problem =
        common("binary_sensor", "plant_control_problem", "Plant control problem", dtuDevice(), {});
    problem["state_topic"] = control + "problem";
    // The topic carries a JSON object, while a binary sensor expects ON or OFF by default, so the
    // boolean is translated here.
    problem["value_template"] = "{{ 'ON' if value_json.problem else 'OFF' }}";
    problem["json_attributes_topic"] = control + "problem";
    // Attributes must be a JSON object, so the list of problems is wrapped under a key of its own.
    problem["json_attributes_template"] = "{{ {'problems': value_json.problems} | tojson }}";
    problem["device_class"] = "problem";
    problem["entity_category"] = "diagnostic";
    out.push_back({topic("binary_sensor", "plant_control_problem"), problem.dump(), true});
  }

  // Also called by microinverterConfigTopics() with an empty name, just for the topics. Names may
  // therefore appear in payloads but must not influence a topic, or the removal would miss it.
  void microinverter(long long serial, const std::string& name, const std::vector<int>& ports,
                     bool ratedPower, std::vector<MqttMessage>& out) const {
    const std::string number = std::to_string(serial);
    const std::string base = root + "/" + number;
    // Every value comes in the microinverter's one state message; a null
    // there renders as None, which Home Assistant shows as unknown.
    const std::string state = base + "/state";
    // Turns a path into a template: ".power" becomes "{{ value_json.power }}". The path brings its
    // own leading dot.
    const auto field = [](const std::string& path) { return "{{ value_json" + path + " }}"; };
    const Json device = microinverterDevice(serial, name);
    for (const auto& entity : microinverterEntities) {
      out.push_back(sensor(number + "_" + entity.key, entity, entity.name, state, device, base,
                           false, field(std::string(".") + entity.key)));
    }
    // Without a configured rating no config is made for it, rather than an entity that stays
    // unknown.
    if (ratedPower) {
      const Entity& entity = ratedPowerEntity;
      out.push_back(sensor(number + "_" + entity.key, entity, entity.name, state, device, base,
                           false, field(std::string(".") + entity.key)));
    }
    Json power = common("switch", number + "_on_off", "Power switch", device, base);
    power["state_topic"] = state;
    // The switch reads its state from the shared message, but its commands go to a topic of their
    // own below the microinverter's base.
    power["value_template"] = field(".on_off");
    power["command_topic"] = base + "/cmd/power";
    power["payload_on"] = "ON";
    power["payload_off"] = "OFF";
    power["state_on"] = "ON";
    power["state_off"] = "OFF";
    power["optimistic"] = false;
    out.push_back({topic("switch", number + "_on_off"), power.dump(), true});

    Json limit = common("number", number + "_limit", "Power limit", device, base);
    limit["state_topic"] = state;
    limit["value_template"] = field(".limit");
    limit["command_topic"] = base + "/cmd/limit";
    limit["min"] = 0;
    limit["max"] = 100;
    limit["step"] = 1;
    limit["unit_of_measurement"] = "%";
    limit["mode"] = "box";
    out.push_back({topic("number", number + "_limit"), limit.dump(), true});

    // Everything above is made regardless of this setting; only the values of single ports depend
    // on it.
    if (!settings.portEntities) {
      return;
    }
    for (int port : ports) {
      const std::string portNumber = std::to_string(port);
      for (const auto& entity : portEntities) {
        // For serial 1234 and port 2 the object is "1234_2_pv_power" and the path
        // ".ports['2'].pv_power". The quotes matter: the port number is a text key, not an index
        // into a list.
        out.push_back(sensor(number + "_" + portNumber + "_" + entity.key, entity,
                             std::string("Port ") + portNumber + " " + entity.name, state, device,
                             base, false, field(".ports['" + portNumber + "']." + entity.key)));
      }
    }
  }

 private:
  const MqttSettings& settings;
  std::string root;
  std::string node;
};

// Keeps the order of the snapshot and leaves out nothing, so each port listed there gets its
// entities.
std::vector<int> portNumbers(const MicroinverterSnapshot& microinverter) {
  std::vector<int> numbers;
  for (const auto& port : microinverter.ports) {
    numbers.push_back(port.number);
  }
  return numbers;
}

}  // namespace

// Does not look at `settings.discovery`, unlike plantControlDiscoveryMessages(), so a caller that
// honours that setting has to test it first.
std::vector<MqttMessage> discoveryMessages(const PlantSnapshot& snapshot,
                                           const MqttSettings& settings) {
  std::vector<MqttMessage> out;
  if (!snapshot.discovered) {
    return out;
  }
  const Configs configs(settings);
  configs.plant(out);
  for (const auto& microinverter : snapshot.microinverters) {
    configs.microinverter(microinverter.serialNumber, microinverter.name,
                          portNumbers(microinverter), microinverter.ratedPower.has_value(), out);
  }
  return out;
}

std::vector<MqttMessage> plantControlDiscoveryMessages(const PlantSnapshot& snapshot,
                                                       const MqttSettings& settings,
                                                       bool zeroExportConfigured) {
  std::vector<MqttMessage> out;
  if (!snapshot.discovered || !settings.discovery) {
    return out;
  }
  // Ratings of 1500 and 1200 W give 2700. A single missing one empties the total, because a
  // partial sum would set the cap's maximum too low.
  std::optional<double> ratedTotal = 0.0;
  for (const auto& microinverter : snapshot.microinverters) {
    if (!microinverter.ratedPower) {
      ratedTotal.reset();
      break;
    }
    *ratedTotal += *microinverter.ratedPower;
  }
  Configs(settings).plantControl(ratedTotal, zeroExportConfigured, out);
  return out;
}

std::vector<std::string> microinverterConfigTopics(long long serialNumber,
                                                   const std::vector<int>& ports,
                                                   const MqttSettings& settings) {
  // Works on a copy with port entities switched on, and asks for the rated power too, so that
  // configs published under earlier settings are also covered. With two ports that makes 25
  // topics: 12 values, the rating, the switch, the limit and 5 for each port.
  MqttSettings withPorts = settings;
  withPorts.portEntities = true;
  std::vector<MqttMessage> configs;
  Configs(withPorts).microinverter(serialNumber, {}, ports, true, configs);
  std::vector<std::string> topics;
  for (const auto& config : configs) {
    topics.push_back(config.topic);
  }
  return topics;
}

#ifndef HOYMILES_MQTT_DISCOVERY_CONFIGS_H
#define HOYMILES_MQTT_DISCOVERY_CONFIGS_H

#include <string>
#include <vector>

#include "mqtt/mqttSettings.h"
#include "mqtt/stateTopics.h"
#include "service/plantSnapshot.h"

// Home Assistant discovery: one retained config per entity, on
// <prefix>/<component>/<node>/<object>/config, where the node is
// "dtud_<id>" and the object names the serial number and the value.
// One device for the DTU (the plant totals, the link), one per
// microinverter with the DTU as `via_device`; per-port values are entities
// of their microinverter's device.

// Every config for the plant of `snapshot` (none before discovery).
std::vector<MqttMessage> discoveryMessages(const PlantSnapshot& snapshot,
                                           const MqttSettings& settings);

// The plant control's entities, on the DTU's device, each working through
// the plant's command topics: the cap (a `number` in W, up to the plant's
// rated power), the plant's limit (`number`, %), its switch (`switch`),
// zero export (`switch`, only where a grid meter is configured; otherwise
// its config is removed) and the control's problem (`binary_sensor`).
std::vector<MqttMessage> plantControlDiscoveryMessages(const PlantSnapshot& snapshot,
                                                       const MqttSettings& settings,
                                                       bool zeroExportConfigured);

// The config topics of one microinverter, for removing them (empty retained
// payloads) when it is no longer behind the DTU. `ports` are its port numbers.
std::vector<std::string> microinverterConfigTopics(long long serialNumber,
                                                   const std::vector<int>& ports,
                                                   const MqttSettings& settings);

#endif

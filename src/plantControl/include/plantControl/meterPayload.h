#ifndef HOYMILES_PLANT_CONTROL_METER_PAYLOAD_H
#define HOYMILES_PLANT_CONTROL_METER_PAYLOAD_H

#include <string>

#include "plantControl/plantTarget.h"

namespace plantControl {

// Reads the grid power, in W, from a meter's message. With an empty
// `fieldPath` the message is a plain number ("-312.5"); otherwise it is
// JSON and the path names the field, its steps separated by dots
// ("power.total", "ENERGY.Power", "phases.0.power" for an array's first
// entry). The field may be a number or a text holding one. Refused: no
// number, a non-finite one, and figures beyond 1 MW either way, which no
// house connection carries and which a meter only sends when it is broken.
Parsed<double> parseMeterPayload(const std::string& payload, const std::string& fieldPath);

}  // namespace plantControl

#endif

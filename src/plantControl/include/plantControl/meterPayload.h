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

// Reads when the reading was taken, in seconds since 1970, from the field
// at `fieldPath` (as above) of a meter's JSON message: a number of seconds
// since 1970 (of milliseconds, beyond 1e11), or an ISO 8601 text
// ("2027-01-02T16:36:41Z", "...41.250+01:00"; without an offset, local
// time, as some meters write it).
Parsed<double> parseMeterTime(const std::string& payload, const std::string& fieldPath);

}  // namespace plantControl

#endif

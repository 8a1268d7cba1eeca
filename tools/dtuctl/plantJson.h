#ifndef HOYMILES_DTUCTL_PLANT_JSON_H
#define HOYMILES_DTUCTL_PLANT_JSON_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dtu.h"

// The plant as one JSON document:
//   {"microinverters": [{"serialNumber": "116123456789", "dataAge": 0,
//                        "todayProduction": 120, "totalProduction": 34567,
//                        "ports": [{"portNumber": 1, "pvVoltage": 30.1, ...,
//                                   "onOff": 1, "limitActivePower": 100}]}],
//    "units": {"pvVoltage": "V", ...}}
// Serial numbers are text because twelve digits are more than some JSON
// readers keep exactly. Each value is a number in its unit, rounded to the
// decimal places its register gives it; each unit appears once, under
// "units" (an empty text for a plain number such as "portNumber"). `valueNames` limits the data values as the listing does (empty:
// all); the status values are always there.
nlohmann::ordered_json plantToJson(const Dtu& dtu, const std::vector<long long>& serials,
                           const std::vector<std::string>& valueNames);

#endif

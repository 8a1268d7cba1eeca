/*
 * Walks the microinverters, their ports and their values into one ordered JSON document, so keys
 * come out in the order they are added. Serial numbers narrow the microinverters and value names
 * the data values, each list letting everything through when empty. Units are gathered on the way
 * into one shared object, so a value left out by name leaves no unit behind.
 */
#include "plantJson.h"

#include <algorithm>
#include <cmath>

namespace {

// A float register value such as 30.1 V is stored in a float; written as it
// is, it would come out as 30.100000381469727.
nlohmann::ordered_json numberOf(const PortParameter& parameter) {
  const auto [value, type] = parameter.getValue();
  if (type == PortParameter::Int) {
    return value.i;
  }
  // Widened to double first, the float 30.100000381 with one decimal place becomes 301.00000381,
  // rounds to 301 and divides to 30.1.
  const double scale = std::pow(10.0, parameter.getDecimalPlaces());
  return std::round(static_cast<double>(value.f) * scale) / scale;
}

bool selected(const std::vector<std::string>& valueNames, const std::string& name) {
  return valueNames.empty() ||
         std::find(valueNames.begin(), valueNames.end(), name) != valueNames.end();
}

}  // namespace

nlohmann::ordered_json plantToJson(const Dtu& dtu, const std::vector<long long>& serials,
                           const std::vector<std::string>& valueNames) {
  nlohmann::ordered_json microinverters = nlohmann::ordered_json::array();
  nlohmann::ordered_json units = nlohmann::ordered_json::object();
  // These two come from the microinverter and not from a parameter of a port, so their units are
  // set here.
  units["todayProduction"] = "Wh";
  units["totalProduction"] = "Wh";

  for (const auto& microinverter : dtu.getMicroinverters()) {
    if (!serials.empty() &&
        std::find(serials.begin(), serials.end(), microinverter.serialNumber) == serials.end()) {
      continue;
    }
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (const auto& port : microinverter.ports) {
      nlohmann::ordered_json values = nlohmann::ordered_json::object();
      for (const auto& parameter : port.parameters) {
        // The microinverter's own serial number stands above its ports.
        if (parameter->name == "microinverterSerialNumber" ||
            !selected(valueNames, parameter->name)) {
          continue;
        }
        values[parameter->name] = numberOf(*parameter);
        // Ports with the same parameter write the same key again, so it stays one entry.
        units[parameter->name] = parameter->getUnit();
      }
      for (const auto& status : port.statusParameters) {
        values[status->name] = numberOf(*status);
        units[status->name] = status->getUnit();
      }
      ports.push_back(std::move(values));
    }
    microinverters.push_back({{"serialNumber", std::to_string(microinverter.serialNumber)},
                              {"dataAge", microinverter.age},
                              {"todayProduction", microinverter.getTodayProduction()},
                              {"totalProduction", microinverter.getTotalProduction()},
                              {"ports", std::move(ports)}});
  }
  return {{"microinverters", std::move(microinverters)}, {"units", std::move(units)}};
}

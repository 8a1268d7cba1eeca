#include "plantJson.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "plantTotals.h"

namespace {

// A float register value such as 30.1 V is stored in a float; written as it
// is, it would come out as 30.100000381469727.
double rounded(double value, int decimalPlaces) {
  const double scale = std::pow(10.0, decimalPlaces);
  return std::round(value * scale) / scale;
}

// null for a value that no reply has given yet: its stored 0 is a placeholder.
nlohmann::ordered_json numberOf(const PortParameter& parameter) {
  if (!parameter.hasValue()) {
    return nullptr;
  }
  const auto [value, type] = parameter.getValue();
  if (type == PortParameter::Int) {
    return value.i;
  }
  return rounded(static_cast<double>(value.f), parameter.getDecimalPlaces());
}

bool selected(const std::vector<std::string>& valueNames, const std::string& name) {
  return valueNames.empty() ||
         std::find(valueNames.begin(), valueNames.end(), name) != valueNames.end();
}

}  // namespace

nlohmann::ordered_json plantToJson(const Dtu& dtu, std::chrono::system_clock::time_point time,
                                   const PlantJsonOptions& options) {
  nlohmann::ordered_json microinverters = nlohmann::ordered_json::array();
  nlohmann::ordered_json units = nlohmann::ordered_json::object();
  units["todayProduction"] = "Wh";
  units["totalProduction"] = "Wh";
  units["pvPower"] = "W";

  const std::vector<const Microinverter*> shownMicroinverters =
      chosenMicroinverters(dtu, options.serials);
  for (const Microinverter* microinverter : shownMicroinverters) {
    nlohmann::ordered_json ports = nlohmann::ordered_json::array();
    for (const auto& port : microinverter->ports) {
      nlohmann::ordered_json values = nlohmann::ordered_json::object();
      for (const auto& parameter : port.parameters) {
        // The microinverter's own serial number stands above its ports.
        if (parameter->name == "microinverterSerialNumber" ||
            !selected(options.valueNames, parameter->name)) {
          continue;
        }
        values[parameter->name] = numberOf(*parameter);
        units[parameter->name] = parameter->getUnit();
      }
      for (const auto& status : port.statusParameters) {
        values[status->name] = numberOf(*status);
        units[status->name] = status->getUnit();
      }
      ports.push_back(std::move(values));
    }
    nlohmann::ordered_json shown = {{"serialNumber", std::to_string(microinverter->serialNumber)}};
    if (options.nameOf) {
      if (const std::string* name = options.nameOf(*microinverter)) {
        shown["name"] = *name;
      }
    }
    shown["dataAge"] = microinverter->age;
    shown["todayProduction"] = microinverter->getTodayProduction();
    shown["totalProduction"] = microinverter->getTotalProduction();
    if (options.ratedPowerOf) {
      if (const auto rated = options.ratedPowerOf(*microinverter)) {
        shown["ratedPower"] = *rated;
        units["ratedPower"] = "W";
      }
    }
    if (options.addMicroinverterFields) {
      options.addMicroinverterFields(*microinverter, shown);
    }
    shown["ports"] = std::move(ports);
    microinverters.push_back(std::move(shown));
  }
  const PlantTotals sums = plantTotals(shownMicroinverters);
  nlohmann::ordered_json totals = {{"pvPower", sums.pvPower},
                                   {"todayProduction", sums.todayProduction},
                                   {"totalProduction", sums.totalProduction}};
  return {{"time", isoTime(time)},
          {"totals", std::move(totals)},
          {"microinverters", std::move(microinverters)},
          {"units", std::move(units)}};
}

std::string isoTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // strftime's %z gives +0200; ISO 8601's extended form wants +02:00.
  const long offset = local.tm_gmtoff;
  const long minutes = std::labs(offset) / 60;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(stamp) + zone;
}

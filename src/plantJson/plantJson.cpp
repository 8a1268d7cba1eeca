#include "plantJson.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// A float register value such as 30.1 V is stored in a float; written as it
// is, it would come out as 30.100000381469727.
double rounded(double value, int decimalPlaces) {
  const double scale = std::pow(10.0, decimalPlaces);
  return std::round(value * scale) / scale;
}

nlohmann::ordered_json numberOf(const PortParameter& parameter) {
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

std::vector<const Microinverter*> chosen(const Dtu& dtu, const std::vector<long long>& serials) {
  std::vector<const Microinverter*> shown;
  if (serials.empty()) {
    for (const auto& microinverter : dtu.getMicroinverters()) {
      shown.push_back(&microinverter);
    }
    return shown;
  }
  for (long long serial : serials) {
    for (const auto& microinverter : dtu.getMicroinverters()) {
      if (microinverter.serialNumber == serial) {
        shown.push_back(&microinverter);
        break;
      }
    }
  }
  return shown;
}

// The sum of the ports' PV power, with the decimals of one port's.
double powerOf(const Microinverter& microinverter, int& decimalPlaces) {
  double sum = 0;
  for (const auto& port : microinverter.ports) {
    const auto [power, found] = port.getParameterByName("pvPower");
    if (found) {
      sum += static_cast<double>(power->getValue().first.f);
      decimalPlaces = power->getDecimalPlaces();
    }
  }
  return sum;
}

}  // namespace

nlohmann::ordered_json plantToJson(const Dtu& dtu, std::chrono::system_clock::time_point time,
                                   const PlantJsonOptions& options) {
  nlohmann::ordered_json microinverters = nlohmann::ordered_json::array();
  nlohmann::ordered_json units = nlohmann::ordered_json::object();
  units["todayProduction"] = "Wh";
  units["totalProduction"] = "Wh";
  units["pvPower"] = "W";

  double plantPower = 0;
  int powerDecimals = 1;
  long long plantToday = 0;
  long long plantTotal = 0;
  for (const Microinverter* microinverter : chosen(dtu, options.serials)) {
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
    plantPower += powerOf(*microinverter, powerDecimals);
    plantToday += microinverter->getTodayProduction();
    plantTotal += microinverter->getTotalProduction();

    nlohmann::ordered_json shown = {{"serialNumber", std::to_string(microinverter->serialNumber)},
                                    {"dataAge", microinverter->age},
                                    {"todayProduction", microinverter->getTodayProduction()},
                                    {"totalProduction", microinverter->getTotalProduction()}};
    if (options.addMicroinverterFields) {
      options.addMicroinverterFields(*microinverter, shown);
    }
    shown["ports"] = std::move(ports);
    microinverters.push_back(std::move(shown));
  }
  nlohmann::ordered_json totals = {{"pvPower", rounded(plantPower, powerDecimals)},
                                   {"todayProduction", plantToday},
                                   {"totalProduction", plantTotal}};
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

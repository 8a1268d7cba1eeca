#include "plantJson/plantTotals.h"

#include <cmath>

std::vector<const Microinverter*> chosenMicroinverters(const Dtu& dtu,
                                                       const std::vector<long long>& serials) {
  std::vector<const Microinverter*> chosen;
  if (serials.empty()) {
    for (const auto& microinverter : dtu.getMicroinverters()) {
      chosen.push_back(&microinverter);
    }
    return chosen;
  }
  // A serial number given twice is chosen twice, and plantTotals then counts that microinverter
  // twice.
  for (long long serial : serials) {
    for (const auto& microinverter : dtu.getMicroinverters()) {
      if (microinverter.serialNumber == serial) {
        chosen.push_back(&microinverter);
        break;
      }
    }
  }
  return chosen;
}

PlantTotals plantTotals(const std::vector<const Microinverter*>& microinverters) {
  PlantTotals totals;
  int decimalPlaces = 1;
  for (const Microinverter* microinverter : microinverters) {
    for (const auto& port : microinverter->ports) {
      const auto [power, found] = port.getParameterByName("pvPower");
      if (found) {
        totals.pvPower += static_cast<double>(power->getValue().first.f);
        decimalPlaces = power->getDecimalPlaces();
      }
    }
    totals.todayProduction += microinverter->getTodayProduction();
    totals.totalProduction += microinverter->getTotalProduction();
  }
  // A sum of floats such as 30.1 + 63.0 carries float noise in its last digits.
  const double scale = std::pow(10.0, decimalPlaces);
  // The decimal places come from the last port that had a pvPower, or stay 1 when none had:
  // 461.1000061 becomes 4611 and then 461.1.
  totals.pvPower = std::round(totals.pvPower * scale) / scale;
  return totals;
}

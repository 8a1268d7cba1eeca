/*
 * Prints readings at their own number of decimals, compares them by that text, and looks up a
 * snapshot's microinverter by serial number.
 */
#include "service/plantSnapshot.h"

#include <cmath>
#include <cstdio>

std::string Reading::text() const {
  char buffer[48];
  const int places = decimals < 0 ? 0 : decimals;
  double rounded = std::round(value * std::pow(10.0, places)) / std::pow(10.0, places);
  // No "-0.0" for a value that rounds to zero.
  if (rounded == 0) {
    rounded = 0;
  }
  std::snprintf(buffer, sizeof buffer, "%.*f", places, rounded);
  return buffer;
}

bool Reading::operator==(const Reading& other) const {
  // With one decimal, 230.04 and 230.01 both print as 230.0 and so count as equal.
  return text() == other.text() && decimals == other.decimals;
}

const MicroinverterSnapshot* PlantSnapshot::find(long long serialNumber) const {
  for (const auto& microinverter : microinverters) {
    if (microinverter.serialNumber == serialNumber) {
      return &microinverter;
    }
  }
  return nullptr;
}

// Where a Dtu's state differs from the expected one.
#ifndef HOYMILES_SOAK_STATE_COMPARISON_H
#define HOYMILES_SOAK_STATE_COMPARISON_H

#include <string>
#include <vector>

#include "expectedDtu.h"
#include "hoymiles/dtu.h"
#include "plantMap.h"
#include "simulator/simulatedDtu.h"

namespace soak {

// Microinverters in order with their serial numbers, block addresses, data
// ages, SunSpec text, production sums and every port value; the look-up by
// serial number.
std::vector<std::string> differences(Dtu& dtu, const ExpectedDtu& expected);

// The status blocks on the simulator against the map's, after writes.
std::vector<std::string> statusDifferences(const sim::SimulatedDtu& simulated, const PlantMap& map);

// The first line where two texts differ, both shown.
std::string firstDifferentLine(const std::string& actual, const std::string& expected);

}  // namespace soak

#endif

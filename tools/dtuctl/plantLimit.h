#ifndef HOYMILES_DTUCTL_PLANT_LIMIT_H
#define HOYMILES_DTUCTL_PLANT_LIMIT_H

#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "options.h"
#include "plantControl/distribution.h"

// `limit --plant`: the plant-wide cap shared out over the microinverters
// found, strictly, so that their limits add up to at most the cap.
struct PlantLimitPlan {
  // Empty when the cap could be shared out; else the message to show.
  std::string problem;
  // The exit status that goes with the problem.
  int status = 0;
  plantControl::Distribution distribution;
};

PlantLimitPlan planPlantLimit(const Dtu& dtu, const DtuctlConfig& config);

// What a written limit makes of a microinverter:
// "116190000001: limitActivePower 22 %, at most 330 W".
std::string describeLimit(const plantControl::MicroinverterLimit& limit);

// What the written limits make of the plant together.
std::string describePlant(const plantControl::Distribution& distribution,
                          const plantControl::PlantTarget& target);

#endif

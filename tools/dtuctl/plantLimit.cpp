/*
 * Turns a cap for the whole plant into one limit per microinverter and words the result.
 * planPlantLimit() first checks the serial numbers named with rated powers, then hands each
 * microinverter found, with its rated power, to plantControl::distribute(). It only plans: a
 * failure comes back as a message and an exit status inside the plan. The two describe functions
 * word limits and totals for the user.
 */
#include "plantLimit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "exitStatus.h"

namespace {

// Rounds down to whole watts after a small nudge, so a computed 329.9999999 shows as 330 W and not
// 329 W, while 329.7 shows as 329 W.
std::string watts(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f W", std::floor(value + 1e-6));
  return text;
}

}  // namespace

PlantLimitPlan planPlantLimit(const Dtu& dtu, const DtuctlConfig& config) {
  PlantLimitPlan plan;
  // The first serial number not found ends the plan, before any power is shared out.
  for (long long serial : config.ratedSerials) {
    const auto& found = dtu.getMicroinverters();
    if (std::none_of(found.begin(), found.end(),
                     [serial](const Microinverter& m) { return m.serialNumber == serial; })) {
      plan.problem = "microinverter " + std::to_string(serial) +
                     " of --rated-power is not behind the DTU; run 'dtuctl list' to see "
                     "the serial numbers";
      plan.status = exitStatus::unknownSerial;
      return plan;
    }
  }
  // Discovery has just read every microinverter, and a one-shot command
  // writes every limit, so neither age nor the limits in force matter here.
  std::vector<plantControl::MicroinverterState> plant;
  for (const auto& microinverter : dtu.getMicroinverters()) {
    plantControl::MicroinverterState state;
    state.serialNumber = microinverter.serialNumber;
    state.ratedPower = config.ratedPowers.of(microinverter.serialNumber,
                                             static_cast<int>(microinverter.ports.size()));
    plant.push_back(state);
  }
  // Needs config.plantTarget to hold a value.
  plan.distribution =
      plantControl::distribute(plant, *config.plantTarget, plantControl::Mode::strict);
  if (!plan.distribution.accepted()) {
    plan.status = exitStatus::badUsage;
    plan.problem =
        "cannot cap the plant at " + config.plantTarget->text() + ": " + plan.distribution.problem;
    // The advice is picked by the wording of distribute()'s problem, so a change of that wording
    // must be followed here.
    if (plan.distribution.problem.find("rated power of every") != std::string::npos) {
      plan.problem += "; give --rated-power SERIAL=W for each, or --rated-power-per-port W";
    } else if (plan.distribution.problem.find("above the plant's") != std::string::npos) {
      plan.problem += "; give a lower cap, or check the rated powers";
    }
  }
  return plan;
}

std::string describeLimit(const plantControl::MicroinverterLimit& limit) {
  std::string text = std::to_string(limit.serialNumber) + ": limitActivePower " +
                     std::to_string(limit.percent) + " %";
  if (limit.watts) {
    text += ", at most " + watts(*limit.watts);
  }
  return text;
}

std::string describePlant(const plantControl::Distribution& distribution,
                          const plantControl::PlantTarget& target) {
  // Without a total in watts, the target's own text is all there is to show.
  const auto total = distribution.limitsTotal();
  if (!total) {
    return "plant: every microinverter at " + target.text() + " of its rated power";
  }
  return "plant: at most " + watts(*total) + " in all, for a cap of " +
         watts(distribution.capWatts.value_or(*total));
}

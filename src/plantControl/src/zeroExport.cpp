#include "plantControl/zeroExport.h"

#include <algorithm>
#include <cmath>

#include "shareOut.h"

namespace plantControl {

namespace {

bool meterIsCurrent(const std::optional<MeterReading>& meter, double timeout) {
  return meter && std::isfinite(meter->gridPower) && meter->age >= 0.0 && meter->age <= timeout;
}

// The fallback, but never above the maximum total.
PlantTarget fallbackWithinMaximum(const std::vector<MicroinverterState>& plant,
                                  const ZeroExportSettings& settings) {
  double plantRating = 0.0;
  for (const auto& microinverter : plant) {
    if (!microinverter.ratedPower) {
      return settings.fallback;
    }
    plantRating += *microinverter.ratedPower;
  }
  if (!settings.maximumTotal) {
    return settings.fallback;
  }
  const double fallbackWatts = settings.fallback.unit == PlantTarget::Unit::watts
                                   ? settings.fallback.value
                                   : plantRating * settings.fallback.value / 100.0;
  return fallbackWatts <= *settings.maximumTotal
             ? settings.fallback
             : PlantTarget{PlantTarget::Unit::watts, *settings.maximumTotal};
}

}  // namespace

std::string zeroExportSettingsProblem(const ZeroExportSettings& settings) {
  if (!std::isfinite(settings.targetGridPower)) {
    return "the target grid power must be a number of W";
  }
  if (!(settings.hysteresis >= 0.0) || !std::isfinite(settings.hysteresis)) {
    return "the hysteresis must be 0 W or more";
  }
  if (settings.minimumLimitPercent < 0 || settings.minimumLimitPercent > 100) {
    return "the minimum limit must be from 0 to 100 %";
  }
  if (settings.maximumTotal && !(*settings.maximumTotal > 0.0)) {
    return "the maximum total must be above 0 W";
  }
  if (!(settings.meterTimeout > 0.0) || !std::isfinite(settings.meterTimeout)) {
    return "the meter time-out must be above 0 s";
  }
  if (!(settings.riseWindow >= 0.0) || !std::isfinite(settings.riseWindow)) {
    return "the rise window must be 0 s or more";
  }
  return "";
}

ZeroExportDecision decideZeroExport(const std::vector<MicroinverterState>& plant,
                                    const std::optional<MeterReading>& meter,
                                    const ZeroExportSettings& settings) {
  ZeroExportDecision decision;
  const std::string problem = zeroExportSettingsProblem(settings);
  if (!problem.empty()) {
    decision.distribution.problem = problem;
    return decision;
  }

  if (!meterIsCurrent(meter, settings.meterTimeout)) {
    decision.basis = ZeroExportDecision::Basis::fallback;
    decision.distribution = distribute(plant, fallbackWithinMaximum(plant, settings), Mode::strict);
    decision.allowedTotal = decision.distribution.capWatts.value_or(0.0);
    return decision;
  }

  // The check of rated powers and of the plant comes with a target in W.
  double plantRating = 0.0;
  for (const auto& microinverter : plant) {
    plantRating += microinverter.ratedPower.value_or(0.0);
  }
  const double maximum = std::min(settings.maximumTotal.value_or(plantRating), plantRating);
  Distribution check = distribute(plant, PlantTarget{PlantTarget::Unit::watts, 1.0}, settings.mode);
  if (!check.accepted()) {
    decision.distribution = check;
    return decision;
  }

  // The meter sees the house's load less what the plant delivers. For a
  // microinverter that does not answer, take it to deliver its whole limit:
  // the cap then counts it at that, and what is left for the others is just
  // what the meter and their own power allow.
  double delivered = 0.0;
  // What the microinverters that are not written are counted at, and the
  // rating of the others, for the minimum.
  double held = 0.0;
  double writableRating = 0.0;
  for (const auto& m : plant) {
    const double atLimit = *m.ratedPower * m.limitPercent.value_or(100) / 100.0;
    if (m.answering) {
      delivered += m.on ? std::max(m.power, 0.0) : 0.0;
    } else {
      delivered += atLimit;
    }
    if (!m.answering || !m.writable) {
      held += std::max(atLimit, m.countedAt.value_or(0.0));
    } else {
      writableRating += *m.ratedPower;
    }
  }
  const double house = delivered + meter->gridPower;
  decision.houseLoad = house;
  const bool exporting = meter->gridPower < settings.targetGridPower - settings.hysteresis;
  const bool importing = meter->gridPower > settings.targetGridPower + settings.hysteresis;
  const double load = importing ? std::min(house, meter->lowestHouseLoad.value_or(house)) : house;
  decision.allowedTotal = std::clamp(load - settings.targetGridPower, 0.0, maximum);

  decision.minimumPercent = settings.minimumLimitPercent;
  if (writableRating > 0.0) {
    const double room = std::max(maximum - held, 0.0);
    const int fits = static_cast<int>(std::floor(100.0 * room / writableRating + 1e-9));
    decision.minimumPercent = std::clamp(std::min(decision.minimumPercent, fits), 0, 100);
  }
  decision.distribution =
      shareOut(plant, decision.allowedTotal, settings.mode, decision.minimumPercent);
  markWrites(decision.distribution, plant, settings.hysteresis, WriteRule::beyondThreshold);

  double inForce = 0.0;
  for (std::size_t i = 0; i < plant.size(); ++i) {
    const auto& m = plant[i];
    auto& limit = decision.distribution.limits[i];
    if (!m.limitPercent) {
      // Never read: written whatever the grid (markWrites set it).
    } else if (limit.percent < *m.limitPercent) {
      limit.write = limit.write && exporting;
    } else if (limit.percent > *m.limitPercent) {
      // A rise of a single percent is not worth a write: a house whose load
      // flickers would have it go up and down again.
      limit.write =
          limit.write && importing && heldBackByLimit(m) && limit.percent - *m.limitPercent >= 2;
    }
    const int percent = limit.write ? limit.percent : m.limitPercent.value_or(100);
    inForce += std::max(*m.ratedPower * percent / 100.0, limit.countedAt.value_or(0.0));
  }
  // The maximum holds whatever the grid says: a fall it needs is written.
  if (inForce > maximum + 1e-6) {
    for (std::size_t i = 0; i < plant.size(); ++i) {
      auto& limit = decision.distribution.limits[i];
      const auto& m = plant[i];
      if (m.answering && m.writable && m.limitPercent && limit.percent < *m.limitPercent) {
        limit.write = true;
      }
    }
  }
  return decision;
}

}  // namespace plantControl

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
  for (const auto& m : plant) {
    if (m.answering) {
      delivered += m.on ? std::max(m.power, 0.0) : 0.0;
    } else {
      delivered += *m.ratedPower * m.limitPercent.value_or(100) / 100.0;
    }
  }
  const double wanted = delivered + meter->gridPower - settings.targetGridPower;
  decision.allowedTotal = std::clamp(wanted, 0.0, maximum);
  decision.distribution =
      shareOut(plant, decision.allowedTotal, settings.mode, settings.minimumLimitPercent);
  markWrites(decision.distribution, plant, settings.hysteresis, WriteRule::beyondThreshold);
  return decision;
}

}  // namespace plantControl

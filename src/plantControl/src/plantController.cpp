#include "plantControl/plantController.h"

#include <algorithm>

#include "plantControl/meterPayload.h"

namespace plantControl {

const char* basisName(PlantController::Step::Basis basis) {
  switch (basis) {
    case PlantController::Step::Basis::cap:
      return "cap";
    case PlantController::Step::Basis::meter:
      return "meter";
    case PlantController::Step::Basis::fallback:
      return "fallback";
  }
  return "cap";
}

PlantController::PlantController(const Settings& controllerSettings)
    : settings(controllerSettings) {}

std::string PlantController::setCap(const std::string& text) {
  const auto target = parsePlantTarget(text);
  if (!target.value) {
    return target.problem;
  }
  settings.cap = target.value;
  return "";
}

void PlantController::clearCap() { settings.cap.reset(); }

std::string PlantController::meterMessage(const std::string& payload, double now, bool stored,
                                          std::optional<double> wallNow) {
  const auto reading = parseMeterPayload(payload, settings.meterFieldPath);
  if (!reading.value) {
    return reading.problem;
  }
  double age = 0.0;
  bool ageKnown = !stored;
  if (!settings.meterTimeFieldPath.empty() && wallNow) {
    const auto taken = parseMeterTime(payload, settings.meterTimeFieldPath);
    if (taken.value) {
      age = std::max(*wallNow - *taken.value, 0.0);
      ageKnown = true;
    } else if (stored) {
      return "a reading the broker kept from before, whose time cannot be read (" + taken.problem +
             "), is not taken; waiting for a live one";
    }
  }
  if (!ageKnown) {
    return "a reading the broker kept from before (retained), of unknown age, is not taken; "
           "waiting for a live one";
  }
  const double heardAt = now - age;
  if (meterPower && heardAt < meterHeardAt) {
    return "the reading is older than the one in hand; left out";
  }
  meterPower = reading.value;
  meterHeardAt = heardAt;
  return "";
}

std::optional<double> PlantController::meterSilentFrom() const {
  if (!settings.zeroExport || !meterPower) {
    return std::nullopt;
  }
  return meterHeardAt + settings.zeroExport->meterTimeout;
}

std::optional<PlantController::Step> PlantController::decide(
    const std::vector<MicroinverterState>& plant, double now) {
  if (!settings.zeroExport && !settings.cap) {
    last.reset();
    return last;
  }
  Step step;
  if (!settings.zeroExport) {
    step.basis = Step::Basis::cap;
    step.distribution = distribute(plant, *settings.cap, settings.mode, settings.capThreshold);
    step.allowedTotal = step.distribution.capWatts;
    last = step;
    return last;
  }

  ZeroExportSettings zeroExport = *settings.zeroExport;
  zeroExport.mode = settings.mode;
  if (settings.cap) {
    // The cap stands above the meter: checked as a cap first, then taken as
    // the most zero export may allow.
    const auto capped = distribute(plant, *settings.cap, settings.mode);
    if (!capped.accepted()) {
      step.distribution = capped;
      last = step;
      return last;
    }
    if (capped.capWatts) {
      zeroExport.maximumTotal =
          std::min(zeroExport.maximumTotal.value_or(*capped.capWatts), *capped.capWatts);
    }
  }
  std::optional<MeterReading> meter;
  if (meterPower) {
    meter = MeterReading{*meterPower, std::max(now - meterHeardAt, 0.0)};
  }
  const auto decision = decideZeroExport(plant, meter, zeroExport);
  step.basis = decision.basis == ZeroExportDecision::Basis::meter ? Step::Basis::meter
                                                                  : Step::Basis::fallback;
  step.allowedTotal = decision.allowedTotal;
  step.meter = meter;
  step.distribution = decision.distribution;
  last = step;
  return last;
}

}  // namespace plantControl

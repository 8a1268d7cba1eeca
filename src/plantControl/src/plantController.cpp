/*
 * Turns a cap, a mode and the grid meter's readings into one limit per microinverter, with the
 * problems an operator should hear of. meterMessage keeps the newest reading; decide lets the
 * watch learn from the plant, computes a distribution through decideOnce, repeats it while write
 * budgets run out, then holds back rises that could come too early. It only proposes writes: the
 * caller reports those it makes through limitWritten, which the watch and the budget rely on at
 * the next decide. The times passed as now must come from one clock that does not run backwards.
 */
#include "plantControl/plantController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plantControl/meterPayload.h"

namespace plantControl {

namespace {

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f s", value);
  return text;
}

// The cap in W on this plant; unset for a share of a plant without every
// rated power.
std::optional<double> capWattsOn(const std::optional<PlantTarget>& cap,
                                 const std::vector<MicroinverterState>& plant) {
  if (!cap) {
    return std::nullopt;
  }
  if (cap->unit == PlantTarget::Unit::watts) {
    return cap->value;
  }
  // A share of 60 % on ratings of 1600 W and 400 W gives 2000 * 60 / 100 = 1200 W. A plant with no
  // microinverters gives 0 W, not unset.
  double rating = 0.0;
  for (const auto& m : plant) {
    if (!m.ratedPower) {
      return std::nullopt;
    }
    rating += *m.ratedPower;
  }
  return rating * cap->value / 100.0;
}

}  // namespace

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
    : settings(controllerSettings),
      watch(controllerSettings.response),
      budget(controllerSettings.maxWritesPerHour) {}

// Returns an empty text when the cap is taken, otherwise the reason; a refused text leaves the cap
// in force as it was. The setters below answer the same way.
std::string PlantController::setCap(const std::string& text) {
  const auto target = parsePlantTarget(text);
  if (!target.value) {
    return target.problem;
  }
  settings.cap = target.value;
  return "";
}

// With zero export off as well, the next decide has nothing to control and returns no step.
void PlantController::clearCap() { settings.cap.reset(); }

std::string PlantController::setMode(const std::string& text) {
  const auto mode = parseMode(text);
  if (!mode) {
    return "the mode must be strict or adaptive";
  }
  settings.mode = *mode;
  return "";
}

std::string PlantController::setZeroExport(bool on) {
  // decideOnce and meterSilentFrom read settings.zeroExport as soon as zeroExport() says yes, so
  // switching on is refused while it is unset. Switching off always works.
  if (on && !settings.zeroExport) {
    return "zero export needs a grid meter: set zero_export.meter_topic in the configuration";
  }
  settings.zeroExportOn = on;
  return "";
}

// Returns an empty text when the reading is taken, otherwise why not. A payload without a reading
// is remembered for meterProblems, while the last good reading stays in hand until it times out.
std::string PlantController::meterMessage(const std::string& payload, double now, bool stored,
                                          std::optional<double> wallNow) {
  const auto reading = parseMeterPayload(payload, settings.meterFieldPath);
  if (!reading.value) {
    meterGarbage = std::make_pair(now, reading.problem);
    return reading.problem;
  }
  double age = 0.0;
  // A live message counts as measured on arrival, even if its own time cannot be read. A stored
  // one may be of any age, so it needs a readable time and wallNow.
  bool ageKnown = !stored;
  if (!settings.meterTimeFieldPath.empty() && wallNow) {
    const auto taken = parseMeterTime(payload, settings.meterTimeFieldPath);
    if (taken.value) {
      // A meter clock ahead of ours would give a negative age and a reading from the future, which
      // would time out too late: taken at 1004 with wallNow 1000 counts as age 0.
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
  // Moves the measuring time onto the clock of now: at 500 with an age of 30 s it is 470, so the
  // time-out runs from the measurement and not from the arrival.
  const double heardAt = now - age;
  // A reading with the same time as the one in hand is still taken and replaces it.
  if (meterPower && heardAt < meterHeardAt) {
    return "the reading is older than the one in hand; left out";
  }
  meterPower = reading.value;
  meterHeardAt = heardAt;
  meterGarbage.reset();
  return "";
}

// The time at which the reading in hand becomes too old: heard at 470 with a time-out of 60 s
// gives 530. Unset while there is no reading that could time out.
std::optional<double> PlantController::meterSilentFrom() const {
  if (!zeroExport() || !meterPower) {
    return std::nullopt;
  }
  return meterHeardAt + settings.zeroExport->meterTimeout;
}

// To be called for each write made. The watch starts a new response time for this limit and judges
// the microinverter by it; the budget counts one write.
void PlantController::limitWritten(long long serialNumber, int percent, double now) {
  watch.limitWritten(serialNumber, percent, now);
  budget.spend(serialNumber, now);
}

// Costs no budget, since the write itself was already counted. After enough of these the watch
// takes the microinverter as not following.
void PlantController::limitNotShown(long long serialNumber, int percent, double now) {
  watch.limitNotShown(serialNumber, percent, now);
}

std::optional<double> PlantController::lowestHouseLoad(double now) const {
  std::optional<double> lowest;
  for (const auto& [at, load] : houseLoads) {
    // Old entries are dropped only when decideOnce adds a new one, so after a silence of the meter
    // some may be past the window and must be skipped here.
    if (at >= now - settings.zeroExport->riseWindow) {
      lowest = lowest ? std::min(*lowest, load) : load;
    }
  }
  return lowest;
}

// Computes one round without changing the plant, but stores the house load it finds. Needs a cap
// or zero export to be set, which decide checks first: without zero export the cap is read
// unasked.
PlantController::Step PlantController::decideOnce(const std::vector<MicroinverterState>& plant,
                                                  double now) {
  Step step;
  if (!zeroExport()) {
    step.basis = Step::Basis::cap;
    step.distribution = distribute(plant, *settings.cap, settings.mode, settings.capThreshold);
    step.allowedTotal = step.distribution.capWatts;
    return step;
  }

  // A copy, so that what the cap tightens below holds for this round only and the configured
  // values come back once the cap is lifted.
  ZeroExportSettings zeroExport = *settings.zeroExport;
  zeroExport.mode = settings.mode;
  if (settings.cap) {
    // The cap stands above the meter: checked as a cap first, then taken as
    // the most zero export may allow, the fallback included.
    const auto capped = distribute(plant, *settings.cap, settings.mode);
    if (!capped.accepted()) {
      step.distribution = capped;
      return step;
    }
    // A cap of 1500 W under a configured maximum of 2000 W leaves 1500 W; with no maximum
    // configured the cap alone counts.
    if (capped.capWatts) {
      zeroExport.maximumTotal =
          std::min(zeroExport.maximumTotal.value_or(*capped.capWatts), *capped.capWatts);
    }
    // Two shares can be compared without any rated power: a fallback of 50 % under a cap of 30 %
    // becomes 30 %.
    if (settings.cap->unit == PlantTarget::Unit::percent &&
        zeroExport.fallback.unit == PlantTarget::Unit::percent) {
      zeroExport.fallback.value = std::min(zeroExport.fallback.value, settings.cap->value);
    }
  }
  std::optional<MeterReading> meter;
  if (meterPower) {
    meter = MeterReading{*meterPower, std::max(now - meterHeardAt, 0.0), lowestHouseLoad(now)};
  }
  const auto decision = decideZeroExport(plant, meter, zeroExport);
  step.basis = decision.basis == ZeroExportDecision::Basis::meter ? Step::Basis::meter
                                                                  : Step::Basis::fallback;
  step.allowedTotal = decision.allowedTotal;
  step.meter = meter;
  step.distribution = decision.distribution;
  if (decision.accepted() && decision.minimumPercent < settings.zeroExport->minimumLimitPercent) {
    step.problems.push_back(
        {Problem::Kind::settings, 0,
         "the minimum limit of " + std::to_string(settings.zeroExport->minimumLimitPercent) +
             " % would pass the cap: " + std::to_string(decision.minimumPercent) +
             " % is used; lower zero_export.minimum_limit"});
  }
  // Only loads worked out from a meter reading are kept, since they decide how far lowestHouseLoad
  // lets later rounds go. Entries are added in order of time, so the oldest are at the front.
  if (decision.houseLoad && decision.basis == ZeroExportDecision::Basis::meter) {
    houseLoads.emplace_back(now, *decision.houseLoad);
    while (!houseLoads.empty() && houseLoads.front().first < now - zeroExport.riseWindow) {
      houseLoads.pop_front();
    }
  }
  return step;
}

std::vector<Problem> PlantController::meterProblems(const Step& step, double now) const {
  std::vector<Problem> found;
  const double timeout = settings.zeroExport->meterTimeout;
  if (step.basis == Step::Basis::fallback) {
    // A meter that was heard before is reported at once. One never heard is reported only when the
    // time-out has passed since the first decision, so that a normal start raises no problem.
    if (meterPower) {
      found.push_back({Problem::Kind::meter, 0,
                       "the grid meter has sent no reading for " + seconds(now - meterHeardAt) +
                           " (its time-out is " + seconds(timeout) +
                           "): the plant is held at the fallback"});
    } else if (firstDecision && now - *firstDecision > timeout) {
      found.push_back({Problem::Kind::meter, 0,
                       "the grid meter has sent no reading since control started " +
                           seconds(now - *firstDecision) +
                           " ago: the plant is held at the fallback; check "
                           "zero_export.meter_topic"});
    }
  }
  // Reported even while an earlier good reading still counts, so a wrong field shows before the
  // time-out. The next reading taken clears it.
  if (meterGarbage && (!meterPower || meterGarbage->first >= meterHeardAt)) {
    found.push_back({Problem::Kind::meter, 0,
                     "the grid meter's messages hold no reading (" + meterGarbage->second +
                         "); check zero_export.meter_field"});
  }
  return found;
}

std::optional<PlantController::Step> PlantController::decide(const Reading& reading, double now) {
  // Must come before adjusted, which applies what is learned here. It also runs with nothing to
  // control, so the watch keeps learning.
  watch.observe(reading.microinverters, {reading.sequence, reading.at, reading.statusRead},
                capWattsOn(settings.cap, reading.microinverters));
  if (!zeroExport() && !settings.cap) {
    last.reset();
    return last;
  }
  if (!firstDecision) {
    firstDecision = now;
  }
  // A copy: what the rounds below set on a microinverter is gone at the next decide.
  auto plant = watch.adjusted(reading.microinverters, now);

  // A microinverter whose budget is spent keeps its limit and is counted
  // at what it delivers: the change goes to the others, as far as theirs
  // allow. Falls that a cap needs are never held back, nor the fallback
  // when the meter falls silent, nor taking the plant back from it once the
  // meter is heard again: the budget is for following the house.
  Step step;
  // Another round follows only when the last one set a microinverter aside, so three
  // microinverters need at most four rounds.
  for (std::size_t round = 0; round <= plant.size(); ++round) {
    step = decideOnce(plant, now);
    if (!step.distribution.accepted()) {
      break;
    }
    if (step.basis == Step::Basis::meter && last && last->basis == Step::Basis::fallback) {
      releasedAt = now;
    }
    // Back from the fallback at 1000, with a rise window of 300 s and a response time of 60 s,
    // writes stay free of the budget until 1360.
    const bool budgetFree =
        step.basis == Step::Basis::fallback ||
        (releasedAt && step.basis == Step::Basis::meter &&
         now < *releasedAt + settings.zeroExport->riseWindow + settings.response.responseTime);
    if (budgetFree) {
      break;
    }
    double inForce = 0.0;
    for (const auto& m : plant) {
      // An unknown limit counts as 100 %: 1600 W at 50 % and 400 W with no known limit make 1200 W
      // in force, so a cap of 1000 W needs falls.
      inForce += m.ratedPower.value_or(0.0) * m.limitPercent.value_or(100) / 100.0;
    }
    const auto capWatts = capWattsOn(settings.cap, plant);
    const bool capNeedsFalls = capWatts && inForce > *capWatts + 1e-6;
    bool spent = false;
    for (std::size_t i = 0; i < plant.size(); ++i) {
      const auto& limit = step.distribution.limits[i];
      auto& m = plant[i];
      // Without a known limit there is no telling a rise from a fall, so such a first write goes
      // out whatever the budget.
      if (!limit.write || !m.limitPercent) {
        continue;
      }
      const bool fall = limit.percent < *m.limitPercent;
      const bool allowed =
          fall ? capNeedsFalls || !zeroExport() || budget.allowsFall(m.serialNumber, now)
               : budget.allowsRise(m.serialNumber, now);
      if (!allowed) {
        // The next round leaves its limit alone and shares the change among those still writable.
        m.writable = false;
        m.countedAt = std::max(m.power, 0.0);
        spent = true;
      }
    }
    if (!spent) {
      break;
    }
  }

  // While a lowered limit may not be in effect yet, a rise waits: written
  // together, the rise could come first (microinverters take their limits
  // at their own pace) and the plant pass its target. So falls go first,
  // and the rises follow once they have been seen in effect.
  if (step.distribution.accepted()) {
    // Counts falls written earlier and not yet seen in effect, and then those of this step. With
    // one going from 80 to 60 % and another from 40 to 60 %, only the first is written now; a
    // later decide computes the rise anew.
    bool falls = watch.fallSettling(now);
    for (std::size_t i = 0; i < plant.size(); ++i) {
      const auto& limit = step.distribution.limits[i];
      falls =
          falls || (limit.write && plant[i].limitPercent && limit.percent < *plant[i].limitPercent);
    }
    for (std::size_t i = 0; falls && i < plant.size(); ++i) {
      auto& limit = step.distribution.limits[i];
      if (limit.write && plant[i].limitPercent && limit.percent > *plant[i].limitPercent) {
        limit.write = false;
      }
    }
  }

  // Microinverters beyond a map read only in part deliver what they like,
  // and what they deliver is not in the plant's power either: no headroom
  // under the cap can be known, so no limit rises until the whole plant is
  // found again. Falls are still written.
  if (!reading.partialBecause.empty() && settings.cap && step.distribution.accepted()) {
    for (std::size_t i = 0; i < plant.size(); ++i) {
      auto& limit = step.distribution.limits[i];
      // An unknown limit is taken as 100 % here, so a first write is no rise and still goes out.
      if (limit.write && limit.percent > plant[i].limitPercent.value_or(100)) {
        limit.write = false;
      }
    }
  }

  std::vector<Problem> problems;
  if (!reading.partialBecause.empty()) {
    problems.push_back({Problem::Kind::partialPlant, 0,
                        "the plant is known only in part (" + reading.partialBecause +
                            "): microinverters beyond it are neither seen nor limited, so " +
                            std::string(settings.cap ? "the cap may be passed and no limit is "
                                                       "raised"
                                                     : "zero export may not hold") +
                            " until the whole plant is found; check the DTU and its line"});
  }
  if (!step.distribution.accepted()) {
    problems.push_back({Problem::Kind::settings, 0, step.distribution.problem});
  }
  // What the controller cannot limit may exceed the cap by itself.
  if (const auto capWatts = capWattsOn(settings.cap, plant)) {
    double unlimited = 0.0;
    for (const auto& m : plant) {
      if (m.answering && !m.writable) {
        unlimited += m.countedAt.value_or(0.0);
      }
    }
    if (unlimited > *capWatts) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "the cap of %.0f W cannot be held: the microinverters that do not follow "
                    "their limits deliver %.0f W by themselves; switch them off",
                    *capWatts, unlimited);
      problems.push_back({Problem::Kind::cap, 0, text});
    }
  }
  problems.insert(problems.end(), step.problems.begin(), step.problems.end());
  if (zeroExport()) {
    const auto meter = meterProblems(step, now);
    problems.insert(problems.end(), meter.begin(), meter.end());
  }
  const auto watched = watch.problems(now);
  problems.insert(problems.end(), watched.begin(), watched.end());
  step.problems = std::move(problems);
  step.statusWanted = watch.statusWanted();
  // Kept after the last change to the step, because the next decide compares its basis with this
  // one to notice the meter's return.
  last = step;
  return last;
}

}  // namespace plantControl

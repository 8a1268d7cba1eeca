/*
 * Turns one target for the whole plant, in watts or percent, into a limit for each microinverter.
 * A target that cannot be shared out comes back as a Distribution that carries only `problem`.
 * Otherwise a strict percent target on a plant with a missing rating gives the same share to each,
 * and any other target becomes a cap in W that goes through shareOut and then markWrites. No state
 * is kept between calls, and the result only marks which limits are to be written.
 */
#include "plantControl/distribution.h"

#include <algorithm>
#include <cmath>

#include "shareOut.h"

namespace plantControl {

namespace {

// Slack for sums of watts that should be equal but went through floating
// point on the way.
constexpr double wattSlack = 1e-6;

double ratedTotal(const std::vector<MicroinverterState>& plant) {
  double total = 0.0;
  for (const auto& microinverter : plant) {
    total += microinverter.ratedPower.value_or(0.0);
  }
  return total;
}

bool everyRatedPowerKnown(const std::vector<MicroinverterState>& plant) {
  return std::all_of(plant.begin(), plant.end(),
                     [](const MicroinverterState& m) { return m.ratedPower.has_value(); });
}

// A share target on a plant without rated powers: the same share for each.
Distribution sameShareForEach(const std::vector<MicroinverterState>& plant, double percent) {
  Distribution distribution;
  // Rounded down so that the share does not pass the target: 33.7 gives 33. The 1e-9 keeps a
  // figure such as 59.9999999999 from losing a whole percent to floating point.
  const int share = std::clamp(static_cast<int>(std::floor(percent + 1e-9)), 0, 100);
  for (const auto& microinverter : plant) {
    MicroinverterLimit limit;
    limit.serialNumber = microinverter.serialNumber;
    limit.answering = microinverter.answering;
    limit.writable = microinverter.writable;
    const bool held = !microinverter.answering || !microinverter.writable;
    // One that does not answer or cannot be written keeps its last known limit, and counts at 100
    // when none is known.
    limit.percent = held ? microinverter.limitPercent.value_or(100) : share;
    if (microinverter.ratedPower) {
      limit.watts = *microinverter.ratedPower * limit.percent / 100.0;
    }
    // A limit never read is an empty optional, which differs from every percent, so it is written.
    limit.write = !held && microinverter.limitPercent != limit.percent;
    distribution.limits.push_back(limit);
  }
  return distribution;
}

}  // namespace

const char* modeName(Mode mode) { return mode == Mode::strict ? "strict" : "adaptive"; }

std::optional<Mode> parseMode(const std::string& name) {
  if (name == "strict") {
    return Mode::strict;
  }
  if (name == "adaptive") {
    return Mode::adaptive;
  }
  return std::nullopt;
}

std::optional<double> Distribution::limitsTotal() const {
  double total = 0.0;
  for (const auto& limit : limits) {
    // One limit without watts leaves the whole sum unset: a partial sum would pass for a lower
    // total.
    if (!limit.watts) {
      return std::nullopt;
    }
    total += *limit.watts;
  }
  return total;
}

std::optional<double> Distribution::countedTotal() const {
  double total = 0.0;
  for (const auto& limit : limits) {
    if (!limit.watts) {
      return std::nullopt;
    }
    // Takes the larger figure, so a limit of 300 W on a microinverter counted at 450 W adds 450.
    total += std::max(*limit.watts, limit.countedAt.value_or(0.0));
  }
  return total;
}

std::string serialNumbersWithoutRatedPower(const std::vector<MicroinverterState>& plant) {
  std::vector<std::string> missing;
  for (const auto& microinverter : plant) {
    if (!microinverter.ratedPower) {
      missing.push_back(std::to_string(microinverter.serialNumber));
    }
  }
  std::string text;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      text += i + 1 == missing.size() ? " and " : ", ";
    }
    text += missing[i];
  }
  return text;
}

Distribution distribute(const std::vector<MicroinverterState>& plant, const PlantTarget& target,
                        Mode mode, double raiseThreshold) {
  Distribution refused;
  if (plant.empty()) {
    refused.problem = "there is no microinverter to share " + target.text() + " out over";
    return refused;
  }
  // Has to come before the loop below, which dereferences every rating.
  if (!everyRatedPowerKnown(plant)) {
    if (target.unit == PlantTarget::Unit::percent && mode == Mode::strict) {
      return sameShareForEach(plant, target.value);
    }
    const std::string missing = serialNumbersWithoutRatedPower(plant);
    refused.problem =
        (target.unit == PlantTarget::Unit::watts ? "a target in W"
                                                 : std::string("the ") + modeName(mode) + " mode") +
        " needs the rated power of every microinverter, and " + missing +
        (missing.find(' ') == std::string::npos ? " has" : " have") + " none";
    return refused;
  }
  for (const auto& microinverter : plant) {
    // The negated comparison refuses NaN as well, which `<= 0.0` would let through.
    if (!(*microinverter.ratedPower > 0.0) || !std::isfinite(*microinverter.ratedPower)) {
      refused.problem = "the rated power of microinverter " +
                        std::to_string(microinverter.serialNumber) + " must be above 0 W";
      return refused;
    }
  }
  const double plantRating = ratedTotal(plant);
  const double cap =
      target.unit == PlantTarget::Unit::watts ? target.value : plantRating * target.value / 100.0;
  // Without the slack, a target of 100 % could be refused over a rounding error in the sum.
  if (cap > plantRating + wattSlack) {
    refused.problem = target.text() + " is above the plant's rated power of " +
                      PlantTarget{PlantTarget::Unit::watts, plantRating}.text();
    return refused;
  }
  // From here on every rating is known, finite and above zero, and the cap is within their sum.
  Distribution distribution = shareOut(plant, cap, mode, 0);
  markWrites(distribution, plant, raiseThreshold, WriteRule::fallsAtOnce);
  return distribution;
}

}  // namespace plantControl

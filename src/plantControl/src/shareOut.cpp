#include "shareOut.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace plantControl {

namespace {

constexpr double wattSlack = 1e-6;
// Within this share of its rating of its limit, a microinverter counts as
// held back by the limit rather than by the sun: it would deliver more.
constexpr double heldBackMargin = 0.03;

double limitInForce(const MicroinverterState& m) {
  return *m.ratedPower * m.limitPercent.value_or(100) / 100.0;
}

int wholePercentAtMost(double watts, double ratedPower) {
  // The slack keeps 800 W of 1600 W at 50 % where floating point says 49.99...
  const double percent = std::floor(100.0 * watts / ratedPower + 1e-9);
  return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

// Hands `budget` out in proportion to rated power, giving no one more than
// it asks for: what those who ask for little leave goes to the others.
std::vector<double> fillUp(const std::vector<double>& demand, const std::vector<double>& weight,
                           double budget) {
  std::vector<double> allocation(demand.size(), 0.0);
  std::vector<bool> open(demand.size(), true);
  double remaining = std::max(budget, 0.0);
  for (std::size_t round = 0; round <= demand.size(); ++round) {
    double openWeight = 0.0;
    for (std::size_t i = 0; i < demand.size(); ++i) {
      openWeight += open[i] ? weight[i] : 0.0;
    }
    if (openWeight <= 0.0) {
      break;
    }
    const double level = remaining / openWeight;
    bool settled = false;
    for (std::size_t i = 0; i < demand.size(); ++i) {
      if (open[i] && demand[i] <= level * weight[i]) {
        allocation[i] = demand[i];
        remaining -= demand[i];
        open[i] = false;
        settled = true;
      }
    }
    if (!settled) {
      for (std::size_t i = 0; i < demand.size(); ++i) {
        if (open[i]) {
          allocation[i] = level * weight[i];
        }
      }
      break;
    }
  }
  return allocation;
}

}  // namespace

bool heldBackByLimit(const MicroinverterState& m) {
  return m.ratedPower && m.on && m.power >= limitInForce(m) - heldBackMargin * *m.ratedPower;
}

Distribution shareOut(const std::vector<MicroinverterState>& plant, double cap, Mode mode,
                      int minimumPercent) {
  Distribution distribution;
  distribution.capWatts = cap;
  distribution.limits.resize(plant.size());

  // A microinverter that does not answer, or whose limit is left alone,
  // keeps its limit; it may be delivering all of it (or what it is counted
  // at), so that much of the cap is spoken for. So is what one that was
  // seen above its limit delivers: it is given its share as a limit, but
  // until it follows, the others share only what it leaves.
  double budget = cap;
  std::vector<std::size_t> sharing;
  std::vector<std::size_t> counted;
  double writableRating = 0.0;
  for (std::size_t i = 0; i < plant.size(); ++i) {
    auto& limit = distribution.limits[i];
    const auto& m = plant[i];
    limit.serialNumber = m.serialNumber;
    limit.answering = m.answering;
    limit.writable = m.writable;
    if (!m.answering || !m.writable) {
      limit.percent = m.limitPercent.value_or(100);
      limit.watts = limitInForce(m);
      if (m.countedAt && *m.countedAt > *limit.watts) {
        limit.countedAt = m.countedAt;
      }
      budget -= limit.countedAt.value_or(*limit.watts);
      continue;
    }
    writableRating += *m.ratedPower;
    (m.countedAt ? counted : sharing).push_back(i);
  }
  const int minimum = std::clamp(minimumPercent, 0, 100);

  for (std::size_t i : counted) {
    auto& limit = distribution.limits[i];
    const double rated = *plant[i].ratedPower;
    limit.percent = std::max(wholePercentAtMost(cap * rated / writableRating, rated), minimum);
    limit.watts = rated * limit.percent / 100.0;
    if (*plant[i].countedAt > *limit.watts) {
      limit.countedAt = plant[i].countedAt;
    }
    budget -= limit.countedAt.value_or(*limit.watts);
  }
  budget = std::max(budget, 0.0);

  double sharingRating = 0.0;
  for (std::size_t i : sharing) {
    sharingRating += *plant[i].ratedPower;
  }
  if (sharing.empty() || sharingRating <= 0.0) {
    return distribution;
  }

  // What each one may deliver, in W, before rounding to whole percent.
  std::vector<double> watts(sharing.size());
  // Only those held back by their limit take part in the final rounding up.
  std::vector<bool> heldBack(sharing.size(), true);
  if (mode == Mode::strict) {
    for (std::size_t k = 0; k < sharing.size(); ++k) {
      watts[k] = budget * *plant[sharing[k]].ratedPower / sharingRating;
    }
  } else {
    // One short of light asks for a little more than it delivers, so that
    // it is not taken for held back at the next computation while the
    // light stays as it is; one held back by its limit asks for all its
    // rating. The room of the first is no one else's: when its light comes
    // back it is held there, and the limits never add up to more than the cap.
    std::vector<double> demand(sharing.size());
    std::vector<double> weight(sharing.size());
    bool anyHeldBack = false;
    for (std::size_t k = 0; k < sharing.size(); ++k) {
      const auto& m = plant[sharing[k]];
      heldBack[k] = m.on && m.power >= limitInForce(m) - heldBackMargin * *m.ratedPower;
      anyHeldBack = anyHeldBack || heldBack[k];
    }
    for (std::size_t k = 0; k < sharing.size(); ++k) {
      const auto& m = plant[sharing[k]];
      const double margin = heldBackMargin * *m.ratedPower;
      weight[k] = *m.ratedPower;
      const double delivered = m.on ? std::max(m.power, 0.0) : 0.0;
      // Room is taken from one short of light only for one held back, and
      // a limit still within one to four margins above what it delivers
      // stays: light that drifts a little costs no write.
      const bool roomy = m.limitPercent && limitInForce(m) >= delivered + margin &&
                         limitInForce(m) <= delivered + 4.0 * margin;
      demand[k] = heldBack[k]             ? *m.ratedPower
                  : !anyHeldBack || roomy ? limitInForce(m)
                                          : std::min(delivered + 2.0 * margin, *m.ratedPower);
    }
    const auto allocation = fillUp(demand, weight, budget);
    for (std::size_t k = 0; k < sharing.size(); ++k) {
      if (!heldBack[k] && allocation[k] < demand[k] - wattSlack) {
        heldBack[k] = true;
      }
      watts[k] = allocation[k];
    }
  }

  std::vector<int> percent(sharing.size());
  double total = 0.0;
  for (std::size_t k = 0; k < sharing.size(); ++k) {
    const double rated = *plant[sharing[k]].ratedPower;
    percent[k] = wholePercentAtMost(watts[k], rated);
    total += rated * percent[k] / 100.0;
  }
  // Rounding down left part of the budget unused: one more percent where it
  // still fits, in the order given.
  for (std::size_t k = 0; k < sharing.size(); ++k) {
    const double step = *plant[sharing[k]].ratedPower / 100.0;
    if (heldBack[k] && percent[k] < 100 && total + step <= budget + wattSlack) {
      ++percent[k];
      total += step;
    }
  }

  for (std::size_t k = 0; k < sharing.size(); ++k) {
    auto& limit = distribution.limits[sharing[k]];
    limit.percent = std::max(percent[k], minimum);
    limit.watts = *plant[sharing[k]].ratedPower * limit.percent / 100.0;
  }
  return distribution;
}

void markWrites(Distribution& distribution, const std::vector<MicroinverterState>& plant,
                double thresholdWatts, WriteRule rule) {
  double answeringRating = 0.0;
  for (const auto& m : plant) {
    answeringRating += m.answering && m.writable ? m.ratedPower.value_or(0.0) : 0.0;
  }
  for (std::size_t i = 0; i < plant.size(); ++i) {
    auto& limit = distribution.limits[i];
    const auto& m = plant[i];
    if (!m.answering || !m.writable) {
      limit.write = false;
      continue;
    }
    if (!m.limitPercent) {
      limit.write = true;
      continue;
    }
    const int change = limit.percent - *m.limitPercent;
    if (change == 0) {
      limit.write = false;
      continue;
    }
    if (change < 0 && rule == WriteRule::fallsAtOnce) {
      limit.write = true;
      continue;
    }
    const double rated = m.ratedPower.value_or(0.0);
    const double threshold = answeringRating > 0.0 ? thresholdWatts * rated / answeringRating : 0.0;
    limit.write = std::abs(change) * rated / 100.0 > threshold;
  }
}

}  // namespace plantControl

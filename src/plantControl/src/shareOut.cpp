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

Distribution shareOut(const std::vector<MicroinverterState>& plant, double cap, Mode mode,
                      int minimumPercent) {
  Distribution distribution;
  distribution.capWatts = cap;
  distribution.limits.resize(plant.size());

  // A microinverter that does not answer keeps its limit; it may be
  // delivering all of it, so that much of the cap is spoken for.
  double budget = cap;
  std::vector<std::size_t> answering;
  for (std::size_t i = 0; i < plant.size(); ++i) {
    auto& limit = distribution.limits[i];
    limit.serialNumber = plant[i].serialNumber;
    limit.answering = plant[i].answering;
    if (plant[i].answering) {
      answering.push_back(i);
    } else {
      limit.percent = plant[i].limitPercent.value_or(100);
      limit.watts = limitInForce(plant[i]);
      budget -= *limit.watts;
    }
  }
  budget = std::max(budget, 0.0);

  double answeringRating = 0.0;
  for (std::size_t i : answering) {
    answeringRating += *plant[i].ratedPower;
  }
  if (answering.empty() || answeringRating <= 0.0) {
    return distribution;
  }

  // What each one may deliver, in W, before rounding to whole percent, and
  // what it is expected to deliver at most with that limit.
  std::vector<double> watts(answering.size());
  std::vector<double> expected(answering.size());
  // Only those held back by their limit take part in the final rounding up.
  std::vector<bool> heldBack(answering.size(), true);
  if (mode == Mode::strict) {
    for (std::size_t k = 0; k < answering.size(); ++k) {
      watts[k] = budget * *plant[answering[k]].ratedPower / answeringRating;
    }
  } else {
    std::vector<double> demand(answering.size());
    std::vector<double> weight(answering.size());
    for (std::size_t k = 0; k < answering.size(); ++k) {
      const auto& m = plant[answering[k]];
      const double margin = heldBackMargin * *m.ratedPower;
      weight[k] = *m.ratedPower;
      heldBack[k] = m.on && m.power >= limitInForce(m) - margin;
      demand[k] = heldBack[k] ? *m.ratedPower : (m.on ? std::max(m.power, 0.0) : 0.0);
    }
    const auto allocation = fillUp(demand, weight, budget);
    for (std::size_t k = 0; k < answering.size(); ++k) {
      const auto& m = plant[answering[k]];
      const double share = budget * *m.ratedPower / answeringRating;
      if (!heldBack[k] && allocation[k] >= demand[k] - wattSlack) {
        // Short of light: keep its share, and room above what it delivers
        // now so it is not taken for held back at the next computation
        // while the light stays as it is.
        const double margin = heldBackMargin * *m.ratedPower;
        watts[k] = std::min(std::max(share, demand[k] + 2.0 * margin), *m.ratedPower);
        expected[k] = demand[k];
      } else {
        heldBack[k] = true;
        watts[k] = allocation[k];
      }
    }
  }

  std::vector<int> percent(answering.size());
  double total = 0.0;
  for (std::size_t k = 0; k < answering.size(); ++k) {
    const double rated = *plant[answering[k]].ratedPower;
    percent[k] = wholePercentAtMost(watts[k], rated);
    if (heldBack[k]) {
      expected[k] = rated * percent[k] / 100.0;
    }
    total += expected[k];
  }
  // Rounding down left part of the budget unused: one more percent where it
  // still fits, in the order given.
  for (std::size_t k = 0; k < answering.size(); ++k) {
    const double step = *plant[answering[k]].ratedPower / 100.0;
    if (heldBack[k] && percent[k] < 100 && total + step <= budget + wattSlack) {
      ++percent[k];
      total += step;
    }
  }

  for (std::size_t k = 0; k < answering.size(); ++k) {
    auto& limit = distribution.limits[answering[k]];
    limit.percent = std::max(percent[k], std::clamp(minimumPercent, 0, 100));
    limit.watts = *plant[answering[k]].ratedPower * limit.percent / 100.0;
  }
  return distribution;
}

void markWrites(Distribution& distribution, const std::vector<MicroinverterState>& plant,
                double thresholdWatts, WriteRule rule) {
  double answeringRating = 0.0;
  for (const auto& m : plant) {
    answeringRating += m.answering ? m.ratedPower.value_or(0.0) : 0.0;
  }
  for (std::size_t i = 0; i < plant.size(); ++i) {
    auto& limit = distribution.limits[i];
    const auto& m = plant[i];
    if (!m.answering) {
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

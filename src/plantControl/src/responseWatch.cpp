#include "plantControl/responseWatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace plantControl {

namespace {

// The plant counts as above its cap beyond this.
double capTolerance(double cap) { return std::max(5.0, 0.01 * cap); }

// The registers hold a tenth of a watt per port.
constexpr double readingSlack = 0.5;

// What a microinverter above its limit is counted at: a rise of its power
// at once, since the cap is at stake; a fall only once it is clear, so that
// the others' limits do not follow every flicker of its light.
double countedAtNow(const std::optional<double>& before, double power, double rating) {
  if (!before || power > *before || power < *before - 2.0 * followMargin(rating)) {
    return power;
  }
  return *before;
}

std::string watts(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f W", value);
  return text;
}

}  // namespace

double followMargin(double ratedPower) { return 2.0 + 0.02 * ratedPower; }

bool deliversWithin(double power, double ratedPower, int percent) {
  return power <= ratedPower * percent / 100.0 + followMargin(ratedPower);
}

ResponseWatch::ResponseWatch() : ResponseWatch(Settings{}) {}

ResponseWatch::ResponseWatch(Settings watchSettings) : settings(watchSettings) {}

double ResponseWatch::ratingOf(const Watched& w, double configured) const {
  if (w.learned && w.learned->configured == configured) {
    return std::max(configured, w.learned->watts);
  }
  return configured;
}

void ResponseWatch::observe(const std::vector<MicroinverterState>& plant, const Refresh& refresh,
                            std::optional<double> capWatts) {
  if (observedAny && refresh.sequence == lastSequence) {
    return;
  }
  observedAny = true;
  lastSequence = refresh.sequence;
  wantStatus = false;

  // The plant above its cap tells something only where the limits in force
  // should have held it within (not before the first limits, say).
  double total = 0.0;
  double limits = 0.0;
  for (const auto& m : plant) {
    total += m.answering && m.on ? std::max(m.power, 0.0) : 0.0;
    const auto found = watched.find(m.serialNumber);
    const double rating = found == watched.end() || !m.ratedPower
                              ? m.ratedPower.value_or(0.0)
                              : ratingOf(found->second, *m.ratedPower);
    limits += rating * m.limitPercent.value_or(100) / 100.0;
  }
  const bool changing = std::any_of(watched.begin(), watched.end(), [&](const auto& entry) {
    return refresh.at < entry.second.since + settings.responseTime;
  });
  plantAbove.reset();
  if (capWatts && total > *capWatts + capTolerance(*capWatts) &&
      limits <= *capWatts + capTolerance(*capWatts) && !changing) {
    plantAbove = std::make_pair(total, *capWatts);
  }

  for (const auto& m : plant) {
    Watched& w = watched[m.serialNumber];
    if (m.ratedPower) {
      w.configured = *m.ratedPower;
    }
    if (!w.intended && m.limitPercent) {
      w.intended = m.limitPercent;
    }
    if (!m.answering || !m.on || !m.ratedPower || !w.intended) {
      w.refreshesAbove = 0;
      continue;
    }
    w.lastPower = m.power;
    if (w.disobeys) {
      if (refresh.at < w.disobeysSince + settings.recheckAfter) {
        // The most it was seen to deliver, and the margin: it may deliver
        // more as its light grows, and the others' limits should not
        // follow every change of it.
        w.countedAt = std::max(w.countedAt.value_or(0.0), m.power + followMargin(*m.ratedPower));
        continue;
      }
      // Another chance: perhaps it was mended, or restarted into obeying.
      w.disobeys = false;
      w.statusNotShown = false;
      w.strikes = 0;
      w.notShown = 0;
      w.judged.reset();
      w.countedAt.reset();
    }
    const double rating = ratingOf(w, *m.ratedPower);
    const double margin = plantAbove ? readingSlack : followMargin(rating);
    const bool above = m.power > rating * *w.intended / 100.0 + margin;
    if (refresh.at > w.since && !above) {
      w.followed = true;
    }
    if (refresh.at < w.since + settings.responseTime) {
      continue;
    }
    if (!above) {
      // Within its limit: no longer counted above it. That alone clears
      // nothing else: under a rating learned from it, one that ignores its
      // limit is within it too, until the next lowered limit shows whether
      // its power falls. Only a power that fell with a lowered limit does.
      w.refreshesAbove = 0;
      w.countedAt.reset();
      w.otherShown = false;
      if (w.judged && *w.intended < w.judged->first &&
          m.power < w.judged->second - followMargin(rating)) {
        w.strikes = 0;
        w.judged.reset();
      }
      continue;
    }
    ++w.refreshesAbove;
    if (w.countedAt) {
      w.countedAt = countedAtNow(w.countedAt, m.power, rating);
    }
    if (!refresh.statusRead) {
      wantStatus = true;
      continue;
    }
    if (w.refreshesAbove >= (plantAbove ? 1 : settings.refreshesToJudge)) {
      judge(w, m, rating, refresh.at);
    }
  }
}

void ResponseWatch::judge(Watched& w, const MicroinverterState& m, double rating, double now) {
  if (m.limitPercent != w.intended && !w.otherShown) {
    // It restarted, or never took the write: it is written again, which
    // helps sooner than cutting the others, which take as long to follow.
    // Only if that does not help either is it counted at its power.
    w.otherShown = true;
    return;
  }
  w.countedAt = countedAtNow(w.countedAt, m.power, rating);
  w.shownPower = m.power;
  w.shownPercent = *w.intended;
  w.shown = true;
  if (m.limitPercent == w.intended) {
    if (w.judged && *w.intended < w.judged->first &&
        m.power >= w.judged->second - followMargin(rating)) {
      ++w.strikes;
    } else if (*w.intended == 0) {
      ++w.strikes;
    }
    if (*w.intended > 0) {
      const double learned = m.power * 100.0 / *w.intended;
      if (learned > rating) {
        w.learned = LearnedRating{learned, w.configured};
      }
    }
  }
  // Otherwise its status shows another limit: it restarted or never took
  // the write, and the limit is written again; nothing is learned from it.
  w.judged = std::make_pair(*w.intended, m.power);
  if (w.strikes >= settings.retries) {
    w.disobeys = true;
    w.disobeysSince = now;
    w.countedAt = m.power + followMargin(w.configured);
    // What it delivers says nothing of its rating.
    w.learned.reset();
  }
}

void ResponseWatch::limitWritten(long long serialNumber, int percent, double at) {
  Watched& w = watched[serialNumber];
  w.otherShown = w.otherShown && w.intended == percent;
  w.lowered = w.intended && percent < *w.intended;
  w.intended = percent;
  w.since = at;
  w.followed = false;
  w.refreshesAbove = 0;
}

void ResponseWatch::limitNotShown(long long serialNumber, int percent, double at) {
  Watched& w = watched[serialNumber];
  if (w.intended != percent || w.disobeys) {
    return;
  }
  if (++w.notShown >= settings.retries) {
    w.disobeys = true;
    w.statusNotShown = true;
    w.disobeysSince = at;
    w.shownPercent = percent;
    w.countedAt = std::max(w.countedAt.value_or(0.0), w.lastPower + followMargin(w.configured));
    w.learned.reset();
  }
}

std::vector<MicroinverterState> ResponseWatch::adjusted(std::vector<MicroinverterState> plant,
                                                        double now) const {
  for (auto& m : plant) {
    const auto found = watched.find(m.serialNumber);
    if (found == watched.end()) {
      continue;
    }
    const Watched& w = found->second;
    if (m.ratedPower) {
      m.ratedPower = ratingOf(w, *m.ratedPower);
    }
    if (!m.answering || !m.on) {
      continue;
    }
    if (w.disobeys && now < w.disobeysSince + settings.recheckAfter) {
      m.writable = false;
      m.countedAt = std::max(w.countedAt.value_or(0.0), m.power);
    } else if (w.countedAt) {
      m.countedAt = std::max(*w.countedAt, m.power);
    }
  }
  return plant;
}

bool ResponseWatch::fallSettling(double now) const {
  return std::any_of(watched.begin(), watched.end(), [&](const auto& entry) {
    const Watched& w = entry.second;
    return w.lowered && !w.followed && now < w.since + settings.responseTime;
  });
}

std::vector<Problem> ResponseWatch::problems(double now) const {
  std::vector<Problem> found;
  if (plantAbove) {
    found.push_back({Problem::Kind::cap, 0,
                     "the plant delivered " + watts(plantAbove->first) + ", above its cap of " +
                         watts(plantAbove->second) + "; the limits are lowered"});
  }
  for (const auto& [serial, w] : watched) {
    const std::string name = "microinverter " + std::to_string(serial);
    if (w.disobeys && now < w.disobeysSince + settings.recheckAfter) {
      const std::string rest =
          "; no limit is written to it for an hour, and it is counted at what it delivers "
          "while the others take the cut";
      if (w.statusNotShown) {
        found.push_back({Problem::Kind::notFollowing, serial,
                         name + " does not take its limit: its status did not show " +
                             std::to_string(w.shownPercent) + " % after " +
                             std::to_string(settings.retries) + " writes" + rest});
      } else {
        found.push_back({Problem::Kind::notFollowing, serial,
                         name + " does not follow its limit: it delivered " + watts(w.shownPower) +
                             " at " + std::to_string(w.shownPercent) + " % after " +
                             std::to_string(settings.retries) + " lowered limits" + rest});
      }
      continue;
    }
    if (w.learned && w.learned->configured == w.configured && w.learned->watts > w.configured) {
      const std::string seen = w.shown ? " delivered " + watts(w.shownPower) + " at a limit of " +
                                             std::to_string(w.shownPercent) + " %:"
                                       : " delivered more than its limit allows before dtud "
                                         "restarted:";
      found.push_back({Problem::Kind::ratedPower, serial,
                       name + seen + " its rated power is at least " + watts(w.learned->watts) +
                           ", not the " + watts(w.configured) +
                           " configured; correct plant.rated_power or "
                           "plant.rated_power_per_port"});
    }
  }
  return found;
}

std::map<long long, ResponseWatch::LearnedRating> ResponseWatch::learnedRatings() const {
  std::map<long long, LearnedRating> ratings;
  for (const auto& [serial, w] : watched) {
    if (w.learned) {
      ratings[serial] = *w.learned;
    }
  }
  return ratings;
}

void ResponseWatch::restoreLearnedRating(long long serialNumber, LearnedRating rating) {
  Watched& w = watched[serialNumber];
  w.learned = rating;
  w.configured = rating.configured;
}

}  // namespace plantControl

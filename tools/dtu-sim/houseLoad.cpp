/*
 * Turns the text of a house load into a profile and answers what the house draws at a moment of
 * simulated time. Parsing checks the text piece by piece while it fills the form, the step length
 * and the points; a bad piece throws, so no half-filled load is returned. A question for the load
 * takes the profile's value, adds the noise and cuts the sum off at 0 W. Asking changes no state,
 * so times may come in any order and a repeated question gets the same answer.
 */
#include "houseLoad.h"

#include <cmath>
#include <stdexcept>

#include "common/numbers.h"

namespace {

constexpr double secondsPerDay = 86400.0;
// A house connection carries no more; a larger figure is a typing slip.
constexpr double mostWatts = 100000.0;

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }

double watts(const std::string& text) {
  const auto value = tools::parseDecimal(text, 0.0, mostWatts);
  if (!value) {
    refuse("'" + text + "' is not a load in W from 0 to 100000");
  }
  return *value;
}

// Empty pieces are kept: "300,,150" gives three, so the caller's checks see a doubled comma
// instead of it vanishing.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) {
      return pieces;
    }
    start = at + 1;
  }
}

// "HH:MM" or "HH:MM:SS" as seconds of the day.
double timeOfDay(const std::string& text) {
  const auto parts = split(text, ':');
  if (parts.size() < 2 || parts.size() > 3) {
    refuse("'" + text + "' is not a time of day HH:MM or HH:MM:SS");
  }
  const long long limits[] = {23, 59, 59};
  double seconds = 0.0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto value = tools::parseWholeNumber(parts[i], 0, limits[i]);
    // Both digits are required, so "7:00" is refused and "07:00" taken.
    if (!value || parts[i].size() != 2) {
      refuse("'" + text + "' is not a time of day HH:MM or HH:MM:SS");
    }
    // "18:30" gives 18 x 3600 + 30 x 60 = 66600.
    seconds += static_cast<double>(*value) * (i == 0 ? 3600.0 : i == 1 ? 60.0 : 1.0);
  }
  return seconds;
}

}  // namespace

HouseLoad HouseLoad::parse(const std::string& text) {
  HouseLoad load;
  if (text.empty()) {
    refuse("the house load is empty");
  }
  if (text.rfind("steps:", 0) == 0) {
    const auto rest = text.substr(6);
    const auto colon = rest.find(':');
    const auto seconds = tools::parseDecimal(rest.substr(0, colon), 0.0, secondsPerDay * 365);
    // The range given to parseDecimal includes 0, which has to be refused here because profileAt()
    // divides by the step length.
    if (colon == std::string::npos || !seconds || *seconds <= 0.0) {
      refuse("steps need the seconds each load is held, then the loads: steps:600:300,1200");
    }
    load.form = Form::steps;
    load.stepSeconds = *seconds;
    for (const auto& piece : split(rest.substr(colon + 1), ',')) {
      load.points.emplace_back(0.0, watts(piece));
    }
    return load;
  }
  if (text.find('=') != std::string::npos) {
    load.form = Form::timesOfDay;
    for (const auto& piece : split(text, ',')) {
      const auto equals = piece.find('=');
      if (equals == std::string::npos) {
        refuse("'" + piece + "' is not TIME=W");
      }
      const double time = timeOfDay(piece.substr(0, equals));
      // Equal times are refused too: profileAt() divides by the distance between neighbouring
      // points.
      if (!load.points.empty() && time <= load.points.back().first) {
        refuse("the times of day must rise: '" + piece + "' comes too early");
      }
      load.points.emplace_back(time, watts(piece.substr(equals + 1)));
    }
    return load;
  }
  load.points.emplace_back(0.0, watts(text));
  return load;
}

void HouseLoad::addNoise(double watts, std::uint32_t seed) {
  noiseWatts = watts;
  noiseSeed = seed;
}

double HouseLoad::noise(double time) const {
  if (noiseWatts <= 0.0) {
    return 0.0;
  }
  // A hash of the seed and the draw's number (splitmix64), so the load at
  // a time is the same however often it is asked for.
  std::uint64_t x = (noiseSeed << 32) ^ static_cast<std::uint64_t>(std::floor(time / noiseSeconds));
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  // The top 53 bits over 2^53 fit a double exactly. With 200 W of noise, a share of 0.75 gives 200
  // x (1.5 - 1) = +100 W.
  const double share = static_cast<double>(x >> 11) / 9007199254740992.0;  // [0, 1)
  return noiseWatts * (2.0 * share - 1.0);
}

double HouseLoad::at(double time, double startTime) const {
  return std::max(profileAt(time, startTime) + noise(time), 0.0);
}

double HouseLoad::profileAt(double time, double startTime) const {
  switch (form) {
    case Form::constant:
      return points.front().second;
    case Form::steps: {
      const double since = std::max(time - startTime, 0.0);
      // With "steps:600:300,1200,150", 1400 s after the start is step 2, so 150 W; at 1800 s step
      // 3 wraps to 0 and 300 W returns.
      const auto step = static_cast<std::size_t>(std::floor(since / stepSeconds));
      return points[step % points.size()].second;
    }
    case Form::timesOfDay:
      break;
  }
  const double ofDay = std::fmod(std::max(time, 0.0), secondsPerDay);
  if (ofDay <= points.front().first) {
    return points.front().second;
  }
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (ofDay <= points[i].first) {
      const auto& [t0, w0] = points[i - 1];
      const auto& [t1, w1] = points[i];
      // With 07:00=300 and 12:00=900, 09:30 gives 300 + 600 x 9000 / 18000 = 600 W.
      return w0 + (w1 - w0) * (ofDay - t0) / (t1 - t0);
    }
  }
  // The last load holds until midnight, then the first takes over without a ramp.
  return points.back().second;
}

// Small plants for the controller's tables.
#ifndef HOYMILES_TESTS_PLANT_CONTROL_PLANT_STATES_H
#define HOYMILES_TESTS_PLANT_CONTROL_PLANT_STATES_H

#include <optional>
#include <vector>

#include "plantControl/distribution.h"

namespace plantStates {

// An answering microinverter that is on.
inline plantControl::MicroinverterState producing(long long serial, double rated, double power,
                                                  std::optional<int> limit = std::nullopt) {
  // `on` and `answering` keep their defaults here; switchedOff() and silent() each clear one of
  // them. Without a limit the state says that none is known.
  plantControl::MicroinverterState state;
  state.serialNumber = serial;
  state.ratedPower = rated;
  state.power = power;
  state.limitPercent = limit;
  return state;
}

// Delivers nothing, yet keeps its last limit, so a test can see that limit left alone.
inline plantControl::MicroinverterState switchedOff(long long serial, double rated, int limit) {
  auto state = producing(serial, rated, 0.0, limit);
  state.on = false;
  return state;
}

// Its last reads failed; `power` and `limit` are what it last reported.
inline plantControl::MicroinverterState silent(long long serial, double rated,
                                               std::optional<int> limit, double power = 0.0) {
  // The limit comes before the power here, the other way round than in producing(): silent(1,
  // 1000, 30, 0) has a limit of 30 % and reports 0 W.
  auto state = producing(serial, rated, power, limit);
  state.answering = false;
  return state;
}

inline plantControl::MicroinverterState unrated(long long serial) {
  auto state = producing(serial, 0.0, 100.0);
  // No rating at all, which is not the same as a rating of 0 W.
  state.ratedPower.reset();
  return state;
}

// In the order of the distribution's limits, so a table can compare whole vectors.
inline std::vector<int> percents(const plantControl::Distribution& distribution) {
  std::vector<int> result;
  for (const auto& limit : distribution.limits) {
    result.push_back(limit.percent);
  }
  return result;
}

// Tells which limits would be sent; percents() also shows those that stay as they are.
inline std::vector<bool> writes(const plantControl::Distribution& distribution) {
  std::vector<bool> result;
  for (const auto& limit : distribution.limits) {
    result.push_back(limit.write);
  }
  return result;
}

}  // namespace plantStates

#endif

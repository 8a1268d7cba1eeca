#ifndef HOYMILES_DTU_SIM_HOUSE_LOAD_H
#define HOYMILES_DTU_SIM_HOUSE_LOAD_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What the house behind the plant's grid connection takes, in W, over
// simulated time. Three forms, as `--house-load` takes them:
//   "450"                        a constant load;
//   "steps:600:300,1200,150"     each load held for 600 s in turn, over and over;
//   "07:00=300,12:00=900,18:30=1500"
//                                loads at times of day, linear in between,
//                                the first before and the last after them.
// Steps count from the start of the simulation; times of day repeat daily.
class HouseLoad {
 public:
  // Throws std::invalid_argument with a one-line reason for a bad text.
  static HouseLoad parse(const std::string& text);

  // The load at `time` (simulated seconds since midnight of the first day),
  // for a simulation that started at `startTime`.
  double at(double time, double startTime) const;

  // Appliances that switch on and off: from now on the load is off by up to
  // `watts` either way, a new draw from `seed` every few seconds of
  // simulated time (never below 0 W in all).
  void addNoise(double watts, std::uint32_t seed);

  // Seconds of simulated time that one draw of the noise holds.
  static constexpr double noiseSeconds = 3.0;

 private:
  double noise(double time) const;
  double profileAt(double time, double startTime) const;

  enum class Form { constant, steps, timesOfDay };
  Form form = Form::constant;
  double stepSeconds = 0.0;
  // (seconds of the day or of the step, W), in order.
  std::vector<std::pair<double, double>> points;
  double noiseWatts = 0.0;
  std::uint64_t noiseSeed = 0;
};

#endif

#ifndef HOYMILES_PLANT_CONTROL_DISTRIBUTION_H
#define HOYMILES_PLANT_CONTROL_DISTRIBUTION_H

#include <optional>
#include <string>
#include <vector>

#include "plantControl/plantTarget.h"

namespace plantControl {

// What the controller knows of one microinverter at a refresh.
struct MicroinverterState {
  long long serialNumber = 0;
  std::optional<double> ratedPower;  // W
  // False when its last reads failed: `power` and `limitPercent` are then
  // only what it last reported, and a write would most likely not reach it.
  bool answering = true;
  // False when it is switched off ("onOff" 0).
  bool on = true;
  // What it delivers now, in W.
  double power = 0.0;
  // The limit in force as last read, 0 to 100; unset when never read.
  std::optional<int> limitPercent;
};

// How a cap is shared out.
//   strict:   the limits add up to at most the cap, so the plant cannot pass
//             it even if every microinverter gets full sun at once.
//   adaptive: microinverters that deliver less than their share (shade, dusk,
//             switched off) hand the rest of it to the others, so the plant
//             reaches the cap whenever the sun allows. Their own limit stays
//             at their share, so when the shade lifts the plant may pass the
//             cap until the next computation.
enum class Mode { strict, adaptive };

const char* modeName(Mode mode);
std::optional<Mode> parseMode(const std::string& name);

struct MicroinverterLimit {
  long long serialNumber = 0;
  int percent = 100;
  // The cap that makes in W; unset without a rated power.
  std::optional<double> watts;
  // False for a microinverter that does not answer: it keeps the limit it
  // has (`percent`), which is counted in full against the plant's target.
  bool answering = true;
  // True when the limit should be written: it differs from the limit in
  // force (see each decision for its threshold).
  bool write = true;
};

struct Distribution {
  // Empty when the target was accepted; else why not, naming what to fix.
  std::string problem;
  // The target in W; unset for a share target on a plant without rated powers.
  std::optional<double> capWatts;
  // One per microinverter, in the order given.
  std::vector<MicroinverterLimit> limits;

  bool accepted() const { return problem.empty(); }
  // The sum of the limits in W, when every microinverter has a rated power.
  std::optional<double> limitsTotal() const;
};

// Shares `target` out over the plant, proportionally to rated power. A watt
// target needs every microinverter's rated power, and so does the adaptive
// mode; a share target without them gives every microinverter that share.
// Refused: no microinverter, a missing rated power, a target above the
// plant's rated power. A microinverter that does not answer is not written;
// the limit it has is taken from the target first.
//
// `write` is set where the new limit differs from the one in force; a rise
// of less than `raiseThreshold` W (taken per microinverter as its share of
// it) waits, a fall never does, so what is in force never adds up to more
// than the cap.
Distribution distribute(const std::vector<MicroinverterState>& plant, const PlantTarget& target,
                        Mode mode, double raiseThreshold = 0.0);

// The microinverters without a rated power, for messages: "a, b and c".
std::string serialNumbersWithoutRatedPower(const std::vector<MicroinverterState>& plant);

}  // namespace plantControl

#endif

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
  // False when its limit is to be left as it is (it does not follow its
  // limits, or its write budget is spent): like one that does not answer it
  // is not written, and it is counted at `countedAt` W (or at its limit).
  bool writable = true;
  // Set when it was seen to deliver more than its limit allows: the target
  // counts it at this many W before the others share the rest, whatever
  // limit it is given.
  std::optional<double> countedAt;
};

// How a cap is shared out. In both the limits add up to at most the cap.
//   strict:   in proportion to rated power, so a microinverter in shade
//             keeps its share and the plant may stay below the cap.
//   adaptive: microinverters that deliver less than their share (shade, dusk,
//             switched off) keep a limit a little above what they deliver
//             and hand the rest of their share to the others, so the plant
//             reaches the cap whenever the sun allows. When the shade lifts
//             such a one is held at that limit until the next computation
//             gives it its share back.
enum class Mode { strict, adaptive };

const char* modeName(Mode mode);
std::optional<Mode> parseMode(const std::string& name);

struct MicroinverterLimit {
  long long serialNumber = 0;
  int percent = 100;
  // The cap that makes in W; unset without a rated power.
  std::optional<double> watts;
  // What the target counted it at, where more than `watts`.
  std::optional<double> countedAt;
  // False for a microinverter that does not answer: it keeps the limit it
  // has (`percent`), which is counted in full against the plant's target.
  bool answering = true;
  // False for one whose limit is left as it is (see MicroinverterState).
  bool writable = true;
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
  // The W that the plant may deliver under these limits: each limit, or
  // what a microinverter is counted at where that is more.
  std::optional<double> countedTotal() const;
};

// Shares `target` out over the plant, proportionally to rated power. A watt
// target needs every microinverter's rated power, and so does the adaptive
// mode; a share target without them gives every microinverter that share.
// Refused: no microinverter, a missing rated power, a target above the
// plant's rated power. A microinverter that does not answer, or is not
// writable, is not written; the limit it has (or what it is counted at) is
// taken from the target first, and so is what a writable one is counted
// at, which still gets its own share of the target as its limit.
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

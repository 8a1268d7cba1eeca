// The arithmetic that every decision of the controller shares.
#ifndef HOYMILES_PLANT_CONTROL_SHARE_OUT_H
#define HOYMILES_PLANT_CONTROL_SHARE_OUT_H

#include <vector>

#include "plantControl/distribution.h"

namespace plantControl {

// Shares `cap` W out over a plant whose rated powers are all known and above
// 0, in whole percent as the DTU takes them. No answering microinverter gets
// less than `minimumPercent`, even where that passes the cap: the caller
// clips the minimum to what the cap allows.
Distribution shareOut(const std::vector<MicroinverterState>& plant, double cap, Mode mode,
                      int minimumPercent);

// True when a microinverter delivers (nearly) all its limit allows: it
// would deliver more under a higher one.
bool heldBackByLimit(const MicroinverterState& microinverter);

enum class WriteRule {
  // A fall is written at once, so the limits in force never add up to more
  // than the new ones; a rise only once it passes the threshold.
  fallsAtOnce,
  // Either way only past the threshold: the tolerance of a control loop.
  beyondThreshold,
};

// Sets each limit's `write` against the limit in force; the threshold is
// taken per microinverter as its rated share of `thresholdWatts`. One that
// does not answer or is not writable is never written.
void markWrites(Distribution& distribution, const std::vector<MicroinverterState>& plant,
                double thresholdWatts, WriteRule rule);

}  // namespace plantControl

#endif

#ifndef HOYMILES_PLANT_CONTROL_ZERO_EXPORT_H
#define HOYMILES_PLANT_CONTROL_ZERO_EXPORT_H

#include <optional>
#include <string>
#include <vector>

#include "plantControl/distribution.h"
#include "plantControl/plantTarget.h"

namespace plantControl {

// Keeps the power at the grid connection near a target by limiting the
// plant: export nothing, or a little import as a safety margin.
struct ZeroExportSettings {
  // The grid power to hold, in W, import positive (20: import 20 W).
  double targetGridPower = 0.0;
  // Half the width of the band around the target within which nothing is
  // written, in W; a change of a limit by less than its rated share of it
  // is not written either.
  double hysteresis = 20.0;
  // No answering microinverter is limited below this, 0 to 100.
  int minimumLimitPercent = 0;
  // The most the plant may deliver, in W; unset: its rated power.
  std::optional<double> maximumTotal;
  // A meter reading older than this, in seconds, is not acted on, and the
  // plant goes to the fallback until the meter is heard again.
  double meterTimeout = 30.0;
  PlantTarget fallback{PlantTarget::Unit::percent, 10.0};
  Mode mode = Mode::adaptive;
  // Seconds of the house's load that a rise looks back over: the plant is
  // raised only to the lowest load of that span, so a house whose load
  // swings is followed at its low side instead of at every swing.
  double riseWindow = 30.0;
};

// The last reading of the grid meter.
struct MeterReading {
  // W at the grid connection, import positive.
  double gridPower = 0.0;
  // Seconds since it arrived.
  double age = 0.0;
  // The lowest load the house was seen to take in the rise window, in W;
  // unset: only the load of this reading is known.
  std::optional<double> lowestHouseLoad;
};

struct ZeroExportDecision {
  enum class Basis { meter, fallback };
  Basis basis = Basis::meter;
  // What the plant is to deliver in all, in W: from the meter, or the
  // fallback's cap.
  double allowedTotal = 0.0;
  // The limits, with `write` set where one is to change (see below).
  Distribution distribution;
  // The minimum limit given to each microinverter: the setting's, or less
  // where the minimum of every one would pass the maximum total.
  int minimumPercent = 0;
  // What the house takes, in W, as the meter and the plant show it; unset
  // on the fallback.
  std::optional<double> houseLoad;

  bool accepted() const { return distribution.accepted(); }
};

// One control step. From the meter and what the plant delivers now, the
// power the house takes is known, and with it what the plant may deliver to
// hold the target; that is shared out as a cap in the settings' mode. A
// microinverter that does not answer is taken to deliver all its limit.
//
// What is written depends on the grid power:
// - export beyond the hysteresis: the limits that fall (by more than their
//   share of the hysteresis) are written, at once;
// - import beyond it: the limits that rise by two percent or more, to what
//   the lowest load of the rise window allows, where the microinverter is
//   held back by its limit (one short of light would deliver no more);
// - within it: nothing.
// Whatever the grid, falls are written where the limits in force would
// otherwise add up to more than the maximum total, and a limit never read
// is written. The minimum limit is clipped to what the maximum allows.
ZeroExportDecision decideZeroExport(const std::vector<MicroinverterState>& plant,
                                    const std::optional<MeterReading>& meter,
                                    const ZeroExportSettings& settings);

// What is wrong with the settings, or empty.
std::string zeroExportSettingsProblem(const ZeroExportSettings& settings);

}  // namespace plantControl

#endif

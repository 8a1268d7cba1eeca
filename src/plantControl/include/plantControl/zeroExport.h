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
  // written, in W; shared out over the microinverters by rated power.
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
};

// The last reading of the grid meter.
struct MeterReading {
  // W at the grid connection, import positive.
  double gridPower = 0.0;
  // Seconds since it arrived.
  double age = 0.0;
};

struct ZeroExportDecision {
  enum class Basis { meter, fallback };
  Basis basis = Basis::meter;
  // What the plant is to deliver in all, in W: from the meter, or the
  // fallback's cap.
  double allowedTotal = 0.0;
  // The limits, with `write` set only where one changes by more than its
  // share of the hysteresis (and always where none is known yet).
  Distribution distribution;

  bool accepted() const { return distribution.accepted(); }
};

// One control step. From the meter and what the plant delivers now, the
// power the house takes is known, and with it what the plant may deliver to
// hold the target; that is shared out as a cap in the settings' mode. A
// microinverter that does not answer is taken to deliver all its limit.
ZeroExportDecision decideZeroExport(const std::vector<MicroinverterState>& plant,
                                    const std::optional<MeterReading>& meter,
                                    const ZeroExportSettings& settings);

// What is wrong with the settings, or empty.
std::string zeroExportSettingsProblem(const ZeroExportSettings& settings);

}  // namespace plantControl

#endif

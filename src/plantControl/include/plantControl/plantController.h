#ifndef HOYMILES_PLANT_CONTROL_PLANT_CONTROLLER_H
#define HOYMILES_PLANT_CONTROL_PLANT_CONTROLLER_H

#include <optional>
#include <string>
#include <vector>

#include "plantControl/distribution.h"
#include "plantControl/plantTarget.h"
#include "plantControl/zeroExport.h"

namespace plantControl {

// The controller a long-running service keeps: its settings, the cap it was
// last given, the grid meter's last reading, and its last decision. Time is
// the caller's: seconds on a clock that only runs forward.
class PlantController {
 public:
  struct Settings {
    // How a cap is shared out.
    Mode mode = Mode::strict;
    // The plant-wide cap, if any.
    std::optional<PlantTarget> cap;
    // Set: zero export against the grid meter, never above the cap.
    std::optional<ZeroExportSettings> zeroExport;
    // Where the meter's message holds the grid power (see parseMeterPayload).
    std::string meterFieldPath;
    // Where it holds the time of the reading (see parseMeterTime); empty:
    // the message tells none.
    std::string meterTimeFieldPath;
    // Under a cap, a rise of a limit by less than this (in W for the plant)
    // waits; falls never do.
    double capThreshold = 0.0;
  };

  // What the controller decided at one step, for showing and for writing.
  struct Step {
    enum class Basis { cap, meter, fallback };
    Basis basis = Basis::cap;
    // The cap it carried out, in W (unset for a share without rated powers).
    std::optional<double> allowedTotal;
    // The last meter reading and its age, under zero export.
    std::optional<MeterReading> meter;
    // The limits; write those whose `write` is set. Refused: `problem` says why.
    Distribution distribution;
  };

  explicit PlantController(const Settings& settings);

  // A new cap from a command: "800W", "60%". Refused, with the reason, when
  // it is no cap; the cap in force then stays.
  std::string setCap(const std::string& text);
  void clearCap();
  const std::optional<PlantTarget>& cap() const { return settings.cap; }
  Mode mode() const { return settings.mode; }
  bool zeroExport() const { return settings.zeroExport.has_value(); }

  // A meter message that arrived at `now`. A message that holds no reading
  // is refused with the reason and leaves the last reading as it was, so a
  // meter that only sends garbage times out like a silent one.
  //
  // The reading's age counts from its arrival, or from the time the
  // message gives (with a time field, read against `wallNow`, seconds
  // since 1970), whichever is earlier. A message the broker `stored`
  // (retained) from before the subscription is of unknown age unless it
  // gives its time: the meter that sent it may have died since, so it is
  // refused, and the meter counts as unheard until a live reading comes.
  // A reading older than the one in hand is refused too.
  std::string meterMessage(const std::string& payload, double now, bool stored = false,
                           std::optional<double> wallNow = std::nullopt);

  // From when the last meter reading counts as too old, on the caller's
  // clock: a step after that falls back. Unset without zero export or
  // before the first reading.
  std::optional<double> meterSilentFrom() const;

  // One control step at `now` over the plant as last refreshed. Empty when
  // there is nothing to control: no cap and no zero export.
  std::optional<Step> decide(const std::vector<MicroinverterState>& plant, double now);
  const std::optional<Step>& lastStep() const { return last; }

 private:
  Settings settings;
  std::optional<double> meterPower;
  double meterHeardAt = 0.0;
  std::optional<Step> last;
};

const char* basisName(PlantController::Step::Basis basis);

}  // namespace plantControl

#endif

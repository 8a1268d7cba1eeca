#ifndef HOYMILES_PLANT_CONTROL_PLANT_CONTROLLER_H
#define HOYMILES_PLANT_CONTROL_PLANT_CONTROLLER_H

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plantControl/distribution.h"
#include "plantControl/plantTarget.h"
#include "plantControl/problem.h"
#include "plantControl/responseWatch.h"
#include "plantControl/writeBudget.h"
#include "plantControl/zeroExport.h"

namespace plantControl {

// The controller a long-running service keeps: its settings, the cap it was
// last given, the grid meter's last readings, how each microinverter has
// answered its limits, and its last decision. Time is the caller's: seconds
// on a clock that only runs forward.
class PlantController {
 public:
  struct Settings {
    // How a cap is shared out.
    Mode mode = Mode::strict;
    // The plant-wide cap, if any.
    std::optional<PlantTarget> cap;
    // Zero export against the grid meter, never above the cap: its settings
    // when it is configured, and whether it is on.
    std::optional<ZeroExportSettings> zeroExport;
    bool zeroExportOn = true;
    // Where the meter's message holds the grid power (see parseMeterPayload).
    std::string meterFieldPath;
    // Where it holds the time of the reading (see parseMeterTime); empty:
    // the message tells none.
    std::string meterTimeFieldPath;
    // Under a cap, a rise of a limit by less than this (in W for the plant)
    // waits; falls never do.
    double capThreshold = 0.0;
    // How the microinverters' answers to their limits are judged.
    ResponseWatch::Settings response;
    // Limit writes per microinverter in any hour; 0: no budget. A fall that
    // a cap needs is written whatever the budget says, and so are the
    // fallback and the return from it once the meter is heard again. Twelve: at most one
    // every five minutes on average, some fifty thousand a year if the sun
    // shone twelve hours a day on a house that never rests, and none at all
    // where the load is steady; microinverters are quoted to keep a limit
    // in memory good for ten thousand to a million writes.
    int maxWritesPerHour = 12;
  };

  // One refresh of the plant, as the controller takes it.
  struct Reading {
    std::vector<MicroinverterState> microinverters;
    // Rises with every refresh; decisions on one refresh judge it once.
    std::uint64_t sequence = 0;
    // When it was read, on the caller's clock.
    double at = 0.0;
    // The limits were read in this refresh, not only before.
    bool statusRead = false;
    // Empty when the plant read is the whole plant; otherwise why it is
    // only a part (the DTU's map was not read to its end).
    std::string partialBecause;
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
    // Everything the owner should know of now, the refusal among them.
    std::vector<Problem> problems;
    // A status read should come at once (see ResponseWatch::statusWanted).
    bool statusWanted = false;
  };

  explicit PlantController(const Settings& settings);

  // A new cap from a command: "800W", "60%". Refused, with the reason, when
  // it is no cap; the cap in force then stays.
  std::string setCap(const std::string& text);
  void clearCap();
  const std::optional<PlantTarget>& cap() const { return settings.cap; }
  // "strict" or "adaptive"; refused with the reason otherwise.
  std::string setMode(const std::string& text);
  Mode mode() const { return settings.mode; }
  // Zero export on or off; refused where it has no settings (no meter).
  std::string setZeroExport(bool on);
  bool zeroExport() const { return settings.zeroExport && settings.zeroExportOn; }
  bool zeroExportConfigured() const { return settings.zeroExport.has_value(); }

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

  // One control step at `now` over the plant as last refreshed (each
  // refresh is judged once, however many steps are made on it). Empty when
  // there is nothing to control: no cap and no zero export.
  std::optional<Step> decide(const Reading& reading, double now);
  const std::optional<Step>& lastStep() const { return last; }

  // A limit the caller wrote and the DTU acknowledged at `now`.
  void limitWritten(long long serialNumber, int percent, double now);
  // Status reads after a write of `percent` never showed it.
  void limitNotShown(long long serialNumber, int percent, double now);

  // What was learned of the microinverters' ratings, to be kept across
  // restarts; see ResponseWatch.
  std::map<long long, ResponseWatch::LearnedRating> learnedRatings() const {
    return watch.learnedRatings();
  }
  void restoreLearnedRating(long long serialNumber, ResponseWatch::LearnedRating rating) {
    watch.restoreLearnedRating(serialNumber, rating);
  }

 private:
  Step decideOnce(const std::vector<MicroinverterState>& plant, double now);
  std::vector<Problem> meterProblems(const Step& step, double now) const;
  std::optional<double> lowestHouseLoad(double now) const;

  Settings settings;
  ResponseWatch watch;
  WriteBudget budget;
  std::optional<double> meterPower;
  double meterHeardAt = 0.0;
  // The last message without a reading: when, and why.
  std::optional<std::pair<double, std::string>> meterGarbage;
  std::optional<double> firstDecision;
  // When the meter was heard again after a fallback: taking the plant back
  // from it is not held back by the write budget for a while.
  std::optional<double> releasedAt;
  // The house's load at each meter reading decided on: (time, W).
  std::deque<std::pair<double, double>> houseLoads;
  std::optional<Step> last;
};

const char* basisName(PlantController::Step::Basis basis);

}  // namespace plantControl

#endif

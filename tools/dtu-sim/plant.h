#ifndef HOYMILES_DTU_SIM_PLANT_H
#define HOYMILES_DTU_SIM_PLANT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "plantDescription.h"
#include "simulator/dataBlock.h"
#include "simulator/statusBlock.h"

// The physics behind a simulated DTU: what each port's data block says at a
// given time, given what clients wrote into the status blocks.
//
// PV power follows the sun over the day, scaled by a slowly drifting cloud
// cover; voltage, current and power agree with each other; production
// counters rise with the energy produced; grid voltage and frequency wander
// within their ranges. A microinverter's first status block stands for the
// whole microinverter (that is where a fleet write lands), a later port's
// own block for that port alone: "onOff" 0 takes power to 0, and
// "limitActivePower" caps it at that share of the rated power. A
// microinverter acts on a change of its blocks only its lag after it came
// (lagSeconds in its description), and one that ignores limits is never
// capped by them (see LimitResponse).
//
// With passing clouds, the shadows of single clouds cross the plant as
// well: one comes every ten minutes or so, darkens the microinverters one
// after another (as it drifts across the roof) to between a tenth and half
// of their light, each for two to eight minutes, with sharp edges.
//
// Time is simulated seconds since midnight of the first day; it only runs
// forward. The class does no I/O and keeps no clock of its own.
class Plant {
 public:
  static constexpr double secondsPerDay = 86400.0;

  enum class Clouds { drifting, passing };

  // Ports appear in DTU order: each microinverter's ports in turn. The
  // counters start as if the plant had produced under a clear sky from
  // midnight until `startTime`.
  Plant(const PlantDescription& description, double startTime, std::uint32_t seed,
        Clouds clouds = Clouds::drifting);

  std::size_t portCount() const { return ports.size(); }
  const PlantDescription& description() const { return plantDescription; }

  // Moves the plant on to `time` (earlier times are taken as now) under the
  // given status blocks, one per port in DTU order; missing ones count as
  // on at 100 %.
  void advanceTo(double time, const std::vector<sim::StatusBlock>& statusBlocks);

  // The plant behind the DTU changes: microinverters added, removed or in
  // another order. One that stays, or comes back, keeps its counters (per
  // port number), as a real one does; a new one starts from its
  // description. The blocks follow the new order at once. One whose
  // restart count rose starts unrestricted, without a lag.
  void reshape(const PlantDescription& next);

  // The serial numbers of the microinverters that `next` restarts: their
  // restart count is higher there than in the plant now.
  std::vector<std::string> restartedBy(const PlantDescription& next) const;

  // Each microinverter's counters, per port in order: Wh today and in all.
  using Counters = std::map<std::string, std::vector<std::pair<double, double>>>;
  Counters counters() const;
  // Takes the counters back, for the ports that have them; a simulator that
  // starts again goes on counting where it stopped, as microinverters do.
  void restoreCounters(const Counters& saved);

  // The data block as the DTU serves it now.
  const sim::DataBlock& dataBlock(std::size_t port) const { return blocks.at(port); }
  // What the whole plant delivers now, in W, as its data blocks say.
  double totalPower() const;
  // The same per microinverter, in the description's order.
  std::vector<double> microinverterPower() const;

  // Share of the rated power the sky allows at this time of day with no
  // clouds, 0 to 1.
  static double clearSkyShare(double time);

 private:
  struct PortState {
    std::size_t microinverter;
    std::size_t firstPortOfMicroinverter;
    int number;
    double ratedPower;
    CurrentScale scale;
    // Orientation and shading make a panel yield a little less than rated.
    double panelShare;
    double todayWh;
    double totalWh;
    double gridVoltageOffset;
  };
  struct Command {
    bool on = true;
    double limitShare = 1.0;
    bool operator==(const Command& other) const {
      return on == other.on && limitShare == other.limitShare;
    }
    bool operator!=(const Command& other) const { return !(*this == other); }
  };
  // What a port acts on now, and the commands that came and wait for its
  // microinverter's lag, each with the time it came.
  struct Response {
    Command acting;
    std::deque<std::pair<double, Command>> coming;
  };

  // A cloud's shadow: microinverter m is in it from start + m x lag for
  // `length` seconds, with `light` of its light left.
  struct Shadow {
    double start;
    double length;
    double lag;
    double light;
  };

  Command commandFor(const PortState& port, const std::vector<sim::StatusBlock>& status) const;
  // The commands the ports act on at `time`, given what the blocks say now.
  std::vector<Command> actingAt(double time, const std::vector<sim::StatusBlock>& status);
  double availablePower(const PortState& port, double time) const;
  double outputPower(const PortState& port, double time, const Command& command) const;
  // Adds the energy of [from, to) to the counters; today's restarts at midnight.
  void produce(double from, double to, const std::vector<Command>& commands);
  void wander(double seconds);
  void rebuildBlocks(const std::vector<Command>& commands);
  // Brings the passing shadows up to `time`.
  void passClouds(double time);
  double shadeOf(std::size_t microinverter, double time) const;

  PlantDescription plantDescription;
  std::vector<PortState> ports;
  // The ports of microinverters taken out, by serial number, for their
  // return.
  std::map<std::string, std::vector<PortState>> removed;
  std::vector<sim::DataBlock> blocks;
  // One per port, in DTU order.
  std::vector<Response> responses;
  std::mt19937 random;
  double now;
  double cloudShare = 1.0;
  Clouds clouds;
  // Draws of their own, so the drifting cover and the noise are the same
  // with or without passing clouds.
  std::mt19937 cloudRandom;
  double nextShadow = 0.0;
  std::vector<Shadow> shadows;
  double gridVoltage = 230.0;
  double gridFrequency = 50.0;
};

#endif

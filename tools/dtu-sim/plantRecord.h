#ifndef HOYMILES_DTU_SIM_PLANT_RECORD_H
#define HOYMILES_DTU_SIM_PLANT_RECORD_H

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "plantDescription.h"
#include "simulator/simulatedDtu.h"

// What really happened in the simulated plant, one JSON document a line, for
// judging a controller from the outside: what the plant delivered, what the
// house drew and the grid carried, and every write that reached the DTU's
// status blocks. Each line is flushed as it is written, so a run that is
// stopped leaves a whole record up to its last line.
//
//   {"sample":{"wall":1766395200.25,"time":43201.2,"plant":812.4,"load":300.0,
//              "grid":-512.4,"reading":-512.4,"power":[406.2,406.2,0.0]}}
//   {"write":{"wall":1766395200.25,"time":43201.2,"serial":"116190000001","port":1,
//             "register":"limitActivePower","value":23}}
//   {"restart":{"wall":1766395200.25,"time":43201.2,"serial":"116190000001"}}
//
// `wall` is the wall clock in seconds since the epoch, so that the record
// lines up with what other programs saw (a broker's timestamps); `time` the plant's own
// clock (seconds since midnight of the first day), `power` per
// microinverter in the plant's order; `load` and `grid` only with a house,
// `reading` only when the meter published that reading in this round.
class PlantRecord {
 public:
  // Throws std::runtime_error with a one-line reason when the file cannot be
  // opened for writing.
  PlantRecord(const std::string& path, const PlantDescription& description);
  ~PlantRecord();

  PlantRecord(const PlantRecord&) = delete;
  PlantRecord& operator=(const PlantRecord&) = delete;

  void sample(double wall, double time, const std::vector<double>& microinverterPower,
              std::optional<double> houseLoad, std::optional<double> meterReading);
  // Both clocks at one moment, to date what happened a little earlier.
  struct Clocks {
    std::chrono::steady_clock::time_point now;
    double wall = 0.0;
    double time = 0.0;
    // Plant seconds per wall-clock second.
    double speed = 1.0;
  };

  // Logs the writes among `exchanges` that landed in a status block of the
  // DTU's unit, each at the time it was received; reads and other units are
  // left out.
  void writes(const Clocks& clocks, const std::vector<sim::Exchange>& exchanges,
              std::uint8_t dtuUnit);

  // A microinverter restarted (and forgot its limit and its switch).
  void restart(double wall, double time, const std::string& serialNumber);

  // The plant's ports are now these, for naming the ports of later writes.
  void plantChanged(const PlantDescription& description);

  // False once a line could not be written (a full disk).
  bool good() const { return ok; }

 private:
  void line(const std::string& text);

  std::FILE* file = nullptr;
  // Serial number and port number of every port, in DTU order.
  std::vector<std::pair<std::string, int>> ports;
  bool ok = true;
};

#endif

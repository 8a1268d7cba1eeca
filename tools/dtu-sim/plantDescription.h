#ifndef HOYMILES_DTU_SIM_PLANT_DESCRIPTION_H
#define HOYMILES_DTU_SIM_PLANT_DESCRIPTION_H

#include <optional>
#include <string>
#include <vector>

// How a microinverter series scales its PV current register: MI-series
// microinverters count 0.1 A, HM-series 0.01 A.
enum class CurrentScale { mi, hm };

// How a microinverter takes a limit written to it:
//   obeys        its output follows the limit;
//   ignores      the DTU acknowledges the write and shows the limit in the
//                status block, but the output stays as it was;
//   keepsStatus  the DTU acknowledges the write, but the status block goes
//                on showing 100 % and the output is not limited.
enum class LimitResponse { obeys, ignores, keepsStatus };

struct MicroinverterDescription {
  // Twelve decimal digits, as printed on the device.
  std::string serialNumber;
  int ports = 1;
  CurrentScale scale = CurrentScale::hm;
  // Peak DC power of the panel on each port, in W.
  double ratedPowerPerPort = 375.0;
  // The total production counter when the simulation starts, in Wh, shared
  // out evenly over the ports.
  double totalProduction = 0.0;
  LimitResponse limitResponse = LimitResponse::obeys;
  // Seconds from a write of its status block until the microinverter acts
  // on it; unset: the simulator's --lag. The plant file gives them on the
  // wall clock; the Plant takes them on its own.
  std::optional<double> lagSeconds;
  // How often it has restarted: a plant file read again with a higher count
  // restarts it, and it forgets its limit and its switch as a real one does
  // at a power cut.
  int restarts = 0;
};

struct PlantDescription {
  std::vector<MicroinverterDescription> microinverters;
};

// Two 4-port HM microinverters and one 2-port MI microinverter.
PlantDescription defaultPlant();

// Reads a plant file:
//   {"microinverters": [{"serialNumber": "116190000001", "ports": 4,
//                        "series": "HM", "ratedPowerPerPort": 375,
//                        "totalProduction": 1234567, "limits": "obeys",
//                        "lagSeconds": 8, "restarts": 0}, ...]}
// "series" is "MI" or "HM"; "totalProduction" may be left out (0), and so
// may "limits" ("obeys", "ignores" or "keepsStatus"), "lagSeconds" and
// "restarts" (0).
// Throws std::runtime_error with a one-line reason for a file that cannot be
// read or describes no plant a DTU could serve.
PlantDescription loadPlantFile(const std::string& path);

// The same for the file's text, so the rules can be checked without files.
PlantDescription parsePlantDescription(const std::string& jsonText);

#endif

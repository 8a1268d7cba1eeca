#ifndef HOYMILES_DTU_SIM_PLANT_DESCRIPTION_H
#define HOYMILES_DTU_SIM_PLANT_DESCRIPTION_H

#include <string>
#include <vector>

// How a microinverter series scales its PV current register: MI-series
// microinverters count 0.1 A, HM-series 0.01 A.
enum class CurrentScale { mi, hm };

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
};

struct PlantDescription {
  std::vector<MicroinverterDescription> microinverters;
};

// Two 4-port HM microinverters and one 2-port MI microinverter.
PlantDescription defaultPlant();

// Reads a plant file:
//   {"microinverters": [{"serialNumber": "116190000001", "ports": 4,
//                        "series": "HM", "ratedPowerPerPort": 375,
//                        "totalProduction": 1234567}, ...]}
// "series" is "MI" or "HM"; "totalProduction" may be left out (0).
// Throws std::runtime_error with a one-line reason for a file that cannot be
// read or describes no plant a DTU could serve.
PlantDescription loadPlantFile(const std::string& path);

// The same for the file's text, so the rules can be checked without files.
PlantDescription parsePlantDescription(const std::string& jsonText);

#endif

#ifndef HOYMILES_KNOWN_PLANT_H
#define HOYMILES_KNOWN_PLANT_H

#include <cstdint>
#include <string>
#include <vector>

// What a discovery found, kept so that a later run can start from it
// instead of walking the DTU's map again (see Dtu's constructor that takes
// one, and Dtu::knownPlant).

struct KnownPort {
  // Register address of the port's data block.
  int dataBlockAddress = 0;
  // The port number its data block carries.
  uint16_t portNumber = 0;
  // The PV current reading the port lists, "pvCurrentMI" or "pvCurrentHM";
  // empty while it has not been chosen.
  std::string currentKept;
  // The choice was made on a decode with power, voltage and current, and no
  // later decode changes it.
  bool currentFinal = false;
};

struct KnownMicroinverter {
  long long serialNumber = 0;
  // In the order discovery appended them.
  std::vector<KnownPort> ports;
  // The SunSpec manufacturer text as decoded (empty when it was not read).
  std::string manufacturer;
};

struct KnownPlant {
  // In discovery order.
  std::vector<KnownMicroinverter> microinverters;
};

// What the first refresh of a known plant says about it.
enum class KnownPlantCheck {
  // Every block read carried its microinverter and port, and no block
  // follows the last one known.
  holds,
  // A block is missing, carries another microinverter or port, or a block
  // follows the last one known: only a new discovery gives the true plant.
  changed,
  // The DTU did not answer enough to tell.
  unknown,
};

#endif

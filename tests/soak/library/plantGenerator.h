// Random plants and random changes to them.
#ifndef HOYMILES_SOAK_PLANT_GENERATOR_H
#define HOYMILES_SOAK_PLANT_GENERATOR_H

#include <string>

#include "plantMap.h"
#include "random.h"
#include "simulator/dataBlock.h"
#include "simulator/simulatedDtu.h"
#include "simulator/statusBlock.h"

namespace soak {

class PlantGenerator {
 public:
  explicit PlantGenerator(Random& random) : random(random) {}

  // 0 to 40 microinverters of 1 to 4 ports, MI and HM readings; now and
  // then a block with an undecodable serial number or without its marker,
  // ports of one microinverter that are not consecutive, a serial number
  // that comes back later in the map, and DTUs that answer past the last
  // port with zeros or at every address.
  PlantMap plant();
  // One line about the plant, for a failure report.
  static std::string describe(const PlantMap& map);

  // Changes the plant between two operations, on the simulator and in the map alike.
  void change(PlantMap& map, sim::SimulatedDtu& simulated);

  static void install(const PlantMap& map, sim::SimulatedDtu& simulated);

 private:
  // New readings in the block's words 4 to 24; marker and serial stay.
  sim::DataBlock readings(sim::DataBlock block);
  sim::StatusBlock status();
  void serialWords(std::uint16_t (&words)[3]);

  Random& random;
};

}  // namespace soak

#endif

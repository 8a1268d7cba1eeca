#ifndef HOYMILES_BENCH_PLANTS_H
#define HOYMILES_BENCH_PLANTS_H

#include <cstddef>
#include <string>
#include <vector>

#include "simulator/dataBlock.h"
#include "simulator/simulatedDtu.h"

// A plant as the benchmarks build it: its microinverters by port count, in
// the order of the DTU's map.
struct PlantLayout {
  std::string name;  // "3x4+3x2+2x1": three 4-port, three 2-port, two 1-port
  std::vector<int> microinverterPorts;

  std::size_t portCount() const;

  // Microinverters of 4, 2 and 1 ports taken in turn while each kind lasts,
  // so that every batch size and alignment occurs along the map.
  static PlantLayout mixed(int fourPort, int twoPort, int onePort);
};

// One port's data block with plausible readings; no two microinverters share
// a serial number.
sim::DataBlock portReadings(std::size_t microinverter, int port);

// Adds the layout's microinverters to the device, port by port.
void buildPlant(sim::SimulatedDtu& dtu, const PlantLayout& layout);

#endif

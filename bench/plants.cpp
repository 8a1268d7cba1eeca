/*
 * Turns a layout, a list of port counts, into data blocks on a simulated DTU. buildPlant walks the
 * list and asks portReadings for each port's block, whose serial number and readings come from its
 * position alone, so each build of a layout gives the same plant.
 */
#include "plants.h"

#include <cstdint>
#include <numeric>
#include <string>
#include <utility>

namespace {

// Four decimal digits as the DTU sends them, one to each hex digit.
std::uint16_t decimalDigits(std::size_t value) {
  std::uint16_t word = 0;
  // The last decimal digit lands in the lowest hex digit: 42 becomes 0x0042. Only four digits fit,
  // so 10000 gives 0 again.
  for (int shift = 0; shift < 16; shift += 4, value /= 10) {
    word = static_cast<std::uint16_t>(word | ((value % 10) << shift));
  }
  return word;
}

void appendKind(std::string& name, int count, int ports) {
  if (count == 0) {
    return;
  }
  if (!name.empty()) {
    name += '+';
  }
  name += std::to_string(count) + "x" + std::to_string(ports);
}

}  // namespace

std::size_t PlantLayout::portCount() const {
  return static_cast<std::size_t>(
      std::accumulate(microinverterPorts.begin(), microinverterPorts.end(), 0));
}

PlantLayout PlantLayout::mixed(int fourPort, int twoPort, int onePort) {
  PlantLayout layout;
  appendKind(layout.name, fourPort, 4);
  appendKind(layout.name, twoPort, 2);
  appendKind(layout.name, onePort, 1);
  // Pointers to the parameters themselves, so the outer loop sees the counts go down; the names
  // above need them before that. Three, three and two give 4, 2, 1, 4, 2, 1, 4, 2.
  const std::pair<int*, int> kinds[] = {{&fourPort, 4}, {&twoPort, 2}, {&onePort, 1}};
  while (fourPort + twoPort + onePort > 0) {
    for (auto [left, ports] : kinds) {
      if (*left > 0) {
        --*left;
        layout.microinverterPorts.push_back(ports);
      }
    }
  }
  return layout;
}

sim::DataBlock portReadings(std::size_t microinverter, int port) {
  // Runs from 0 to 9: microinverter 1, port 2 gives 9, hence 31.9 V.
  const double spread =
      static_cast<double>((microinverter * 7 + static_cast<std::size_t>(port)) % 10);
  return sim::DataBlock()
      .serial(0x1161, decimalDigits(microinverter), 0x6789)
      .portNumber(static_cast<std::uint16_t>(port))
      .pvVoltage(31.0 + spread / 10.0)
      .currentRegister(static_cast<std::uint16_t>(120 + spread))
      .gridVoltage(230.4)
      .gridFrequency(50.01)
      .pvPower(37.2 + spread)
      .todayProduction(static_cast<std::uint16_t>(1200 + 10 * spread))
      .totalProductionWords(12, 3456)
      .temperature(35.5)
      .operatingStatus(3)
      .linkStatus(1);
}

void buildPlant(sim::SimulatedDtu& dtu, const PlantLayout& layout) {
  for (std::size_t m = 0; m < layout.microinverterPorts.size(); ++m) {
    for (int port = 1; port <= layout.microinverterPorts[m]; ++port) {
      dtu.addPort(portReadings(m, port));
    }
  }
}

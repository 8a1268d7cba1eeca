// The plant every HTTP test serves, in-process and to the browser.
#ifndef HOYMILES_TESTS_HTTP_TEST_PLANT_H
#define HOYMILES_TESTS_HTTP_TEST_PLANT_H

#include <cstdint>
#include <vector>

#include "simulator/dataBlock.h"

namespace served {

// Three microinverters: A (HM, 3 ports), B (HM, 2 ports), C (MI, 1 port).
// C's data block is the only one in the second read of a refresh, so a
// silent read there leaves A and B fresh.
struct PortValues {
  const char* serial;
  int port;
  double pvVoltage;
  std::uint16_t currentRegister;
  double pvPower;
  std::uint16_t today;
  std::uint16_t totalHigh;
  std::uint16_t totalLow;
};
const std::vector<PortValues>& plantPorts();

// The data block of one port of plantPorts().
sim::DataBlock blockOf(const PortValues& values);

}  // namespace served

#endif

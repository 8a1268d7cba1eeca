/*
 * Turns a fixed table of six port readings into simulator data blocks. Grid voltage, temperature
 * and the status fields are the same constants in every block, so only the table's values tell
 * ports apart.
 */
#include "testPlant.h"

namespace served {

const std::vector<PortValues>& plantPorts() {
  // The current register is in 0.01 A for the first two serials (35.9 V x 9.99 A = 358.6 W) but
  // 0.1 A for the last (28.2 V x 3.1 A = 87.4 W).
  static const std::vector<PortValues> ports = {
      {"116190000001", 1, 35.9, 999, 358.6, 1094, 30, 9736},
      {"116190000001", 2, 36.1, 950, 343.0, 1050, 30, 1200},
      {"116190000001", 3, 34.0, 500, 170.0, 700, 29, 5000},
      {"116190000002", 1, 31.5, 420, 132.3, 400, 12, 3456},
      {"116190000002", 2, 30.0, 0, 0.0, 0, 12, 3000},
      {"116180000003", 1, 28.2, 31, 87.4, 250, 5, 1111},
  };
  return ports;
}

sim::DataBlock blockOf(const PortValues& values) {
  return sim::DataBlock()
      .serial(values.serial)
      .portNumber(static_cast<std::uint16_t>(values.port))
      .pvVoltage(values.pvVoltage)
      .currentRegister(values.currentRegister)
      .gridVoltage(231.5)
      .gridFrequency(50.0)
      .pvPower(values.pvPower)
      .todayProduction(values.today)
      .totalProductionWords(values.totalHigh, values.totalLow)
      .temperature(43.4)
      .operatingStatus(3)
      .alarmCode(0)
      .alarmCount(0)
      .linkStatus(1);
}

}  // namespace served

// Sets every microinverter's power limit and reads it back:
//
//   plant-limit DEVICE PERCENT
//
// Each microinverter gets one write; a line per microinverter says whether
// the DTU confirmed it and what the next status read shows.
#include <hoymiles/dtu.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: plant-limit DEVICE PERCENT" << std::endl;
    return 2;
  }
  const char* device = argv[1];
  char* end = nullptr;
  const long percent = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || percent < 2 || percent > 100) {
    std::cerr << "plant-limit: the limit must be a whole percent from 2 to 100" << std::endl;
    return 2;
  }

  DtuSettings settings;
  settings.trace = false;
  Dtu dtu(device, settings);
  if (!dtu.isConnected() || dtu.empty()) {
    std::cerr << "plant-limit: no DTU answered on " << device
              << "; check the device path and the RS-485 wiring" << std::endl;
    return 1;
  }

  std::vector<long long> everyOne;  // empty: every microinverter
  const FleetWriteOutcome written = dtu.writeStatusMicroinverters(
      static_cast<uint16_t>(percent), StatusSetting::limitActivePower, everyOne);
  // The stored limits change only with the next status read.
  dtu.updatePlant();

  int status = 0;
  for (const WriteOutcome& write : written.microinverters) {
    std::cout << write.serialNumber << ": ";
    if (!write.acknowledged) {
      std::cout << (isModbusException(write.error) ? "refused: " : "no answer: ")
                << modbus_strerror(write.error) << std::endl;
      status = 1;
      continue;
    }
    const auto [microinverter, found] = dtu.getMicroinverterBySerialNumber(write.serialNumber);
    const auto [limit, known] = microinverter->ports.front().getStatusByName(
        statusSettingName(StatusSetting::limitActivePower));
    std::cout << "limit " << percent << " % written, read back ";
    if (known && limit->hasValue() && microinverter->age == 0) {
      std::cout << limit->getValue().first.i << " %" << std::endl;
    } else {
      std::cout << "nothing" << std::endl;
      status = 1;
    }
  }
  return status;
}

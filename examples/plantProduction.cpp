// Prints a plant's production once a minute: each microinverter's energy
// today and in total, and the plant's sums.
//
//   plant-production [DEVICE [REFRESHES]]
//
// DEVICE defaults to /dev/ttyUSB0; REFRESHES (default 0: for ever) ends the
// program after that many readings.
#include <hoymiles/dtu.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
  const char* device = argc > 1 ? argv[1] : "/dev/ttyUSB0";
  const long refreshes = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;

  DtuSettings settings;
  settings.trace = false;  // the library's frame trace is for debugging
  Dtu dtu(device, settings);
  if (!dtu.isConnected() || dtu.empty()) {
    std::cerr << "plant-production: no DTU answered on " << device
              << "; check the device path and the RS-485 wiring" << std::endl;
    return 1;
  }

  for (long done = 0; refreshes == 0 || done < refreshes; ++done) {
    if (done > 0) {
      std::this_thread::sleep_for(std::chrono::minutes(1));
    }
    // The whole plant in as few requests as the DTU's map allows.
    dtu.updatePlant();

    long long today = 0;
    long long total = 0;
    for (const Microinverter& microinverter : dtu.getMicroinverters()) {
      std::cout << microinverter.serialNumber << ": today " << microinverter.getTodayProduction()
                << " Wh, total " << microinverter.getTotalProduction() << " Wh" << std::endl;
      today += microinverter.getTodayProduction();
      total += microinverter.getTotalProduction();
    }
    std::cout << "plant: today " << today << " Wh, total " << total << " Wh" << std::endl;
  }
  return 0;
}

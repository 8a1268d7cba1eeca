#ifndef HOYMILES_DTUCTL_OPTIONS_H
#define HOYMILES_DTUCTL_OPTIONS_H

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "dtu.h"

enum class Command { list, watch, on, off, limit };

// Everything the command line decides, checked and converted.
struct DtuctlConfig {
  std::string device = "/dev/ttyUSB0";
  DtuSettings link;
  // How long to wait for another program to free the serial line.
  std::chrono::milliseconds lockWait{10000};
  // Use the plant found when discovery stopped early.
  bool allowPartial = false;

  Command command = Command::list;
  // Microinverters to act on; empty means all of them.
  std::vector<long long> serials;

  // Listing (list and watch).
  bool json = false;
  bool shortNames = false;
  bool today = false;
  bool total = false;
  // Long names of the data values to show; empty means every value.
  std::vector<std::string> valueNames;

  // watch
  std::chrono::milliseconds interval{0};
  // Refreshes before watch ends; 0 means until a stop signal.
  long long count = 0;

  // limit
  int limitPercent = 100;
};

// What parsing came to: a configuration to run, or an exit status to end
// with at once (0 after --help or --version, which are already printed;
// otherwise the error is already on standard error).
using ParseOutcome = std::variant<DtuctlConfig, int>;

ParseOutcome parseCommandLine(int argc, char** argv);

#endif

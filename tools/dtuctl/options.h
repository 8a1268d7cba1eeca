#ifndef HOYMILES_DTUCTL_OPTIONS_H
#define HOYMILES_DTUCTL_OPTIONS_H

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hoymiles/dtu.h"
#include "plantControl/plantTarget.h"
#include "plantControl/ratedPowers.h"
#include "plantJson/plantNames.h"

enum class Command { list, watch, on, off, limit };

// Everything the command line decides, checked and converted.
struct DtuctlConfig {
  std::string device = "/dev/ttyUSB0";
  DtuSettings link;
  // How long to wait for another program to free the serial line.
  std::chrono::milliseconds lockWait{10000};
  // Use the plant found when discovery stopped early.
  bool allowPartial = false;
  // Start from the plant kept in the cache file, and keep it there.
  bool useCache = true;
  // Discover the plant even when the cache holds it, and renew the cache.
  bool rediscover = false;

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
  // What the owner calls the microinverters (--names FILE), shown beside
  // their serial numbers.
  PlantNames names;

  // watch
  std::chrono::milliseconds interval{0};
  // Refreshes before watch ends; 0 means until a stop signal.
  long long count = 0;
  // watch reads the status blocks at every Nth refresh (the first included).
  long long statusEvery = 6;

  // limit
  int limitPercent = 100;
  // limit --plant: a cap for the whole plant instead of one percentage, and
  // the rated powers it is shared out by.
  std::optional<plantControl::PlantTarget> plantTarget;
  plantControl::RatedPowers ratedPowers;
  // Serial numbers named with --rated-power, to check they are behind the DTU.
  std::vector<long long> ratedSerials;
};

// What parsing came to: a configuration to run, or an exit status to end
// with at once (0 after --help or --version, which are already printed;
// otherwise the error is already on standard error).
using ParseOutcome = std::variant<DtuctlConfig, int>;

ParseOutcome parseCommandLine(int argc, char** argv);

// Seconds as a user typed them: "0.05", "10", "1.5".
std::string secondsText(std::chrono::milliseconds period);

#endif

#ifndef HOYMILES_DTUCTL_TEXT_LISTING_H
#define HOYMILES_DTUCTL_TEXT_LISTING_H

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"

struct TextListingOptions {
  // The microinverters to list, in this order; empty: every one.
  std::vector<long long> serials;
  // The data values of each port line; empty: every one.
  std::vector<std::string> valueNames;
  bool shortNames = false;
  bool today = false;
  bool total = false;
  // Set: a line of each microinverter's name, for the named ones.
  std::function<const std::string*(const Microinverter&)> nameOf;
  // Set: a line of each microinverter's rated power ("unknown" without one).
  std::function<std::optional<double>(const Microinverter&)> ratedPowerOf;
};

// The text listing of dtuctl: per microinverter its header lines, then a
// line per port, then an empty line:
//   Microinverter: 116190000001
//   Microinverter Name: Garage roof          (named ones, with names given)
//   Microinverter Data Age: 0
//   Microinverter Rated Power: 1600W         (with rated powers given)
//   OnOff: 1
//   LimitActivePower: 100%
//   TodayProduction: 4217Wh                  (--today)
//   TotalProduction: 1238785Wh               (--total)
//     | portNumber: 1 | pvVoltage: 35.9V | ... |
// The DTU keeps a microinverter's on/off and limit in its first port's
// status block and acts on that one alone, so they are shown once, from it:
// the other ports' status blocks hold nothing in force, and shown on every
// port line they read as if the ports differed.
void printTextListing(const Dtu& dtu, const TextListingOptions& options, std::ostream& out);

#endif

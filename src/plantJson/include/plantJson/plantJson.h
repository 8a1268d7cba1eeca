#ifndef HOYMILES_PLANT_JSON_H
#define HOYMILES_PLANT_JSON_H

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "plantJson/plantTotals.h"
#include "plantJson/timeText.h"

// The plant as one JSON document, the same for every program that shows it:
//   {"time": "2026-06-21T12:00:00+02:00",
//    "totals": {"pvPower": 461.1, "todayProduction": 4217, "totalProduction": 1238785},
//    "microinverters": [{"serialNumber": "116123456789", "dataAge": 0,
//                        (with names given: "name": "Garage roof" after the serial number)
//                        "todayProduction": 120, "totalProduction": 34567,
//                        "ports": [{"portNumber": 1, "pvVoltage": 30.1, ...,
//                                   "onOff": 1, "limitActivePower": 100}]}],
//    "units": {"pvVoltage": "V", ...}}
// Serial numbers are text because twelve digits are more than some JSON
// readers keep exactly. Each value is a number in its unit, rounded to the
// decimal places its register gives it; each unit appears once, under
// "units" (an empty text for a plain number such as "portNumber"). A value
// that no reply has given yet (a status value whose reads all failed) is null.
// "totals" sums the microinverters of the document.

struct PlantJsonOptions {
  // The microinverters to show, in this order; empty: every one, in
  // discovery order. Unknown serial numbers are skipped.
  std::vector<long long> serials;
  // The data values to show, as the listing's --params; empty: all. The
  // status values are always there.
  std::vector<std::string> valueNames;
  // Called for each microinverter shown, with its object before "ports" is
  // added, so that a program can add fields of its own (an "available"
  // flag, a "ratedPower"). Unset: nothing is added.
  std::function<void(const Microinverter&, nlohmann::ordered_json&)> addMicroinverterFields;
  // A microinverter's rated power in W, as its owner gave it, shown as its
  // "ratedPower" (with the unit under "units" once any is shown). Unset, or
  // absent for a microinverter: no "ratedPower".
  std::function<std::optional<double>(const Microinverter&)> ratedPowerOf;
  // A microinverter's name as its owner gave it, shown as its "name" after
  // its "serialNumber". Unset, or null for a microinverter: no "name".
  std::function<const std::string*(const Microinverter&)> nameOf;
};

// One value of a port as the document shows it.
struct ListedValue {
  enum class Kind : unsigned char {
    // No reply has given it yet: null.
    none,
    whole,
    // Rounded to the decimal places its register gives it.
    decimal,
  };
  std::string name;
  Kind kind = Kind::none;
  long long whole = 0;
  double decimal = 0;
};

struct ListedMicroinverter {
  long long serialNumber = 0;
  std::optional<std::string> name;
  int dataAge = 0;
  long long todayProduction = 0;
  long long totalProduction = 0;
  std::optional<double> ratedPower;
  // Each port's values in the order the document gives them.
  std::vector<std::vector<ListedValue>> ports;
};

// The document above as values, taken from the Dtu once; each output
// renders it (listingToJson) without going back to the library's objects.
struct PlantListing {
  std::chrono::system_clock::time_point time;
  PlantTotals totals;
  std::vector<ListedMicroinverter> microinverters;
  // Each value's unit, in the order the values first appear.
  std::vector<std::pair<std::string, std::string>> units;
};

PlantListing plantListing(const Dtu& dtu, std::chrono::system_clock::time_point time,
                          const PlantJsonOptions& options = {});

// The document of a listing. `addFields`, when set, is called for each
// microinverter (its index in the listing) before "ports" is added.
nlohmann::ordered_json listingToJson(
    const PlantListing& listing,
    const std::function<void(std::size_t, nlohmann::ordered_json&)>& addFields = {});

// plantListing and listingToJson in one, with the options'
// addMicroinverterFields.
nlohmann::ordered_json plantToJson(const Dtu& dtu, std::chrono::system_clock::time_point time,
                                   const PlantJsonOptions& options = {});

#endif

/*
 * Reads the plant's values from the Dtu into a plain listing and renders that listing as a JSON
 * document. plantListing does all the reading, filtering and rounding, so listingToJson needs
 * nothing but the listing and can run later or more than once. plantToJson joins the two and
 * matches microinverters to listing entries by their index when the caller adds fields of its own.
 */
#include "plantJson/plantJson.h"

#include <algorithm>
#include <cmath>

namespace {

using Json = nlohmann::ordered_json;

// A float register value such as 30.1 V is stored in a float; written as it
// is, it would come out as 30.100000381469727.
double rounded(double value, int decimalPlaces) {
  // With one decimal place the scale is 10: 30.100000381 becomes 301.00000381, is rounded to 301
  // and divided back to 30.1.
  const double scale = std::pow(10.0, decimalPlaces);
  return std::round(value * scale) / scale;
}

ListedValue listedValue(const PortParameter& parameter) {
  ListedValue listed;
  listed.name = parameter.name;
  // A value that no reply has given yet keeps a placeholder 0: null.
  if (!parameter.hasValue()) {
    return listed;
  }
  const auto [value, type] = parameter.getValue();
  // The type says which member of the value holds it, so only that one is read: i for Int, f
  // otherwise.
  if (type == PortParameter::Int) {
    listed.kind = ListedValue::Kind::whole;
    listed.whole = value.i;
  } else {
    listed.kind = ListedValue::Kind::decimal;
    listed.decimal = rounded(static_cast<double>(value.f), parameter.getDecimalPlaces());
  }
  return listed;
}

Json numberOf(const ListedValue& value) {
  switch (value.kind) {
    case ListedValue::Kind::whole:
      return value.whole;
    case ListedValue::Kind::decimal:
      return value.decimal;
    case ListedValue::Kind::none:
      break;
  }
  // Becomes JSON null, so that a value not read yet cannot be taken for a measured 0.
  return nullptr;
}

bool selected(const std::vector<std::string>& valueNames, const std::string& name) {
  return valueNames.empty() ||
         std::find(valueNames.begin(), valueNames.end(), name) != valueNames.end();
}

// A unit takes its place where its value first appears.
void noteUnit(std::vector<std::pair<std::string, std::string>>& units, const std::string& name,
              const std::string& unit) {
  // A name met again, as on a second port, keeps its first place and takes the latest unit. A
  // vector is searched instead of using a map, since a map would sort the names and lose their
  // order.
  for (auto& entry : units) {
    if (entry.first == name) {
      entry.second = unit;
      return;
    }
  }
  units.emplace_back(name, unit);
}

}  // namespace

PlantListing plantListing(const Dtu& dtu, std::chrono::system_clock::time_point time,
                          const PlantJsonOptions& options) {
  PlantListing listing;
  listing.time = time;
  // These stand outside the ports, where the loop below would not meet them, so their units are
  // entered here and come first.
  listing.units = {{"todayProduction", "Wh"}, {"totalProduction", "Wh"}, {"pvPower", "W"}};

  const std::vector<const Microinverter*> shownMicroinverters =
      chosenMicroinverters(dtu, options.serials);
  listing.microinverters.reserve(shownMicroinverters.size());
  for (const Microinverter* microinverter : shownMicroinverters) {
    ListedMicroinverter shown;
    shown.serialNumber = microinverter->serialNumber;
    for (const auto& port : microinverter->ports) {
      std::vector<ListedValue> values;
      values.reserve(port.parameters.size() + port.statusParameters.size());
      for (const auto& parameter : port.parameters) {
        // The microinverter's own serial number stands above its ports.
        if (parameter->name == "microinverterSerialNumber" ||
            !selected(options.valueNames, parameter->name)) {
          continue;
        }
        values.push_back(listedValue(*parameter));
        noteUnit(listing.units, parameter->name, parameter->getUnit());
      }
      for (const auto& status : port.statusParameters) {
        values.push_back(listedValue(*status));
        noteUnit(listing.units, status->name, status->getUnit());
      }
      // Added even when the filter left it empty, so that a port's position in the list stays the
      // same whatever values are chosen.
      shown.ports.push_back(std::move(values));
    }
    if (options.nameOf) {
      if (const std::string* name = options.nameOf(*microinverter)) {
        shown.name = *name;
      }
    }
    shown.dataAge = microinverter->age;
    shown.todayProduction = microinverter->getTodayProduction();
    shown.totalProduction = microinverter->getTotalProduction();
    if (options.ratedPowerOf) {
      if (const auto rated = options.ratedPowerOf(*microinverter)) {
        shown.ratedPower = *rated;
        noteUnit(listing.units, "ratedPower", "W");
      }
    }
    listing.microinverters.push_back(std::move(shown));
  }
  // Summed over the microinverters shown, from their own readings, so leaving out values by name
  // does not change the totals.
  listing.totals = plantTotals(shownMicroinverters);
  return listing;
}

Json listingToJson(const PlantListing& listing,
                   const std::function<void(std::size_t, Json&)>& addFields) {
  Json microinverters = Json::array();
  for (std::size_t index = 0; index < listing.microinverters.size(); ++index) {
    const ListedMicroinverter& listed = listing.microinverters[index];
    Json ports = Json::array();
    for (const auto& port : listed.ports) {
      Json values = Json::object();
      for (const auto& value : port) {
        values[value.name] = numberOf(value);
      }
      ports.push_back(std::move(values));
    }
    // The inner braces are one key and its value, which makes this an object. An ordered_json
    // keeps its keys in the order they are added, so the order of the assignments below is the
    // order in the document.
    Json shown = {{"serialNumber", std::to_string(listed.serialNumber)}};
    if (listed.name) {
      shown["name"] = *listed.name;
    }
    shown["dataAge"] = listed.dataAge;
    shown["todayProduction"] = listed.todayProduction;
    shown["totalProduction"] = listed.totalProduction;
    if (listed.ratedPower) {
      shown["ratedPower"] = *listed.ratedPower;
    }
    if (addFields) {
      addFields(index, shown);
    }
    shown["ports"] = std::move(ports);
    microinverters.push_back(std::move(shown));
  }
  Json units = Json::object();
  for (const auto& [name, unit] : listing.units) {
    units[name] = unit;
  }
  Json totals = {{"pvPower", listing.totals.pvPower},
                 {"todayProduction", listing.totals.todayProduction},
                 {"totalProduction", listing.totals.totalProduction}};
  // The moment is stored in the listing and turned into text only here, in isoTime's default form:
  // local time with its offset, without milliseconds.
  return {{"time", isoTime(listing.time)},
          {"totals", std::move(totals)},
          {"microinverters", std::move(microinverters)},
          {"units", std::move(units)}};
}

Json plantToJson(const Dtu& dtu, std::chrono::system_clock::time_point time,
                 const PlantJsonOptions& options) {
  const PlantListing listing = plantListing(dtu, time, options);
  if (!options.addMicroinverterFields) {
    return listingToJson(listing);
  }
  // Chosen again with the same serial numbers, because the listing holds no pointers to the
  // library's objects. An index means the same microinverter in both only as long as the Dtu's
  // microinverters do not change between the two calls.
  const std::vector<const Microinverter*> shown = chosenMicroinverters(dtu, options.serials);
  return listingToJson(listing, [&](std::size_t index, Json& fields) {
    options.addMicroinverterFields(*shown[index], fields);
  });
}

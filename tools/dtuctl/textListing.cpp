/*
 * Writes a plant as text to a stream, one block per microinverter with an empty line after it.
 * Header lines come first, several of them only when the options ask for them, then printPort adds
 * a line for each port. On and off state and the limit are taken from the first port only. Nothing
 * is kept between calls.
 */
#include "textListing.h"

#include <cstdio>

#include "plantJson/plantTotals.h"

namespace {

// With valueNames empty the port's own order counts; otherwise the order of the names does, and a
// name the port lacks is passed over silently. The serial number is left out even when asked for,
// as the header shows it.
void printPort(const Port& port, const TextListingOptions& options, std::ostream& out) {
  const auto value = [&](const PortParameter& parameter) {
    out << ' ' << (options.shortNames ? parameter.shortName : parameter.name) << ": "
        << parameter.getOutputValue() << " |";
  };
  out << "    |";
  if (options.valueNames.empty()) {
    for (const auto& parameter : port.parameters) {
      if (parameter->name != "microinverterSerialNumber") {
        value(*parameter);
      }
    }
  } else {
    for (const auto& name : options.valueNames) {
      auto [parameter, found] = port.getParameterByName(name);
      if (found && name != "microinverterSerialNumber") {
        value(*parameter);
      }
    }
  }
  out << '\n';
}

}  // namespace

void printTextListing(const Dtu& dtu, const TextListingOptions& options, std::ostream& out) {
  for (const Microinverter* microinverter : chosenMicroinverters(dtu, options.serials)) {
    out << "  Microinverter: " << microinverter->serialNumber << '\n';
    if (options.nameOf) {
      if (const std::string* name = options.nameOf(*microinverter)) {
        out << "  Microinverter Name: " << *name << '\n';
      }
    }
    out << "  Microinverter Data Age: " << microinverter->age << '\n';
    if (options.ratedPowerOf) {
      const auto rated = options.ratedPowerOf(*microinverter);
      char watts[32];
      // %g drops trailing zeros, so 1600.0 becomes "1600". Without a rating the buffer holds "0",
      // which is not printed.
      std::snprintf(watts, sizeof watts, "%g", rated ? *rated : 0.0);
      out << "  Microinverter Rated Power: " << (rated ? std::string(watts) + "W" : "unknown")
          << '\n';
    }
    // front() on an empty vector is undefined, hence the test.
    if (!microinverter->ports.empty()) {
      const Port& first = microinverter->ports.front();
      for (const auto& [status, label] : {std::pair<const char*, const char*>{"onOff", "OnOff"},
                                          {"limitActivePower", "LimitActivePower"}}) {
        auto [parameter, found] = first.getStatusByName(status);
        if (found) {
          out << "  " << label << ": " << parameter->getOutputValue() << '\n';
        }
      }
    }
    if (options.today) {
      out << "  TodayProduction: " << microinverter->getTodayProduction() << "Wh\n";
    }
    if (options.total) {
      out << "  TotalProduction: " << microinverter->getTotalProduction() << "Wh\n";
    }
    for (const auto& port : microinverter->ports) {
      printPort(port, options, out);
    }
    out << '\n';
  }
}

/*
 * Writes the course of a simulated plant to a file as JSON lines. Samples, writes and restarts are
 * each built as one complete text and go through line(), which flushes it and remembers a failure
 * for good. The table of ports filled by plantChanged() turns a register address into a serial and
 * port number, so it has to be brought up to date before writes made under a new map are logged.
 */
#include "plantRecord.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "simulator/registerModel.h"
#include "simulator/statusBlock.h"

namespace {

constexpr std::uint8_t writeSingleRegister = 0x06;

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

const char* registerName(std::size_t word) {
  switch (word) {
    case sim::statusWord::onOff:
      return "onOff";
    case sim::statusWord::powerLimit:
      return "limitActivePower";
    default:
      return "unused";
  }
}

}  // namespace

// Opening with "w" empties an existing file. If that fails the constructor throws and the
// destructor does not run, which is fine as there is no file to close.
PlantRecord::PlantRecord(const std::string& path, const PlantDescription& description) {
  plantChanged(description);
  file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
}

// The index in the table is the port's place in the DTU's map: with a 4-port microinverter
// followed by a 2-port one, index 4 is port 1 of the second.
void PlantRecord::plantChanged(const PlantDescription& description) {
  ports.clear();
  for (const auto& microinverter : description.microinverters) {
    for (int port = 1; port <= microinverter.ports; ++port) {
      ports.emplace_back(microinverter.serialNumber, port);
    }
  }
}

void PlantRecord::restart(double wall, double time, const std::string& serialNumber) {
  line("{\"restart\":{\"wall\":" + seconds(wall) + ",\"time\":" + seconds(time) + ",\"serial\":\"" +
       serialNumber + "\"}}");
}

PlantRecord::~PlantRecord() {
  if (file != nullptr) {
    std::fclose(file);
  }
}

// After the first failure later lines are dropped, so the record ends there instead of going on
// after a gap.
void PlantRecord::line(const std::string& text) {
  if (!ok) {
    return;
  }
  ok = std::fputs(text.c_str(), file) >= 0 && std::fputc('\n', file) != EOF &&
       std::fflush(file) == 0;
}

void PlantRecord::sample(double wall, double time, const std::vector<double>& microinverterPower,
                         std::optional<double> houseLoad, std::optional<double> meterReading) {
  double plant = 0.0;
  std::string power;
  for (double watts : microinverterPower) {
    plant += watts;
    power += (power.empty() ? "" : ",") + number(watts);
  }
  std::string text = "{\"sample\":{\"wall\":" + seconds(wall) + ",\"time\":" + seconds(time) +
                     ",\"plant\":" + number(plant);
  if (houseLoad) {
    // Positive when the house draws from the grid, negative when the plant feeds into it: a load
    // of 300.0 with 812.4 from the plant gives -512.4.
    text += ",\"load\":" + number(*houseLoad) + ",\"grid\":" + number(*houseLoad - plant);
  }
  if (meterReading) {
    text += ",\"reading\":" + number(*meterReading);
  }
  line(text + ",\"power\":[" + power + "]}}");
}

void PlantRecord::writes(const Clocks& clocks, const std::vector<sim::Exchange>& exchanges,
                         std::uint8_t dtuUnit) {
  constexpr auto base = sim::RegisterModel::statusBase;
  for (const auto& exchange : exchanges) {
    const auto& request = exchange.request;
    if (request.unit != dtuUnit || request.function != writeSingleRegister ||
        request.address < base) {
      continue;
    }
    // The quotient picks the port's status block and the remainder the word within it. Both need
    // the address to be at or above the base, as tested above.
    const std::size_t port = (request.address - base) / sim::StatusBlock::size;
    const std::size_t word = (request.address - base) % sim::StatusBlock::size;
    if (port >= ports.size()) {
      continue;
    }
    const std::chrono::duration<double> ago = clocks.now - exchange.receivedAt;
    // The wall clock goes back by the real age, the plant's clock by that age times the speed: a
    // write received 2 s ago at speed 60 is dated 2 s back on the one and 120 s back on the other.
    line("{\"write\":{\"wall\":" + seconds(clocks.wall - ago.count()) + ",\"time\":" +
         seconds(clocks.time - ago.count() * clocks.speed) + ",\"serial\":\"" + ports[port].first +
         "\",\"port\":" + std::to_string(ports[port].second) + ",\"register\":\"" +
         registerName(word) + "\",\"value\":" + std::to_string(request.value) + "}}");
  }
}

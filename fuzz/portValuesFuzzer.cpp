// Arbitrary register words through a port's data and status decode, the
// choice between the two current scales, and the listing with any name list
// and flags; the SunSpec manufacturer text from arbitrary words too.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzzInput.h"
#include "hoymiles/port.h"
#include "hoymiles/sunspecParameters/sunspecParameters.h"

namespace {

const char* const valueNames[] = {"microinverterSerialNumber",
                                  "portNumber",
                                  "pvVoltage",
                                  "pvCurrentMI",
                                  "pvCurrentHM",
                                  "gridVoltage",
                                  "gridFrequency",
                                  "pvPower",
                                  "todayProduction",
                                  "totalProduction",
                                  "temperature",
                                  "operatingStatus",
                                  "alarmCode",
                                  "alarmCount",
                                  "linkStatus",
                                  "onOff",
                                  "limitActivePower",
                                  "",
                                  "noSuchValue"};
constexpr std::size_t nameCount = sizeof valueNames / sizeof valueNames[0];

// The listing goes nowhere: only what it does to memory matters here.
std::ostringstream& sink() {
  static std::ostringstream text;
  text.str("");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint16_t address = input.word();
  const std::uint8_t flags = input.byte();
  std::vector<std::string> names;
  for (std::uint8_t count = input.byte() % 24; count > 0; --count) {
    names.push_back(valueNames[input.byte() % nameCount]);
  }
  // Two decodes: the current decision is made on the first one only.
  std::vector<std::uint16_t> first = input.words(25);
  std::vector<std::uint16_t> second = input.words(25);
  std::vector<std::uint16_t> status = input.words(6);
  std::vector<std::uint16_t> sunspec = input.words(20);

  Port port(address);
  port.setParametersFromMicroinverterArray(first.data(), 0);
  port.setParametersFromMicroinverterArray(second.data(), 0);
  port.setStatusesFromMicroinverterArray(status.data(), 0);

  std::streambuf* standardOutput = std::cout.rdbuf(sink().rdbuf());
  port.printParameters(names, (flags & 1) != 0, (flags & 2) != 0);
  std::cout.rdbuf(standardOutput);
  for (const auto& parameter : port.parameters) {
    (void)parameter->getOutputValue();
  }

  SunspecParameterManufacturer manufacturer;
  manufacturer.getValueFromRegisters(sunspec.data(), 0);
  return 0;
}

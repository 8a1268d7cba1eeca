// Reads a simulated data block the way the client library does, so the
// simulator's plant is checked against the real decoding.
#ifndef HOYMILES_TESTS_TOOLS_PORT_DECODING_H
#define HOYMILES_TESTS_TOOLS_PORT_DECODING_H

#include <array>
#include <cstdint>
#include <string>

#include "hoymiles/port.h"
#include "simulator/dataBlock.h"

// The readings of one port as the client library gives them back. Every field starts at zero and
// is filled by decode.
struct DecodedPort {
  // "pvCurrentMI" or "pvCurrentHM": the reading the client kept.
  std::string currentName;
  double voltage = 0;
  double current = 0;
  double power = 0;
  long long today = 0;
  long long total = 0;
  double gridVoltage = 0;
  double gridFrequency = 0;
  long long serialNumber = 0;
};

// Plays the block's words into a fresh Port, as if they had come from a microinverter, then asks
// that port for each reading by name.
inline DecodedPort decode(const sim::DataBlock& block) {
  Port port(0x4000);
  std::array<std::uint16_t, sim::DataBlock::size> words = block.words();
  port.setParametersFromMicroinverterArray(words.data(), 0);
  // Dereferences the parameter found without testing the lookup's second value, so the name must
  // be one the port has.
  auto floatOf = [&port](const std::string& name) {
    return static_cast<double>(port.getParameterByName(name).first->getValue().first.f);
  };
  auto intOf = [&port](const std::string& name) {
    return static_cast<long long>(port.getParameterByName(name).first->getValue().first.i);
  };
  DecodedPort decoded;
  // Chosen before the current is read, because floatOf needs the name that exists: without
  // pvCurrentMI the port is taken to have pvCurrentHM.
  decoded.currentName =
      port.getParameterByName("pvCurrentMI").second ? "pvCurrentMI" : "pvCurrentHM";
  decoded.voltage = floatOf("pvVoltage");
  decoded.current = floatOf(decoded.currentName);
  decoded.power = floatOf("pvPower");
  decoded.today = intOf("todayProduction");
  decoded.total = intOf("totalProduction");
  decoded.gridVoltage = floatOf("gridVoltage");
  decoded.gridFrequency = floatOf("gridFrequency");
  decoded.serialNumber = intOf("microinverterSerialNumber");
  return decoded;
}

#endif

/*
 * Draws random plants and alters them later, taking each choice from the one Random it was given.
 * The order of the draws is therefore part of what a seed stands for: one draw more or less shifts
 * everything drawn after it. A plant is built port by port, with a data and a status block at the
 * same index, and only then upset in a few places. Installing hands the finished map to the
 * simulator, and later changes go to both, so that the two keep describing one device.
 */
#include "plantGenerator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace soak {

namespace {

const char* policyName(sim::OutOfMapPolicy policy) {
  switch (policy) {
    case sim::OutOfMapPolicy::exception:
      return "exception";
    case sim::OutOfMapPolicy::zeros:
      return "zeros";
    case sim::OutOfMapPolicy::answerEveryAddress:
      return "answerEveryAddress";
  }
  return "?";
}

void setSerial(sim::DataBlock& block, const std::uint16_t (&words)[3]) {
  block.serial(words[0], words[1], words[2]);
}

}  // namespace

// Packs four random decimal digits into each word, one per hex digit, so draws of 1, 2, 3 and 4
// give 0x1234. No hex digit exceeds 9 until plant() or change() puts a letter in.
void PlantGenerator::serialWords(std::uint16_t (&words)[3]) {
  for (auto& word : words) {
    word = 0;
    for (int digit = 0; digit < 4; ++digit) {
      word = static_cast<std::uint16_t>(word << 4 | random.between(0, 9));
    }
  }
}

sim::DataBlock PlantGenerator::readings(sim::DataBlock block) {
  // This branch also overwrites the port number. plant() sets it again afterwards; change() leaves
  // it random.
  if (random.chance(0.15)) {
    // Anything at all in the value words.
    for (std::size_t offset = sim::dataWord::portNumber; offset < sim::DataBlock::size; ++offset) {
      block.word(offset, random.word());
    }
    return block;
  }
  const double volts = static_cast<double>(random.between(0, 600)) / 10.0;
  const double watts = static_cast<double>(random.between(0, 5000)) / 10.0;
  // An MI reports its current in 0.1 A, an HM in 0.01 A.
  const double perAmpere = random.chance(0.5) ? 10.0 : 100.0;
  // Power over voltage in the unit drawn: 300 W at 30 V is 10 A, stored as 100 for an MI and 1000
  // for an HM. Zero volts would divide by zero. Tiny voltages need the cap below: 500 W at 0.1 V
  // in units of 0.01 A would be 500000, too much for a register.
  const double current = volts > 0 ? std::round(watts / volts * perAmpere) : 0.0;
  block.pvVoltage(volts)
      .pvPower(watts)
      .currentRegister(static_cast<std::uint16_t>(std::min(current, 65535.0)))
      .gridVoltage(static_cast<double>(random.between(2000, 2500)) / 10.0)
      .gridFrequency(static_cast<double>(random.between(4950, 5050)) / 100.0)
      .todayProduction(static_cast<std::uint16_t>(random.between(0, 9999)))
      .totalProductionWords(
          static_cast<std::uint16_t>(random.between(0, 999)),
          random.chance(0.9) ? static_cast<std::uint16_t>(random.between(0, 9999)) : random.word())
      .temperature(static_cast<double>(random.between(-200, 800)) / 10.0)
      .operatingStatus(static_cast<std::uint16_t>(random.between(0, 5)))
      .alarmCode(random.chance(0.9) ? 0 : random.word())
      .alarmCount(static_cast<std::uint16_t>(random.between(0, 3)))
      .linkStatus(static_cast<std::uint16_t>(random.between(0, 1)));
  // Writes each remaining word, zero or not, so nothing from an earlier round survives when
  // change() passes in a used block.
  for (std::size_t offset = sim::dataWord::linkStatus + 1; offset < sim::DataBlock::size;
       ++offset) {
    block.word(offset, random.chance(0.8) ? 0 : random.word());
  }
  return block;
}

sim::StatusBlock PlantGenerator::status() {
  sim::StatusBlock block;
  block.onOff(random.chance(0.8) ? 1 : static_cast<std::uint16_t>(random.between(0, 2)))
      .powerLimit(static_cast<std::uint16_t>(random.between(0, 100)));
  // Overwrites both words set above, so a status block may hold values far outside their usual
  // ranges.
  if (random.chance(0.1)) {
    for (std::size_t offset = 0; offset < sim::StatusBlock::size; ++offset) {
      block.word(offset, random.word());
    }
  }
  return block;
}

PlantMap PlantGenerator::plant() {
  PlantMap map;
  // The SunSpec block answers one unit above the DTU's, and RTU units end at 247.
  if (random.chance(0.2)) {
    map.dtuUnit = static_cast<std::uint8_t>(random.between(1, 246));
  }
  map.sunspecUnit = static_cast<std::uint8_t>(map.dtuUnit + 1);
  // One draw settles the policy, so the thresholds add up: 0.02 answers every address, 0.12 gives
  // zeros, and anything from 0.30 up gives exceptions.
  const double policy = random.unit();
  map.policy = policy < 0.03   ? sim::OutOfMapPolicy::answerEveryAddress
               : policy < 0.30 ? sim::OutOfMapPolicy::zeros
                               : sim::OutOfMapPolicy::exception;

  // Either range may give 0, so everything below has to cope with a plant that has no ports.
  const auto microinverters = random.chance(0.5) ? random.between(0, 6) : random.between(0, 40);
  std::vector<std::array<std::uint16_t, 3>> serials;
  for (std::int64_t m = 0; m < microinverters; ++m) {
    std::uint16_t words[3];
    if (!serials.empty() && random.chance(0.03)) {
      // A serial number seen before: these ports join the earlier microinverter.
      const auto& earlier = serials[static_cast<std::size_t>(
          random.between(0, static_cast<std::int64_t>(serials.size()) - 1))];
      std::copy(earlier.begin(), earlier.end(), words);
    } else {
      serialWords(words);
    }
    serials.push_back({words[0], words[1], words[2]});
    const auto ports = random.between(1, 4);
    for (std::int64_t p = 1; p <= ports; ++p) {
      sim::DataBlock block;
      setSerial(block, words);
      block = readings(block);
      // Has to follow readings(), which may have put a random word here. Numbering restarts at 1
      // for a repeated serial number, so two ports of one microinverter can share a port number.
      block.portNumber(static_cast<std::uint16_t>(p));
      map.data.push_back(block);
      map.status.push_back(status());
    }
  }

  const auto portCount = static_cast<std::int64_t>(map.data.size());
  if (portCount > 1 && random.chance(0.05)) {
    // Two neighbours swapped: a microinverter whose ports are not consecutive.
    const auto at = static_cast<std::size_t>(random.between(0, portCount - 2));
    std::swap(map.data[at], map.data[at + 1]);
  }
  if (portCount > 0 && random.chance(0.1)) {
    // A hex letter among the serial digits ends discovery there.
    auto& block = map.data[static_cast<std::size_t>(random.between(0, portCount - 1))];
    // Words 1 to 3 hold the serial number. For 0x1234 with shift 8 and letter 0xB, the mask clears
    // the 2 and the result is 0x1B34.
    const auto word = static_cast<std::size_t>(random.between(1, 3));
    const int shift = 4 * static_cast<int>(random.between(0, 3));
    const auto letter = static_cast<std::uint16_t>(random.between(10, 15));
    block.word(
        word, static_cast<std::uint16_t>((block.word(word) & ~(0xF << shift)) | (letter << shift)));
  }
  if (portCount > 0 && random.chance(0.05)) {
    map.data[static_cast<std::size_t>(random.between(0, portCount - 1))].marker(
        static_cast<std::uint16_t>(random.between(0, 11)));
  }

  map.sunspec.resize(40);
  for (auto& word : map.sunspec) {
    word = random.word();
  }
  return map;
}

// Redraws ports in place and neither adds nor removes one, so an index means the same port in the
// map and the simulator throughout.
void PlantGenerator::change(PlantMap& map, sim::SimulatedDtu& simulated) {
  for (std::size_t port = 0; port < map.data.size(); ++port) {
    if (random.chance(0.5)) {
      map.data[port] = readings(map.data[port]);
    }
    if (random.chance(0.02)) {
      // The map changed under the client: another serial number, an
      // undecodable one, or no marker.
      switch (random.between(0, 2)) {
        case 0:
          // Takes over the whole block, readings and port number included. The source may be this
          // very port, or one already changed in this pass.
          map.data[port] = map.data[static_cast<std::size_t>(
              random.between(0, static_cast<std::int64_t>(map.data.size()) - 1))];
          break;
        case 1:
          // Setting the top two bits of a hex digit makes it at least 12, whatever it was: 0x1234
          // becomes 0x12F4.
          map.data[port].word(2, static_cast<std::uint16_t>(map.data[port].word(2) | 0x00C0));
          break;
        default:
          map.data[port].marker(0);
      }
    }
    if (random.chance(0.3)) {
      map.status[port] = status();
    }
    simulated.setDataBlock(port, map.data[port]);
    simulated.setStatusBlock(port, map.status[port]);
  }
}

void PlantGenerator::install(const PlantMap& map, sim::SimulatedDtu& simulated) {
  // Map order matters here, because change() later addresses the simulator's ports by these same
  // indices.
  for (std::size_t port = 0; port < map.data.size(); ++port) {
    simulated.addPort(map.data[port], map.status[port]);
  }
  simulated.setSunspecRegisters(map.sunspec);
  simulated.setOutOfMapPolicy(map.policy);
}

std::string PlantGenerator::describe(const PlantMap& map) {
  return std::to_string(map.data.size()) + " ports, unit " + std::to_string(map.dtuUnit) +
         ", out of map: " + policyName(map.policy);
}

}  // namespace soak

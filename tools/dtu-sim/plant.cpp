/*
 * Simulates the plant from one moment to the next and writes the result into one data block per
 * port. A step first turns the status blocks into the commands that the ports act on, then adds
 * the energy since the last step, lets cloud cover and grid drift, and finally rebuilds the
 * blocks. Ports, responses and blocks share one index and must keep the same length and order,
 * which is why a change of the plant replaces them together. Random draws come from seeded
 * generators, so the same seed and the same sequence of calls give the same run.
 */
#include "plant.h"

#include <algorithm>
#include <cmath>

#include "productionWords.h"

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double sunrise = 6.0 * 3600.0;
constexpr double sunset = 20.0 * 3600.0;
// A real port at night reports neither power nor current, which leaves a
// client nothing to tell the two current scales apart by; the simulated
// sky keeps a faint glow so that a client started at any hour decides right.
constexpr double nightGlow = 0.005;
// Longest stretch that produce() covers with a single power value; a longer one would follow the
// sun's curve more coarsely.
constexpr double longestProductionStep = 60.0;
constexpr double mostTotalProduction = 6553565535.0;

constexpr std::uint16_t producing = 3;
constexpr std::uint16_t switchedOff = 0;
constexpr std::uint16_t linkUp = 1;

// The noise of a random walk over `seconds`, as a share of its noise over
// one minute; long jumps are capped so a slow clock and a fast one wander alike.
double walkScale(double seconds) { return std::sqrt(std::min(seconds, 3600.0) / 60.0); }

}  // namespace

Plant::Plant(const PlantDescription& description, double startTime, std::uint32_t seed,
             Clouds cloudKind)
    : plantDescription(description),
      random(seed),
      now(0.0),
      clouds(cloudKind),
      cloudRandom(seed ^ 0x9E3779B9u) {
  std::uniform_real_distribution<double> panelShare(0.90, 1.0);
  std::uniform_real_distribution<double> gridOffset(-1.5, 1.5);
  for (std::size_t m = 0; m < description.microinverters.size(); ++m) {
    const auto& microinverter = description.microinverters[m];
    // Drawn once per microinverter, as its ports hang on the same grid connection, while the panel
    // share below is drawn for each port.
    const double offset = gridOffset(random);
    const std::size_t first = ports.size();
    for (int p = 0; p < microinverter.ports; ++p) {
      // The described total is split evenly: 1000000 Wh over 4 ports starts each at 250000 Wh.
      ports.push_back({m, first, p + 1, microinverter.ratedPowerPerPort, microinverter.scale,
                       panelShare(random), 0.0, microinverter.totalProduction / microinverter.ports,
                       offset});
    }
  }
  blocks.resize(ports.size());
  responses.resize(ports.size());

  const double start = std::max(startTime, 0.0);
  // The first passing shadow begins at the start time itself; later ones follow at random gaps.
  nextShadow = start;
  // Midnight of the starting day. A start at 93600 s (02:00 on the second day) gives 86400, so
  // only two hours are produced below. No shadows exist yet and the cloud share is still 1, which
  // makes this production a clear-sky one.
  now = std::floor(start / secondsPerDay) * secondsPerDay;
  const std::vector<Command> unrestricted(ports.size());
  produce(now, start, unrestricted);
  now = start;
  rebuildBlocks(unrestricted);
}

// A serial number found in just one of the two descriptions is not listed: being added or removed
// is no restart.
std::vector<std::string> Plant::restartedBy(const PlantDescription& next) const {
  std::vector<std::string> restarted;
  for (const auto& now : plantDescription.microinverters) {
    for (const auto& later : next.microinverters) {
      if (later.serialNumber == now.serialNumber && later.restarts > now.restarts) {
        restarted.push_back(now.serialNumber);
      }
    }
  }
  return restarted;
}

void Plant::reshape(const PlantDescription& next) {
  const auto restarted = restartedBy(next);
  // Responses are saved by serial number and port number, since indexes shift when the order
  // changes. Restarted microinverters are left out and so get a fresh response further down: on,
  // at full share, with nothing waiting.
  std::map<std::string, Response> kept;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const auto& serial = plantDescription.microinverters[ports[i].microinverter].serialNumber;
    if (std::find(restarted.begin(), restarted.end(), serial) == restarted.end()) {
      kept[serial + "/" + std::to_string(ports[i].number)] = responses[i];
    }
  }
  std::map<std::string, std::vector<PortState>> known = removed;
  for (const auto& port : ports) {
    const auto& serial = plantDescription.microinverters[port.microinverter].serialNumber;
    auto& kept = known[serial];
    // Ports are appended only in rising order from 1, so that a port's place in the list is its
    // number minus one, as the lookup below expects.
    if (port.number == static_cast<int>(kept.size()) + 1) {
      kept.push_back(port);
    }
  }
  std::uniform_real_distribution<double> panelShare(0.90, 1.0);
  std::uniform_real_distribution<double> gridOffset(-1.5, 1.5);
  std::vector<PortState> reshaped;
  for (std::size_t m = 0; m < next.microinverters.size(); ++m) {
    const auto& microinverter = next.microinverters[m];
    const auto found = known.find(microinverter.serialNumber);
    const double offset = gridOffset(random);
    const std::size_t first = reshaped.size();
    for (int p = 0; p < microinverter.ports; ++p) {
      if (found != known.end() && static_cast<std::size_t>(p) < found->second.size()) {
        // Number, panel share, counters and grid offset carry over; the indexes, rated power and
        // scale come from the new description.
        PortState port = found->second[static_cast<std::size_t>(p)];
        port.microinverter = m;
        port.firstPortOfMicroinverter = first;
        port.ratedPower = microinverter.ratedPowerPerPort;
        port.scale = microinverter.scale;
        reshaped.push_back(port);
      } else {
        reshaped.push_back({m, first, p + 1, microinverter.ratedPowerPerPort, microinverter.scale,
                            panelShare(random), 0.0,
                            microinverter.totalProduction / microinverter.ports, offset});
      }
    }
  }
  for (const auto& microinverter : next.microinverters) {
    // What is in the plant again must leave the store of removed ones; what remains there, from
    // this change or an earlier one, waits for its return.
    known.erase(microinverter.serialNumber);
  }
  removed = std::move(known);
  plantDescription = next;
  ports = std::move(reshaped);
  responses.assign(ports.size(), Response());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const auto& serial = plantDescription.microinverters[ports[i].microinverter].serialNumber;
    const auto found = kept.find(serial + "/" + std::to_string(ports[i].number));
    if (found != kept.end()) {
      responses[i] = found->second;
    }
  }
  blocks.assign(ports.size(), sim::DataBlock());
  // These blocks are built as if unrestricted; the next advanceTo() builds them again from the
  // responses.
  rebuildBlocks(std::vector<Command>(ports.size()));
}

Plant::Counters Plant::counters() const {
  Counters saved;
  for (const auto& port : ports) {
    saved[plantDescription.microinverters[port.microinverter].serialNumber].emplace_back(
        port.todayWh, port.totalWh);
  }
  return saved;
}

// Ports are matched by serial number and port number, not by position, so the saved counters
// survive a new order. A port without a saved entry keeps its present counters.
void Plant::restoreCounters(const Counters& saved) {
  for (auto& port : ports) {
    const auto found = saved.find(plantDescription.microinverters[port.microinverter].serialNumber);
    const auto index = static_cast<std::size_t>(port.number - 1);
    if (found != saved.end() && index < found->second.size()) {
      port.todayWh = found->second[index].first;
      port.totalWh = std::min(found->second[index].second, mostTotalProduction);
    }
  }
  rebuildBlocks(std::vector<Command>(ports.size()));
}

double Plant::clearSkyShare(double time) {
  const double timeOfDay = std::fmod(time, secondsPerDay);
  if (timeOfDay <= sunrise || timeOfDay >= sunset) {
    // 13:00 is the middle of the arch and gives 1. At 08:20, a sixth of the way, the sine is 0.5
    // and the share 0.5^1.5, about 0.35.
    return 0.0;
  }
  // A sine arch, narrowed a little: mornings and evenings yield less than
  // the sun's height alone suggests, as light crosses more air.
  return std::pow(std::sin(pi * (timeOfDay - sunrise) / (sunset - sunrise)), 1.5);
}

// Combines the microinverter's first block with the port's own: both must say on, and the lower
// limit wins. With 50 % in the first block and 80 % in its own, port 2 gets 0.5. For port 1 both
// are the same block, and applying it twice changes nothing.
Plant::Command Plant::commandFor(const PortState& port,
                                 const std::vector<sim::StatusBlock>& status) const {
  Command command;
  const bool limited =
      plantDescription.microinverters[port.microinverter].limitResponse == LimitResponse::obeys;
  for (std::size_t index :
       {port.firstPortOfMicroinverter,
        port.firstPortOfMicroinverter + static_cast<std::size_t>(port.number - 1)}) {
    if (index >= status.size()) {
      continue;
    }
    const auto& block = status[index];
    command.on = command.on && block.word(sim::statusWord::onOff) != 0;
    // Limits above 100 count as 100, so a port is never allowed more than its rated power.
    const double share = std::min<double>(block.word(sim::statusWord::powerLimit), 100.0) / 100.0;
    if (limited) {
      command.limitShare = std::min(command.limitShare, share);
    }
  }
  return command;
}

std::vector<Plant::Command> Plant::actingAt(double time,
                                            const std::vector<sim::StatusBlock>& status) {
  std::vector<Command> acting;
  acting.reserve(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    Response& response = responses[i];
    const Command wanted = commandFor(ports[i], status);
    // A wish is compared with the newest command still waiting, not the acting one. Otherwise an
    // unchanged block would queue the same command again on each call during the lag.
    const Command& latest =
        response.coming.empty() ? response.acting : response.coming.back().second;
    if (wanted != latest) {
      response.coming.emplace_back(std::max(time, now), wanted);
    }
    const double lag =
        plantDescription.microinverters[ports[i].microinverter].lagSeconds.value_or(0.0);
    // With a lag of 10 s, a command that came at 100 acts from 110. Several may fall due in one
    // long step; they are taken in order and the last one stays.
    while (!response.coming.empty() && response.coming.front().first + lag <= time) {
      response.acting = response.coming.front().second;
      response.coming.pop_front();
    }
    acting.push_back(response.acting);
  }
  return acting;
}

void Plant::passClouds(double time) {
  if (clouds != Clouds::passing) {
    return;
  }
  std::exponential_distribution<double> gap(1.0 / 600.0);
  std::uniform_real_distribution<double> length(120.0, 480.0);
  std::uniform_real_distribution<double> lag(0.0, 120.0);
  std::uniform_real_distribution<double> light(0.1, 0.5);
  // Catches up on each shadow begun by `time`, with gaps of 600 s on average, however long the
  // step was.
  while (nextShadow <= time) {
    shadows.push_back({nextShadow, length(cloudRandom), lag(cloudRandom), light(cloudRandom)});
    nextShadow += gap(cloudRandom);
  }
  const double across = static_cast<double>(plantDescription.microinverters.size());
  shadows.erase(std::remove_if(shadows.begin(), shadows.end(),
                               [&](const Shadow& shadow) {
                                 // advanceTo() has not moved `now` yet, so a shadow that ended
                                 // within the current step is kept for produce(), which still has
                                 // to count its shade. The microinverter count is one more than
                                 // the last index, so no shadow is dropped too early.
                                 return shadow.start + shadow.lag * across + shadow.length <
                                        std::min(now, time);
                               }),
                shadows.end());
}

double Plant::shadeOf(std::size_t microinverter, double time) const {
  double light = 1.0;
  for (const auto& shadow : shadows) {
    // With start 1000, lag 60 and length 300, microinverter 2 is in shadow from 1120 up to, but
    // not including, 1420. Where shadows overlap, the darkest one counts; they do not multiply.
    const double from = shadow.start + shadow.lag * static_cast<double>(microinverter);
    if (time >= from && time < from + shadow.length) {
      light = std::min(light, shadow.light);
    }
  }
  return light;
}

double Plant::availablePower(const PortState& port, double time) const {
  const double sky =
      std::max(clearSkyShare(time) * cloudShare * shadeOf(port.microinverter, time), nightGlow);
  return port.ratedPower * port.panelShare * sky;
}

double Plant::outputPower(const PortState& port, double time, const Command& command) const {
  if (!command.on) {
    return 0.0;
  }
  // The limit is a share of the rated power, not of what the sky offers: at 50 %, a 400 W port
  // stops at 200 W, but one with 150 W available still gives 150 W.
  return std::min(availablePower(port, time), port.ratedPower * command.limitShare);
}

// Adds energy piece by piece, each at the power of its middle. Pieces also end at midnight, so
// none spans two days: 86370 to 86460 becomes 30 s, the reset of today's counter, then 60 s. At
// 300 W, a 60 s piece adds 5 Wh.
void Plant::produce(double from, double to, const std::vector<Command>& commands) {
  double time = from;
  while (time < to) {
    const double midnight = (std::floor(time / secondsPerDay) + 1.0) * secondsPerDay;
    const double end = std::min({to, time + longestProductionStep, midnight});
    const double middle = (time + end) / 2.0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const double energy = outputPower(ports[i], middle, commands[i]) * (end - time) / 3600.0;
      ports[i].todayWh += energy;
      ports[i].totalWh = std::min(ports[i].totalWh + energy, mostTotalProduction);
    }
    time = end;
    if (time >= midnight) {
      for (auto& port : ports) {
        port.todayWh = 0.0;
      }
    }
  }
}

void Plant::wander(double seconds) {
  const double scale = walkScale(seconds);
  std::normal_distribution<double> noise(0.0, 1.0);
  // The cloud share has no pull towards a middle value; the clamp alone keeps it within 0.6 to 1.
  cloudShare = std::clamp(cloudShare + 0.02 * scale * noise(random), 0.6, 1.0);
  // Grid values drift back towards their nominal value, as the grid's
  // regulation pulls them.
  gridVoltage += std::min(1.0, 0.1 * scale) * (230.0 - gridVoltage) + 0.3 * scale * noise(random);
  gridVoltage = std::clamp(gridVoltage, 222.0, 238.0);
  gridFrequency +=
      std::min(1.0, 0.1 * scale) * (50.0 - gridFrequency) + 0.005 * scale * noise(random);
  gridFrequency = std::clamp(gridFrequency, 49.92, 50.08);
}

// The order matters: shadows must be known before energy is counted, and the elapsed time is
// produced under the old cloud share before that drifts on. The commands due at `time` apply to
// the whole stretch since `now`, so shorter steps time a change more closely.
void Plant::advanceTo(double time, const std::vector<sim::StatusBlock>& statusBlocks) {
  const std::vector<Command> commands = actingAt(time, statusBlocks);
  if (time > now) {
    passClouds(time);
    produce(now, time, commands);
    wander(time - now);
    now = time;
  }
  // Done even when time stands still, so that a command without a lag shows in the blocks at once.
  rebuildBlocks(commands);
}

double Plant::totalPower() const {
  double total = 0.0;
  for (const auto& block : blocks) {
    total += block.word(sim::dataWord::pvPower) / 10.0;
  }
  return total;
}

std::vector<double> Plant::microinverterPower() const {
  std::vector<double> power(plantDescription.microinverters.size(), 0.0);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // Summed from the registers rather than from outputPower(), so the figure agrees with what
    // clients read, in steps of 0.1 W.
    power[ports[i].microinverter] += blocks[i].word(sim::dataWord::pvPower) / 10.0;
  }
  return power;
}

void Plant::rebuildBlocks(const std::vector<Command>& commands) {
  std::normal_distribution<double> jitter(0.0, 1.0);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const PortState& port = ports[i];
    const auto& microinverter = plantDescription.microinverters[port.microinverter];
    const double available = availablePower(port, now);
    const double power = outputPower(port, now, commands[i]);
    // Above 0 even at night thanks to the glow, so the division by `available` below holds for a
    // port with a rated power above 0.
    const double light = available / port.ratedPower;

    // The maximum power point sits a little higher in brighter light; a
    // port that may not deliver all it could moves towards open circuit.
    const double mppVoltage = 29.0 + 7.0 * std::sqrt(light) + 0.1 * jitter(random);
    const double openVoltage = 37.0 + 4.0 * std::sqrt(light);
    // In full light and without jitter, the maximum power point is at 36 V and open circuit at 41
    // V; a port held to half its available power shows 38.5 V, one switched off 41 V.
    const double voltage =
        power >= available ? mppVoltage
                           : mppVoltage + (openVoltage - mppVoltage) * (1.0 - power / available);

    // Voltage and power as the registers hold them (0.1 V, 0.1 W), and the
    // current worked out from those, so the three agree exactly as a client
    // reads them.
    const long voltageTenths = std::lround(voltage * 10.0);
    const long powerTenths = std::lround(power * 10.0);
    long current = 0;
    if (powerTenths > 0) {
      if (port.scale == CurrentScale::mi) {
        // In 0.1 A, rounded down so that U x I stays below P: rounding up
        // would read like an HM current.
        current = (10 * powerTenths - 1) / voltageTenths;
      } else {
        // In 0.01 A; never 0 while there is power, which would read like MI.
        current = std::max(1L, std::lround(100.0 * static_cast<double>(powerTenths) /
                                           static_cast<double>(voltageTenths)));
      }
    }

    const auto total = productionWordsAtMost(static_cast<std::uint64_t>(port.totalWh));
    // Cut to whole Wh and held at the largest value of a 16-bit register, as the cast below would
    // otherwise wrap around.
    const double today = std::min(std::floor(port.todayWh), 65535.0);
    blocks[i] = sim::DataBlock()
                    .serial(microinverter.serialNumber)
                    .portNumber(static_cast<std::uint16_t>(port.number))
                    .pvVoltage(static_cast<double>(voltageTenths) / 10.0)
                    .currentRegister(static_cast<std::uint16_t>(current))
                    .gridVoltage(gridVoltage + port.gridVoltageOffset)
                    .gridFrequency(gridFrequency)
                    .pvPower(static_cast<double>(powerTenths) / 10.0)
                    .todayProduction(static_cast<std::uint16_t>(today))
                    .totalProductionWords(total.words.high, total.words.low)
                    .temperature(15.0 + 30.0 * light + 0.2 * jitter(random))
                    .operatingStatus(commands[i].on ? producing : switchedOff)
                    .alarmCode(0)
                    .alarmCount(0)
                    .linkStatus(linkUp);
  }
}

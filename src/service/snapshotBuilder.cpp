/*
 * Builds a snapshot from the discovered plant and the outcome of a refresh. One builder serves for
 * a whole run: from call to call it carries the sequence number, the refresh times, the time each
 * microinverter was last read and the highest totals shown. A microinverter that was not freshly
 * read appears with its port numbers but no values, and the plant's totals are filled only when
 * all were read and the plant is known whole. Nothing here locks, so calls to make() must not
 * overlap.
 */
#include "service/snapshotBuilder.h"

#include <algorithm>
#include <utility>

#include "hoymiles/registerMap.h"
#include "plantJson/plantJson.h"

namespace {

// Data parameters are searched before status ones, so a name found in both gives the data value.
// The pointer owns nothing and must not be kept past the port.
const PortParameter* valueOf(const Port& port, const std::string& name) {
  auto found = port.getParameterByName(name);
  if (!found.second) {
    found = port.getStatusByName(name);
  }
  return found.second ? found.first.get() : nullptr;
}

// An unknown name and a parameter not yet read both give nullopt. Integers become readings without
// decimals; floats keep the parameter's own number of places.
std::optional<Reading> readingOf(const Port& port, const std::string& name) {
  const PortParameter* parameter = valueOf(port, name);
  if (parameter == nullptr || !parameter->hasValue()) {
    return std::nullopt;
  }
  const auto [value, type] = parameter->getValue();
  if (type == PortParameter::Int) {
    return Reading{static_cast<double>(value.i), 0};
  }
  return Reading{static_cast<double>(value.f), parameter->getDecimalPlaces()};
}

std::optional<long long> wholeOf(const Port& port, const std::string& name) {
  const PortParameter* parameter = valueOf(port, name);
  if (parameter == nullptr || !parameter->hasValue()) {
    return std::nullopt;
  }
  const auto [value, type] = parameter->getValue();
  if (type == PortParameter::Int) {
    return value.i;
  }
  // The cast drops the fraction: 2.9 becomes 2.
  return static_cast<long long>(value.f);
}

// The PV current is kept at one of two scales once the port has decided.
std::optional<Reading> currentOf(const Port& port) {
  auto current = readingOf(port, "pvCurrentHM");
  return current ? current : readingOf(port, "pvCurrentMI");
}

// What every microinverter shows alike; a value that differs, or one not
// read, leaves that setting out.
SnapshotSettings commonSettings(const std::vector<MicroinverterSnapshot>& microinverters) {
  SnapshotSettings common;
  // Takes a pointer to member, so that one loop serves both settings. Limits of 80 and 80 give 80;
  // 80 and 60, or one microinverter unavailable, give nothing, and so does an empty list.
  const auto same = [&](std::optional<long long> MicroinverterSnapshot::*setting) {
    std::optional<long long> value;
    for (const auto& microinverter : microinverters) {
      const auto& shown = microinverter.*setting;
      if (!microinverter.available || !shown || (value && *value != *shown)) {
        return std::optional<long long>();
      }
      value = shown;
    }
    return value;
  };
  common.limit = same(&MicroinverterSnapshot::limit);
  common.onOff = same(&MicroinverterSnapshot::onOff);
  return common;
}

}  // namespace

SnapshotBuilder::SnapshotBuilder(std::string device, plantControl::RatedPowers ratedPowers,
                                 PlantNames names)
    : device(std::move(device)), ratedPowers(std::move(ratedPowers)), names(std::move(names)) {}

// Keeps a lifetime total from falling: after 1200, a value of 1150 is shown as 1200, while 1210
// becomes the new mark. The key is {serial number, port number} for a port, {serial number, 0} for
// a microinverter and {0, 0} for the plant.
long long SnapshotBuilder::notLower(std::pair<long long, int> key, long long value) {
  auto [entry, inserted] = highestTotal.emplace(key, value);
  if (!inserted && value < entry->second) {
    return entry->second;
  }
  entry->second = value;
  return value;
}

std::shared_ptr<PlantSnapshot> SnapshotBuilder::make(
    const Dtu* dtu, const RefreshOutcome* refresh, WallClock::time_point refreshedAt,
    const LineCounters& counters, std::chrono::steady_clock::time_point refreshStarted,
    const std::string& changedBecause) {
  auto snapshot = std::make_shared<PlantSnapshot>();
  snapshot->sequence = ++sequence;
  snapshot->device = device;
  snapshot->counters = counters;
  // Without a refresh, the snapshot repeats the times of the last one that was made.
  if (refresh != nullptr) {
    lastRefreshedAt = refreshedAt;
    lastRefreshStarted = refreshStarted;
    snapshot->linkUp = refresh->anyFresh();
  }
  snapshot->refreshedAt = lastRefreshedAt;
  snapshot->refreshStarted = lastRefreshStarted;
  if (dtu == nullptr) {
    return snapshot;
  }
  snapshot->discovered = true;
  const DiscoveryOutcome& discovery = dtu->discoveryOutcome();
  snapshot->wholePlant = discovery.complete;
  // The block before the one discovery could not take belongs to a
  // microinverter that may have more ports from there on.
  int cutAfter = -1;
  if (!discovery.complete) {
    // The cause names the block ("the data block at register 0x4064 could not be read ...").
    snapshot->partialBecause = "discovery stopped early: " + discovery.cause;
    // A port starting at this address makes its whole microinverter unavailable below. After a
    // complete discovery the -1 stays and stands for no port.
    cutAfter = discovery.stoppedAt - registerMap::dataBlockSize;
  } else if (!changedBecause.empty()) {
    snapshot->wholePlant = false;
    snapshot->partialBecause = changedBecause;
  }
  PlantJsonOptions options;
  options.ratedPowerOf = [this](const Microinverter& microinverter) {
    return ratedPowers.of(microinverter.serialNumber, static_cast<int>(microinverter.ports.size()));
  };
  options.nameOf = [this](const Microinverter& microinverter) {
    return names.find(microinverter.serialNumber);
  };
  snapshot->listing = plantListing(*dtu, refreshedAt, options);

  // An empty plant starts as false, as the loop would never clear it and totals of zero would be
  // shown.
  bool allAvailable = !dtu->getMicroinverters().empty();
  double plantPower = 0;
  long long plantToday = 0;
  for (const auto& microinverter : dtu->getMicroinverters()) {
    MicroinverterSnapshot entry;
    entry.serialNumber = microinverter.serialNumber;
    entry.dataAge = microinverter.age;
    if (const std::string* name = names.find(microinverter.serialNumber)) {
      entry.name = *name;
    }
    entry.ratedPower =
        ratedPowers.of(microinverter.serialNumber, static_cast<int>(microinverter.ports.size()));
    const MicroinverterRefresh* part =
        refresh != nullptr ? refresh->find(microinverter.serialNumber) : nullptr;
    const bool cut =
        std::any_of(microinverter.ports.begin(), microinverter.ports.end(),
                    [&](const Port& port) { return port.portStartAddress == cutAfter; });
    // The ports are checked because front() is taken below. A microinverter that may have
    // undiscovered ports is left out even when its read was fresh, since its sums could be too
    // small.
    entry.available = part != nullptr && part->fresh() && !microinverter.ports.empty() && !cut;
    if (entry.available) {
      // Stored before the lookup, so a fresh microinverter shows this refresh's time. One that is
      // unavailable now shows the time of its last good read, if it had one.
      lastUpdate[entry.serialNumber] = refreshedAt;
    }
    const auto updated = lastUpdate.find(entry.serialNumber);
    if (updated != lastUpdate.end()) {
      entry.lastUpdate = updated->second;
    }
    if (!entry.available) {
      // The ports' numbers are known from discovery; their values are not.
      for (const auto& port : microinverter.ports) {
        PortSnapshot portEntry;
        portEntry.number = port.portNumber();
        entry.ports.push_back(portEntry);
      }
      allAvailable = false;
      snapshot->microinverters.push_back(std::move(entry));
      continue;
    }

    // Values that belong to the microinverter as a whole are taken from its first port.
    const Port& first = microinverter.ports.front();
    entry.gridVoltage = readingOf(first, "gridVoltage");
    entry.gridFrequency = readingOf(first, "gridFrequency");
    entry.temperature = readingOf(first, "temperature");
    entry.operatingStatus = wholeOf(first, "operatingStatus");
    entry.alarmCode = wholeOf(first, "alarmCode");
    entry.alarmCount = wholeOf(first, "alarmCount");
    entry.linkStatus = wholeOf(first, "linkStatus");
    entry.onOff = wholeOf(first, statusSettingName(StatusSetting::onOff));
    entry.limit = wholeOf(first, statusSettingName(StatusSetting::limitActivePower));

    // One decimal is the form shown when no port has a power; otherwise the last port that has one
    // sets the decimals.
    Reading power{0, 1};
    long long today = 0;
    long long total = 0;
    for (const auto& port : microinverter.ports) {
      PortSnapshot portEntry;
      portEntry.number = static_cast<int>(wholeOf(port, "portNumber").value_or(0));
      portEntry.pvVoltage = readingOf(port, "pvVoltage");
      portEntry.pvCurrent = currentOf(port);
      portEntry.pvPower = readingOf(port, "pvPower");
      portEntry.todayProduction = wholeOf(port, "todayProduction");
      if (auto portTotal = wholeOf(port, "totalProduction")) {
        portEntry.totalProduction = notLower({entry.serialNumber, portEntry.number}, *portTotal);
      }
      if (portEntry.pvPower) {
        power.value += portEntry.pvPower->value;
        power.decimals = portEntry.pvPower->decimals;
      }
      today += portEntry.todayProduction.value_or(0);
      total += portEntry.totalProduction.value_or(0);
      entry.ports.push_back(std::move(portEntry));
    }
    entry.power = power;
    entry.todayProduction = today;
    // A port without a total adds 0 to the sum. If two ports gave 500 and 700 and the second is
    // missing next time, the sum of 500 is still shown as 1200.
    entry.totalProduction = notLower({entry.serialNumber, 0}, total);
    plantPower += power.value;
    plantToday += today;
    snapshot->microinverters.push_back(std::move(entry));
  }
  if (allAvailable && snapshot->wholePlant) {
    // The plant's lifetime total keeps what microinverters that left the
    // plant since the start had produced: the plant's energy does not
    // shrink when one is taken out, and the total goes on rising with the
    // others' production instead of standing still until it is passed.
    long long plantTotal = 0;
    // Only the {serial number, 0} entries are summed: the port entries would count the same energy
    // twice, and {0, 0} is the earlier result. With marks of 1000 and 400, if the second
    // microinverter leaves and the first rises to 1050, the total is 1450.
    for (const auto& [key, highest] : highestTotal) {
      if (key.first != 0 && key.second == 0) {
        plantTotal += highest;
      }
    }
    snapshot->plant.power = Reading{plantPower, 1};
    snapshot->plant.todayProduction = plantToday;
    snapshot->plant.totalProduction = notLower({0, 0}, plantTotal);
  }
  // Made even when the plant's totals are withheld; it needs every microinverter listed to be
  // available, but not the plant to be whole.
  snapshot->plantSettings = commonSettings(snapshot->microinverters);
  return snapshot;
}

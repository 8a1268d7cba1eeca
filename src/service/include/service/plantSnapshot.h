#ifndef HOYMILES_SERVICE_PLANT_SNAPSHOT_H
#define HOYMILES_SERVICE_PLANT_SNAPSHOT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plantJson/plantJson.h"

// An immutable copy of the plant as one refresh left it, made on the line
// thread and read by every output (MQTT, HTTP, ...) without touching the
// library's objects. A value is absent when it was not read in the refresh
// the snapshot comes from: outputs show nothing rather than an old value.

using WallClock = std::chrono::system_clock;

// A decimal reading with the decimal places its register gives it, so an
// output can print 35.9 rather than 35.900001525878906.
struct Reading {
  double value = 0;
  int decimals = 0;

  // The value rounded to its decimal places, as plain text ("35.9", "-4.0", "50").
  std::string text() const;
  bool operator==(const Reading& other) const;
};

struct PortSnapshot {
  // The port number the DTU reports (1 for the first input).
  int number = 0;
  std::optional<Reading> pvVoltage;
  std::optional<Reading> pvCurrent;
  std::optional<Reading> pvPower;
  // Wh.
  std::optional<long long> todayProduction;
  // Wh; never lower than the value of an earlier snapshot.
  std::optional<long long> totalProduction;
};

struct MicroinverterSnapshot {
  long long serialNumber = 0;
  // As its owner named it; empty when unnamed.
  std::string name;
  // Failed reads since the last good one; 0 means fresh.
  int dataAge = 0;
  // Every value of it comes from the refresh of this snapshot.
  bool available = false;
  // When it was last read whole; absent when never.
  std::optional<WallClock::time_point> lastUpdate;
  // Whole-microinverter values; grid values, temperature, codes and the two
  // settings are those of its first port, which stands for it.
  std::optional<Reading> power;  // sum of the ports' PV power, W
  std::optional<long long> todayProduction;
  std::optional<long long> totalProduction;  // never lower than before
  std::optional<Reading> gridVoltage;
  std::optional<Reading> gridFrequency;
  std::optional<Reading> temperature;
  std::optional<long long> operatingStatus;
  std::optional<long long> alarmCode;
  std::optional<long long> alarmCount;
  std::optional<long long> linkStatus;
  std::optional<long long> onOff;  // 1 on, 0 off
  std::optional<long long> limit;  // percent of the rated power
  // W, as configured; absent when none was given.
  std::optional<double> ratedPower;
  // Every port, with its number also when the microinverter is not available.
  std::vector<PortSnapshot> ports;
};

// Present only when every microinverter is available and discovery found
// the whole plant, so a total never leaves out a microinverter that did
// not answer or that discovery did not reach.
struct SnapshotTotals {
  std::optional<Reading> power;
  std::optional<long long> todayProduction;
  std::optional<long long> totalProduction;  // never lower than before
};

// The plant's settings where every microinverter shows the same: the one
// limit (percent) and on/off (1, 0); absent where they differ or one of
// them was not read.
struct SnapshotSettings {
  std::optional<long long> limit;
  std::optional<long long> onOff;
};

// What the line did since the service started.
struct LineCounters {
  std::uint64_t refreshes = 0;
  std::uint64_t failedRefreshes = 0;
  std::uint64_t writes = 0;
  std::uint64_t failedWrites = 0;
  std::uint64_t discoveries = 0;
  // Failed transactions by kind.
  std::uint64_t timeouts = 0;
  std::uint64_t exceptions = 0;
  std::uint64_t crcErrors = 0;
  std::uint64_t otherErrors = 0;
};

struct PlantSnapshot {
  // Rises by one with every snapshot the service makes.
  std::uint64_t sequence = 0;
  // When the refresh of this snapshot started; absent before the first.
  std::optional<WallClock::time_point> refreshedAt;
  // The same moment by the monotonic clock, which orders and ages what is
  // kept of the refreshes whatever the wall clock does.
  std::optional<std::chrono::steady_clock::time_point> refreshStarted;
  // The DTU answered the last refresh (at least one microinverter was read).
  bool linkUp = false;
  // The plant has been discovered at least once.
  bool discovered = false;
  // The last discovery reached the end of the DTU's map, so the plant shown
  // is the whole plant. When it stopped early, `partialBecause` says where
  // and why: the plant is known only in part, no plant total is shown, and
  // the microinverter of the last block found, which may have more ports
  // beyond it, is not available.
  bool wholePlant = true;
  std::string partialBecause;
  // The status blocks (on/off, limits) were read in this refresh; otherwise
  // they are those of the last status read.
  bool statusRead = false;
  // The serial device, for messages and diagnostics.
  std::string device;
  std::vector<MicroinverterSnapshot> microinverters;
  SnapshotTotals plant;
  SnapshotSettings plantSettings;
  LineCounters counters;
  // The plant as the document of dtuctl's `list --json`, made once from the
  // library's objects; absent before discovery. Its microinverters are
  // those of `microinverters`, in the same order.
  std::optional<PlantListing> listing;

  // The microinverter with this serial number, or null.
  const MicroinverterSnapshot* find(long long serialNumber) const;
};

#endif

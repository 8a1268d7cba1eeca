#ifndef HOYMILES_SERVICE_SNAPSHOT_BUILDER_H
#define HOYMILES_SERVICE_SNAPSHOT_BUILDER_H

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "hoymiles/dtu.h"
#include "hoymiles/outcome.h"
#include "plantControl/ratedPowers.h"
#include "plantJson/plantNames.h"
#include "service/plantSnapshot.h"

// Makes the snapshots of one plant, on the line thread. It remembers the
// lifetime totals it has shown, so that no snapshot shows one lower than an
// earlier snapshot did: a consumer such as Home Assistant reads a decrease
// of a lifetime counter as a new meter, and a DTU may serve a stale or
// partly updated counter now and then.
class SnapshotBuilder {
 public:
  SnapshotBuilder(std::string device, plantControl::RatedPowers ratedPowers = {},
                  PlantNames names = {});

  // The plant after a refresh. `refresh` null: no refresh was made (no line,
  // or not discovered); every microinverter is then unavailable.
  // `refreshStarted` is `refreshedAt` by the monotonic clock.
  // `changedBecause`: the refresh found the DTU's plant changed since
  // discovery (a known block refused, or one served past the last), in a
  // few words; the plant is known only in part until discovered again.
  std::shared_ptr<PlantSnapshot> make(
      const Dtu* dtu, const RefreshOutcome* refresh, WallClock::time_point refreshedAt,
      const LineCounters& counters,
      std::chrono::steady_clock::time_point refreshStarted = std::chrono::steady_clock::now(),
      const std::string& changedBecause = {});

 private:
  long long notLower(std::pair<long long, int> key, long long value);

  std::string device;
  plantControl::RatedPowers ratedPowers;
  PlantNames names;
  std::uint64_t sequence = 0;
  // Highest lifetime total shown: key (serial, port number), port 0 for the
  // microinverter and serial 0 for the plant.
  std::map<std::pair<long long, int>, long long> highestTotal;
  std::map<long long, WallClock::time_point> lastUpdate;
  std::optional<WallClock::time_point> lastRefreshedAt;
  std::optional<std::chrono::steady_clock::time_point> lastRefreshStarted;
};

#endif

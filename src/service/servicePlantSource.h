#ifndef HOYMILES_SERVICE_SERVICE_PLANT_SOURCE_H
#define HOYMILES_SERVICE_SERVICE_PLANT_SOURCE_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/lineSession.h"
#include "plantCache/plantCache.h"
#include "service/plantSnapshot.h"
#include "service/serviceLog.h"

// How the service comes by its plant each time its line opens: from the
// plant cache at the first open, then by discoveries in runs, of which a
// smaller plant must be found by more than one in a row before it is taken
// (see plantFor). Also keeps when the next discovery is due: at once when
// the plant changed, later and later while discoveries stop early.
class ServicePlantSource : public PlantSource {
 public:
  using Clock = std::chrono::steady_clock;

  // `cacheFile` empty: every start discovers. Discoveries are counted in
  // `counters`.
  ServicePlantSource(std::string cacheFile, const std::string& device, int unit,
                     std::chrono::milliseconds interval, const ServiceLog& log,
                     LineCounters& counters);

  std::unique_ptr<Dtu> plantFor(const LineSessionSettings& line, const Dtu* before,
                                std::string& problem) override;

  // A discovery is wanted, and its back-off is over at `now`.
  bool discoveryDue(Clock::time_point now) const { return rediscover && now >= rediscoverAt; }
  // A discovery is wanted, at `when()` at the earliest.
  bool discoveryWanted() const { return rediscover; }
  Clock::time_point when() const { return rediscoverAt; }
  // The plant changed: the next discovery does not wait.
  void discoverAgainNow();

  // Within a refresh's turn: whether the DTU still serves the plant known
  // (see Dtu::checkKnownPlant), asked with each status refresh and after
  // one that read nothing.
  void checkInTurn(Dtu& dtu, const RefreshOutcome& outcome, bool withStatus);
  // After each refresh sent: a plant that changed (a foreign block, or what
  // the check found) is discovered again at once, and a cached plant whose
  // check held is kept. Why the plant as shown may not be the DTU's whole
  // plant, for the snapshot; empty when nothing says so.
  std::string judge(const Dtu& dtu, const RefreshOutcome& outcome);
  // The plant kept from the last start has not yet been seen whole: it is
  // checked at every refresh until a check holds.
  bool cachedPlantUnconfirmed() const { return unconfirmed; }

 private:
  std::unique_ptr<Dtu> take(std::unique_ptr<Dtu> found, const LineSessionSettings& line,
                            const Dtu* before);
  void keepPlant(const Dtu& dtu);
  void noteCutDiscovery(const DiscoveryOutcome& discovery, bool knownPlantServes);

  const PlantCache cache;
  const std::string cacheFile;
  const std::chrono::milliseconds interval;
  const ServiceLog& log;
  LineCounters& counters;

  bool rediscover = false;
  // Discoveries in a row that stopped early, and when the next may start:
  // each waits twice as long as the one before, from one interval up to ten
  // minutes, so that a fault that cuts every walk keeps neither the line
  // nor the log busy. Any other reason to discover again does not wait.
  int cutDiscoveries = 0;
  Clock::time_point rediscoverAt{};
  // Whole discoveries in a row that found the same plant smaller than the
  // one known, and that plant.
  int sameShrunkDiscoveries = 0;
  std::vector<std::pair<long long, std::size_t>> lastShrunkShape;
  // The cache is tried until the line is first opened; its plant is not
  // taken for the whole plant until its first refresh holds.
  bool cacheTried;
  bool cacheNoteSaid = false;
  bool unconfirmed = false;
  bool cacheProblemSaid = false;
  // What the check in the last refresh's turn found, when one was made.
  std::optional<KnownPlantCheck> lastCheck;
};

#endif

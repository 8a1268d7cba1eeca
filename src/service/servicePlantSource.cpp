#include "servicePlantSource.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hoymiles/linkAddress.h"

namespace {

// True when `found` lacks a microinverter that `before` had, or some of its ports.
bool missesMicroinverters(const Dtu& found, const Dtu& before) {
  for (const auto& microinverter : before.getMicroinverters()) {
    const auto& now = found.getMicroinverters();
    if (std::none_of(now.begin(), now.end(), [&](const Microinverter& other) {
          return other.serialNumber == microinverter.serialNumber &&
                 other.ports.size() >= microinverter.ports.size();
        })) {
      return true;
    }
  }
  return false;
}

// Each microinverter's serial number and port count, in discovery order.
std::vector<std::pair<long long, std::size_t>> shapeOf(const Dtu& dtu) {
  std::vector<std::pair<long long, std::size_t>> shape;
  for (const auto& microinverter : dtu.getMicroinverters()) {
    shape.emplace_back(microinverter.serialNumber, microinverter.ports.size());
  }
  return shape;
}

// A microinverter found with fewer ports than before: its inputs are part
// of it, so only a walk cut short finds fewer.
bool losesPorts(const Dtu& found, const Dtu& before) {
  for (const auto& microinverter : before.getMicroinverters()) {
    for (const auto& other : found.getMicroinverters()) {
      if (other.serialNumber == microinverter.serialNumber &&
          other.ports.size() < microinverter.ports.size()) {
        return true;
      }
    }
  }
  return false;
}

std::size_t portCount(const Dtu& dtu) {
  std::size_t ports = 0;
  for (const auto& microinverter : dtu.getMicroinverters()) {
    ports += microinverter.ports.size();
  }
  return ports;
}

}  // namespace

ServicePlantSource::ServicePlantSource(std::string cacheFile, const std::string& device, int unit,
                                       std::chrono::milliseconds interval, const ServiceLog& log,
                                       LineCounters& counters)
    : cache(cacheFile, device, unit),
      cacheFile(std::move(cacheFile)),
      interval(interval),
      log(log),
      counters(counters),
      cacheTried(this->cacheFile.empty()) {}

void ServicePlantSource::discoverAgainNow() {
  rediscover = true;
  rediscoverAt = Clock::time_point{};
}

void ServicePlantSource::checkInTurn(Dtu& dtu, const RefreshOutcome& outcome, bool withStatus) {
  // The DTU's plant may change between two discoveries. A moved or replaced
  // microinverter shows as a foreign block; a removed one as a block the DTU
  // refuses (which fails the whole run of blocks it was read in), an added
  // one in the block after the last known one: one short read with each
  // status refresh finds it. A discovery has just found the map's end
  // itself, so its own refresh is not checked.
  if (!outcome.foreignBlock && (withStatus || !outcome.anyFresh())) {
    lastCheck = dtu.checkKnownPlant(outcome);
  }
}

std::string ServicePlantSource::judge(const Dtu& dtu, const RefreshOutcome& outcome) {
  const std::optional<KnownPlantCheck> check = lastCheck;
  lastCheck.reset();
  std::string changedBecause;
  if (check == KnownPlantCheck::changed) {
    log.warning(
        "the DTU's plant changed (it refused a known block, or serves one past the last); "
        "discovering again");
    changedBecause = "the DTU's plant changed since discovery; discovering it again";
    discoverAgainNow();
  } else if (unconfirmed && check == KnownPlantCheck::holds) {
    unconfirmed = false;
    keepPlant(dtu);
  }
  if (unconfirmed && changedBecause.empty()) {
    // Not yet seen to be the whole plant: one may have joined past its end.
    changedBecause = "the plant kept from the last start is not confirmed yet";
  }
  // Also when no microinverter was read: every block may have moved.
  if (outcome.foreignBlock) {
    log.warning(
        "the DTU's map changed (a block of another microinverter or port); "
        "discovering again");
    discoverAgainNow();
  }
  return changedBecause;
}

void ServicePlantSource::keepPlant(const Dtu& dtu) {
  std::string problem;
  if (cacheFile.empty() || !dtu.discoveryOutcome().complete || dtu.getMicroinverters().empty() ||
      cache.store(dtu.knownPlant(), problem)) {
    cacheProblemSaid = false;
    return;
  }
  if (!cacheProblemSaid) {
    log.warning("cannot keep the plant for the next start: " + problem +
                "; check that the folder may be written to, or set plant_cache = \"\"");
  }
  cacheProblemSaid = true;
}

// A discovery that stopped early: said once, and tried again later.
void ServicePlantSource::noteCutDiscovery(const DiscoveryOutcome& discovery,
                                          bool knownPlantServes) {
  rediscover = true;
  ++cutDiscoveries;
  const auto wait = std::min<Clock::duration>(interval * (1LL << std::min(cutDiscoveries - 1, 20)),
                                              std::chrono::minutes(10));
  rediscoverAt = Clock::now() + wait;
  if (cutDiscoveries == 1) {
    log.warning("the discovery stopped early (" + discovery.cause + "); " +
                (knownPlantServes ? std::string("the plant known before serves meanwhile")
                                  : std::string("the plant is known only in part: no plant "
                                                "totals, and plant commands reach only the "
                                                "microinverters found")) +
                "; discovering again, less often while it stays so");
  }
}

std::unique_ptr<Dtu> ServicePlantSource::plantFor(const LineSessionSettings& line,
                                                  const Dtu* before, std::string& problem) {
  std::unique_ptr<Dtu> dtu;
  bool fromCache = false;
  if (!cacheTried) {
    std::string note;
    const auto known = cache.load(note);
    if (!note.empty() && !cacheNoteSaid) {
      log.warning(note + "; discovering the plant instead");
    }
    cacheNoteSaid = cacheNoteSaid || !note.empty();
    if (known) {
      dtu = std::make_unique<Dtu>(line.device.c_str(), line.link, *known);
      fromCache = true;
    }
  }
  if (!dtu) {
    dtu = std::make_unique<Dtu>(line.device.c_str(), line.link, Discovery::inRuns);
    ++counters.discoveries;
  }
  if (!dtu->isConnected()) {
    problem = isNetworkAddress(line.device)
                  ? std::string("cannot connect to ") + line.device + ": " +
                        std::strerror(dtu->connectErrno())
                  : std::string("cannot open the serial line: ") + modbus_strerror(errno);
    return nullptr;
  }
  if (dtu->empty()) {
    problem = "no microinverter found";
    return nullptr;
  }
  cacheTried = true;
  unconfirmed = fromCache;
  if (fromCache) {
    log.info("starting from the " + std::to_string(dtu->getMicroinverters().size()) +
             " microinverters with " + std::to_string(portCount(*dtu)) + " ports kept in " +
             cacheFile + "; the first refresh checks them");
    return dtu;
  }
  return take(std::move(dtu), line, before);
}

// A discovered plant, unless it is smaller than the one known before and
// not yet confirmed: then the known plant serves meanwhile.
std::unique_ptr<Dtu> ServicePlantSource::take(std::unique_ptr<Dtu> dtu,
                                              const LineSessionSettings& line, const Dtu* before) {
  const DiscoveryOutcome discovery = dtu->discoveryOutcome();
  log.info("discovered " + std::to_string(dtu->getMicroinverters().size()) +
           " microinverters with " + std::to_string(portCount(*dtu)) + " ports on " + line.device);
  if (discovery.complete && cutDiscoveries > 0) {
    log.info("the discovery reached the end of the DTU's map again, after " +
             std::to_string(cutDiscoveries) + " that stopped early");
    cutDiscoveries = 0;
  }
  const bool shrunk = before != nullptr && missesMicroinverters(*dtu, *before);
  if (shrunk && discovery.complete) {
    const auto shape = shapeOf(*dtu);
    sameShrunkDiscoveries = shape == lastShrunkShape ? sameShrunkDiscoveries + 1 : 1;
    lastShrunkShape = shape;
  } else {
    sameShrunkDiscoveries = 0;
    lastShrunkShape.clear();
  }
  const int agreeingNeeded = shrunk && losesPorts(*dtu, *before) ? 3 : 2;
  if (shrunk && (!discovery.complete || sameShrunkDiscoveries < agreeingNeeded)) {
    // A walk that stopped early says nothing of the blocks it did not
    // reach, and one that a stray exception reply ended looks whole: a
    // microinverter known before is not taken for gone until two whole
    // discoveries in a row find the same smaller plant, nor a port until
    // three do. The plant as known serves meanwhile; its first refresh
    // checks every block.
    const KnownPlant known = before->knownPlant();
    dtu.reset();
    dtu = std::make_unique<Dtu>(line.device.c_str(), line.link, known);
    log.info("keeping the " + std::to_string(known.microinverters.size()) +
             " microinverters known before until a second discovery confirms the plant");
    if (discovery.complete) {
      discoverAgainNow();
    } else {
      noteCutDiscovery(discovery, true);
    }
    return dtu;
  }
  keepPlant(*dtu);
  rediscover = !discovery.complete;
  if (!discovery.complete) {
    noteCutDiscovery(discovery, false);
  }
  return dtu;
}

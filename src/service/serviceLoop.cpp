#include "serviceLoop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "addressLock.h"
#include "linkAddress.h"
#include "outageLog.h"
#include "plantCache.h"
#include "snapshotBuilder.h"
#include "systemdNotify.h"

namespace {

using Clock = std::chrono::steady_clock;

// A network address has no device node that could vanish.
bool deviceIsGone(const std::string& device) {
  struct stat status {};
  return !isNetworkAddress(device) && stat(device.c_str(), &status) != 0;
}

}  // namespace

// A device that was never there in this run is a wrong name or an adapter
// not plugged in, not one that went away.
std::string serialOpenProblem(const std::string& device, int error, bool seenBefore) {
  if (deviceIsGone(device)) {
    return seenBefore ? "the device is gone"
                      : "there is no such device; check that the RS-485 adapter is plugged in "
                        "and that the configuration names it (its /dev/serial/by-id/ link)";
  }
  if (error == EACCES || error == EPERM) {
    return "cannot open the serial line: permission denied; dtud's user must be in the group "
           "that owns the device (usually dialout: sudo usermod -aG dialout USER, then start "
           "dtud again; the unit dtud@.service has it)";
  }
  return std::string("cannot open the serial line: ") + std::strerror(error);
}

namespace {

std::string whyNoAnswer(int error) {
  if (error == 0 || error == ETIMEDOUT) {
    return "no reply within the time-out";
  }
  if (lineIsGone(error)) {
    return std::string("the line failed (") + std::strerror(error) + ")";
  }
  return modbus_strerror(error);
}

void countError(LineCounters& counters, int error) {
  if (error == 0) {
    return;
  }
  if (error == ETIMEDOUT) {
    ++counters.timeouts;
  } else if (isModbusException(error)) {
    ++counters.exceptions;
  } else if (error == EMBBADCRC) {
    ++counters.crcErrors;
  } else {
    ++counters.otherErrors;
  }
}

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

// A status write lands at the status block of the microinverter's first
// port as discovery found it. Its data blocks are read first: 0 when they
// still carry its serial and port numbers, otherwise why not (ESTALE for a
// block of another microinverter or port: what the service knows of the
// plant is out of date).
int checkBeforeWrite(Dtu& dtu, long long serial) {
  const RefreshOutcome check = dtu.updatePlant({serial}, RefreshScope::dataOnly);
  const MicroinverterRefresh* part = check.find(serial);
  if (check.foreignBlock) {
    return ESTALE;
  }
  if (part == nullptr || !part->dataRead) {
    return part != nullptr && part->error != 0 ? part->error
           : check.error != 0                  ? check.error
                                               : ETIMEDOUT;
  }
  return 0;
}

std::size_t portCount(const Dtu& dtu) {
  std::size_t ports = 0;
  for (const auto& microinverter : dtu.getMicroinverters()) {
    ports += microinverter.ports.size();
  }
  return ports;
}

// The line as the loop holds it: the library's context, and what the
// advisory lock that other programs (dtuctl) take too is taken on: a
// descriptor of its own on a serial device, held from before discovery on,
// or for a Modbus TCP address a lock file named after it.
struct Line {
  std::unique_ptr<Dtu> dtu;  // kept after the line closes, for the plant it knew
  int lockFd = -1;
  std::unique_ptr<AddressLock> addressLock;
  bool open = false;

  void close() {
    if (dtu) {
      dtu->closeLine();
    }
    if (lockFd >= 0) {
      ::close(lockFd);
      lockFd = -1;
    }
    open = false;
  }
  ~Line() { close(); }
};

// Takes the line lock on `fd`, waiting up to `patience` in steps of a
// second, so that a program that holds the line for long neither keeps the
// watchdog from hearing of the loop nor the service from stopping. 0 when
// held, ETIMEDOUT when another program kept it, otherwise why it could not
// be taken (EMFILE when no descriptor is left): the line is never used
// without it, since dtuctl relies on it.
int lockLine(int fd, std::chrono::milliseconds patience, const std::function<bool()>& giveUp,
             LineLock& lock) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    lock = LineLock::onDescriptor(
        fd, std::max(std::chrono::milliseconds(0),
                     std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1))));
    if (lock.held()) {
      return 0;
    }
    if (lock.error() != ETIMEDOUT || Clock::now() >= deadline || giveUp()) {
      return lock.error();
    }
  }
}

// Takes the lock of a Modbus TCP address the same way: 0, EWOULDBLOCK while
// another program holds it, or why the lock file cannot be used.
int lockAddress(AddressLock& lock, std::chrono::milliseconds patience,
                const std::function<bool()>& giveUp) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (lock.acquire(std::max(std::chrono::milliseconds(0), std::min<std::chrono::milliseconds>(
                                                                left, std::chrono::seconds(1))))) {
      return 0;
    }
    const int error = errno;
    if (error != EWOULDBLOCK || Clock::now() >= deadline || giveUp()) {
      return error;
    }
  }
}

// The loop's turn on the line: the lock held for one discovery, refresh or
// write. A DTU on the network may serve one client at a time, so the turn
// ends with its connection closed (the library opens it again for the
// next), and other programs get theirs in between.
class Turn {
 public:
  Turn(Line& line, std::chrono::milliseconds patience, const std::function<bool()>& giveUp)
      : line(line) {
    if (line.addressLock) {
      error = lockAddress(*line.addressLock, patience, giveUp);
    } else {
      error = lockLine(line.lockFd, patience, giveUp, lineLock);
    }
    held = error == 0;
  }
  ~Turn() {
    if (held && line.addressLock) {
      if (line.dtu) {
        line.dtu->closeLine();
      }
      line.addressLock->release();
    }
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Another program held the line (or the DTU's turn) for the whole wait.
  bool busy() const { return error == ETIMEDOUT || error == EWOULDBLOCK; }
  // Why the turn was not taken, when not busy: the true cause, not another
  // program's.
  std::string problem() const {
    if (line.addressLock) {
      return line.addressLock->problem(error);
    }
    return std::string("cannot lock the line: ") + std::strerror(error);
  }
  int lockError() const { return error; }

  bool taken() const { return held; }

 private:
  Line& line;
  LineLock lineLock;
  int error = 0;
  bool held = false;
};

}  // namespace

ServiceLoop::ServiceLoop(ServiceSettings settings, PlantState& state, CommandPath& commands,
                         const ServiceLog& log)
    : settings(std::move(settings)), state(state), commands(commands), log(log) {}

ServiceLoop::~ServiceLoop() { stop(); }

std::string ServiceLoop::start() {
  commands.onQueued([this] { wake(); });
  try {
    thread = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::string("cannot start the line thread (a limit on memory or threads?): ") + e.what();
  }
  return {};
}

void ServiceLoop::stop() {
  stopRequested = true;
  wake();
  if (thread.joinable()) {
    thread.join();
  }
}

void ServiceLoop::wake() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    woken = true;
  }
  wakeUp.notify_all();
}

bool ServiceLoop::waitUntil(Clock::time_point when) {
  // Short steps, so that the watchdog hears from a loop that waits long.
  while (!stopping()) {
    systemdNotify::watchdog();
    const auto now = Clock::now();
    if (now >= when) {
      return true;
    }
    std::unique_lock<std::mutex> lock(wakeMutex);
    const auto step = std::min<Clock::duration>(when - now, std::chrono::seconds(1));
    if (wakeUp.wait_for(lock, step, [this] { return woken || stopping(); })) {
      woken = false;
      return !stopping();
    }
  }
  return false;
}

void ServiceLoop::run() {
  SnapshotBuilder builder(settings.device, settings.ratedPowers, settings.names);
  LineCounters counters;
  Line line;
  OutageLog outage(
      log, "the DTU on " + settings.device + " at unit " + std::to_string(settings.link.unit));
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
  // Refreshes since the discovery; a write makes the next one read status.
  long long refreshesOnPlant = 0;
  bool statusWanted = true;
  // The discovery just made was a refresh too: the next refresh is it.
  bool discoveryRefreshDue = false;
  // The plant cache is tried until the line is first opened; its plant is
  // not taken for the whole plant until its first refresh holds.
  const PlantCache cache(settings.plantCacheFile, settings.device, settings.link.unit);
  bool cacheTried = settings.plantCacheFile.empty();
  bool cacheNoteSaid = false;
  bool cachedPlantUnconfirmed = false;
  bool cacheProblemSaid = false;
  const auto keepPlant = [&](const Dtu& dtu) {
    std::string problem;
    if (settings.plantCacheFile.empty() || !dtu.discoveryOutcome().complete ||
        dtu.getMicroinverters().empty() || cache.store(dtu.knownPlant(), problem)) {
      cacheProblemSaid = false;
      return;
    }
    if (!cacheProblemSaid) {
      log.warning("cannot keep the plant for the next start: " + problem +
                  "; check that the folder may be written to, or set plant_cache = \"\"");
    }
    cacheProblemSaid = true;
  };
  // The plant kept in the cache, or null; tried once.
  const auto cachedPlant = [&]() -> std::unique_ptr<Dtu> {
    if (cacheTried) {
      return nullptr;
    }
    std::string note;
    const auto known = cache.load(note);
    if (!note.empty() && !cacheNoteSaid) {
      log.warning(note + "; discovering the plant instead");
    }
    cacheNoteSaid = cacheNoteSaid || !note.empty();
    if (!known) {
      return nullptr;
    }
    return std::make_unique<Dtu>(settings.device.c_str(), settings.link, *known);
  };

  const std::function<bool()> giveUp = [this] {
    systemdNotify::watchdog();
    return stopping();
  };

  // The plant as it is known before anything was read: not discovered, link down.
  state.publish(builder.make(nullptr, nullptr, WallClock::now(), counters));

  const CommandWriter writer = [&](long long serial, CommandKind kind, int value) {
    WriteAnswer answer;
    std::string lockProblem;
    if (!line.open) {
      answer.error = ENOTCONN;
    } else {
      Turn turn(line, settings.lockPatience, giveUp);
      if (!turn.taken()) {
        answer.error = turn.busy() ? EBUSY : turn.lockError();
        lockProblem = turn.busy() ? std::string() : turn.problem();
      } else if (const int moved = checkBeforeWrite(*line.dtu, serial); moved != 0) {
        // The DTU's plant changed since the last refresh: its status block
        // may be another microinverter's now. Nothing is written.
        answer.error = moved;
        rediscover = true;
        rediscoverAt = Clock::time_point{};
      } else {
        std::vector<long long> serials{serial};
        const FleetWriteOutcome outcome = line.dtu->writeStatusMicroinverters(
            static_cast<uint16_t>(value), settingOf(kind), serials);
        ++counters.writes;
        // Whatever its answer, the write may have changed a status value.
        statusWanted = true;
        if (!outcome.microinverters.empty()) {
          answer.acknowledged = outcome.microinverters.front().acknowledged;
          answer.error = outcome.microinverters.front().error;
        }
        if (!answer.acknowledged) {
          ++counters.failedWrites;
          countError(counters, answer.error);
        }
      }
    }
    const std::string what = std::string(toString(kind)) + " " + std::to_string(value) +
                             " to microinverter " + std::to_string(serial);
    if (answer.acknowledged) {
      log.info("wrote " + what);
    } else {
      log.warning("could not write " + what + ": " +
                  (!lockProblem.empty()       ? lockProblem
                   : answer.error == ENOTCONN ? std::string("the serial line is not open")
                   : answer.error == EBUSY    ? std::string("another program holds the line")
                   : answer.error == ESTALE ? std::string("its blocks carry another microinverter "
                                                          "now; discovering the plant again")
                                            : whyNoAnswer(answer.error)));
    }
    return answer;
  };

  // A discovery that stopped early: said once, and tried again later.
  const auto noteCutDiscovery = [&](const DiscoveryOutcome& discovery, bool knownPlantServes) {
    ++cutDiscoveries;
    const auto wait = std::min<Clock::duration>(
        settings.interval * (1LL << std::min(cutDiscoveries - 1, 20)), std::chrono::minutes(10));
    rediscoverAt = Clock::now() + wait;
    if (cutDiscoveries == 1) {
      log.warning("the discovery stopped early (" + discovery.cause + "); " +
                  (knownPlantServes ? std::string("the plant known before serves meanwhile")
                                    : std::string("the plant is known only in part: no plant "
                                                  "totals, and plant commands reach only the "
                                                  "microinverters found")) +
                  "; discovering again, less often while it stays so");
    }
  };
  const auto discoverAgainNow = [&] {
    rediscover = true;
    rediscoverAt = Clock::time_point{};
  };

  // A discovered plant, or the one kept in the cache, becomes the line's;
  // `lockFd` is the serial line's own descriptor for the lock, -1 on the
  // network.
  const auto usePlant = [&](std::unique_ptr<Dtu> dtu, int lockFd, bool fromCache) {
    const DiscoveryOutcome discovery = dtu->discoveryOutcome();
    cachedPlantUnconfirmed = fromCache;
    cacheTried = true;
    if (fromCache) {
      log.info("starting from the " + std::to_string(dtu->getMicroinverters().size()) +
               " microinverters with " + std::to_string(portCount(*dtu)) + " ports kept in " +
               settings.plantCacheFile + "; the first refresh checks them");
      line.dtu = std::move(dtu);
      line.lockFd = lockFd;
      line.open = true;
      refreshesOnPlant = 0;
      return;
    }
    log.info("discovered " + std::to_string(dtu->getMicroinverters().size()) +
             " microinverters with " + std::to_string(portCount(*dtu)) + " ports on " +
             settings.device);
    if (discovery.complete && cutDiscoveries > 0) {
      log.info("the discovery reached the end of the DTU's map again, after " +
               std::to_string(cutDiscoveries) + " that stopped early");
      cutDiscoveries = 0;
    }
    const bool shrunk = line.dtu && missesMicroinverters(*dtu, *line.dtu);
    if (shrunk && discovery.complete) {
      const auto shape = shapeOf(*dtu);
      sameShrunkDiscoveries = shape == lastShrunkShape ? sameShrunkDiscoveries + 1 : 1;
      lastShrunkShape = shape;
    } else {
      sameShrunkDiscoveries = 0;
      lastShrunkShape.clear();
    }
    const int agreeingNeeded = shrunk && losesPorts(*dtu, *line.dtu) ? 3 : 2;
    if (shrunk && (!discovery.complete || sameShrunkDiscoveries < agreeingNeeded)) {
      // A walk that stopped early says nothing of the blocks it did not
      // reach, and one that a stray exception reply ended looks whole: a
      // microinverter known before is not taken for gone until two whole
      // discoveries in a row find the same smaller plant, nor a port until
      // three do. The plant as known serves meanwhile; its first refresh
      // checks every block.
      const KnownPlant known = line.dtu->knownPlant();
      dtu.reset();
      dtu = std::make_unique<Dtu>(settings.device.c_str(), settings.link, known);
      if (lockFd < 0) {
        dtu->closeLine();
      }
      log.info("keeping the " + std::to_string(known.microinverters.size()) +
               " microinverters known before until a second discovery confirms the plant");
      line.dtu = std::move(dtu);
      line.lockFd = lockFd;
      line.open = true;
      refreshesOnPlant = 0;
      if (discovery.complete) {
        discoverAgainNow();
      } else {
        rediscover = true;
        noteCutDiscovery(discovery, true);
      }
      return;
    }
    line.dtu = std::move(dtu);
    line.lockFd = lockFd;
    line.open = true;
    refreshesOnPlant = 0;
    discoveryRefreshDue = line.dtu->discoveryRefresh() != nullptr;
    keepPlant(*line.dtu);
    rediscover = !discovery.complete;
    if (!discovery.complete) {
      noteCutDiscovery(discovery, false);
    }
  };

  // Whether the device has been there in this run: one that goes away then
  // is "gone", one that never came is misnamed or not plugged in.
  bool deviceSeen = false;
  auto nextRefresh = Clock::now();
  while (!stopping()) {
    deviceSeen = deviceSeen || !deviceIsGone(settings.device);
    systemdNotify::watchdog();
    // A status read asked for is taken now, so that a refresh that cannot
    // be made does not bring the request back at once.
    const bool statusAsked = commands.takeStatusRequest();
    const auto started = Clock::now();
    const auto startedWall = WallClock::now();
    nextRefresh = started + settings.interval;

    if (line.open && rediscover && started >= rediscoverAt) {
      log.info("discovering the plant on " + settings.device + " again");
      line.close();
    }
    if (!line.open && isNetworkAddress(settings.device)) {
      std::string why;
      line.addressLock = std::make_unique<AddressLock>(
          AddressLock::lockFileFor(parseLinkAddress(settings.device).address.text()));
      std::unique_ptr<Dtu> dtu;
      bool fromCache = false;
      {
        Turn turn(line, settings.lockPatience, giveUp);
        if (turn.taken()) {
          dtu = cachedPlant();
          fromCache = dtu != nullptr;
          if (!dtu) {
            dtu = std::make_unique<Dtu>(settings.device.c_str(), settings.link, Discovery::inRuns);
            ++counters.discoveries;
          }
          // The turn ends with the connection closed; the library opens it
          // again for the first refresh.
          dtu->closeLine();
        } else {
          why = turn.busy() ? "another program holds the DTU's turn (lock file " +
                                  line.addressLock->path() + ")"
                            : turn.problem();
        }
      }
      if (!dtu) {
      } else if (!dtu->isConnected()) {
        why = std::string("cannot connect to ") + settings.device + ": " +
              std::strerror(dtu->connectErrno());
      } else if (dtu->empty()) {
        why = "no microinverter found";
      } else {
        usePlant(std::move(dtu), -1, fromCache);
      }
      if (!line.open) {
        outage.failed(why);
        nextRefresh = started + std::max(settings.interval, settings.reopenDelay);
      }
    } else if (!line.open) {
      const int fd = ::open(settings.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      std::string why;
      if (fd < 0) {
        why = serialOpenProblem(settings.device, errno, deviceSeen);
      } else if (!isatty(fd)) {
        why = "it is not a serial device";
        ::close(fd);
      } else {
        LineLock lock;
        std::unique_ptr<Dtu> dtu;
        bool fromCache = false;
        const int lockError = lockLine(fd, settings.lockPatience, giveUp, lock);
        if (lockError == 0) {
          dtu = cachedPlant();
          fromCache = dtu != nullptr;
          if (!dtu) {
            dtu = std::make_unique<Dtu>(settings.device.c_str(), settings.link, Discovery::inRuns);
            ++counters.discoveries;
          }
        }
        if (!dtu) {
          why = lockError == ETIMEDOUT
                    ? "another program holds the line" +
                          (lock.holder().empty() ? std::string() : " (" + lock.holder() + ")")
                    : std::string("cannot lock the line: ") + std::strerror(lockError);
          ::close(fd);
        } else if (!dtu->isConnected()) {
          why = std::string("cannot open the serial line: ") + modbus_strerror(errno);
          ::close(fd);
        } else if (dtu->empty()) {
          why = "no microinverter found";
          dtu->closeLine();
          ::close(fd);
        } else {
          usePlant(std::move(dtu), fd, fromCache);
        }
      }
      if (!line.open) {
        outage.failed(why);
        nextRefresh = started + std::max(settings.interval, settings.reopenDelay);
      }
    }

    RefreshOutcome refresh;
    bool refreshed = false;
    // The refresh found the DTU's plant changed since discovery.
    std::string changedBecause;
    bool withStatus = false;
    if (line.open) {
      // A discovery in runs was the plant's first refresh, its status
      // included: nothing to send for it, and no lock to take.
      const RefreshOutcome* discovered =
          discoveryRefreshDue ? line.dtu->discoveryRefresh() : nullptr;
      discoveryRefreshDue = false;
      std::optional<Turn> turn;
      if (discovered == nullptr) {
        turn.emplace(line, settings.lockPatience, giveUp);
      }
      if (discovered != nullptr || turn->taken()) {
        withStatus = discovered != nullptr || statusWanted || statusAsked ||
                     commands.awaitingStatus() ||
                     refreshesOnPlant % std::max(settings.statusEvery, 1) == 0;
        refresh = discovered != nullptr
                      ? *discovered
                      : line.dtu->updatePlant(
                            {}, withStatus ? RefreshScope::dataAndStatus : RefreshScope::dataOnly);
        // The DTU's plant may change between two discoveries. A moved or
        // replaced microinverter shows as a foreign block; a removed one as
        // a block the DTU refuses (which fails the whole run of blocks it
        // was read in), an added one in the block after the last known one:
        // one short read with each status refresh finds it. A discovery
        // has just found the map's end itself.
        const bool checkMade =
            discovered == nullptr && !refresh.foreignBlock && (withStatus || !refresh.anyFresh());
        const KnownPlantCheck check =
            checkMade ? line.dtu->checkKnownPlant(refresh) : KnownPlantCheck::holds;
        if (check == KnownPlantCheck::changed) {
          log.warning(
              "the DTU's plant changed (it refused a known block, or serves one past the last); "
              "discovering again");
          changedBecause = "the DTU's plant changed since discovery; discovering it again";
          rediscover = true;
          rediscoverAt = Clock::time_point{};
        } else if (cachedPlantUnconfirmed && checkMade && check == KnownPlantCheck::holds) {
          cachedPlantUnconfirmed = false;
          keepPlant(*line.dtu);
        }
        if (cachedPlantUnconfirmed && changedBecause.empty()) {
          // Not yet seen to be the whole plant: one may have joined past its end.
          changedBecause = "the plant kept from the last start is not confirmed yet";
        }
        ++refreshesOnPlant;
        // A plant kept from the last start is checked at every refresh
        // until a check holds.
        statusWanted = (withStatus && !refresh.allFresh()) || cachedPlantUnconfirmed;
        refreshed = true;
        ++counters.refreshes;
        if (!refresh.anyFresh()) {
          ++counters.failedRefreshes;
        }
        countError(counters, refresh.error);
      } else if (!stopping() && turn->busy()) {
        log.warning("another program has held " + settings.device + " for longer than " +
                    std::to_string(settings.lockPatience.count() / 1000) + " s; refresh skipped");
      } else if (!stopping()) {
        // Said sparsely, as an outage: it lasts until someone mends it.
        outage.failed(turn->problem());
      }
    }
    if (stopping()) {
      break;
    }
    if (refreshed) {
      // Also when no microinverter was read: every block may have moved.
      if (refresh.foreignBlock) {
        log.warning(
            "the DTU's map changed (a block of another microinverter or port); "
            "discovering again");
        rediscover = true;
        rediscoverAt = Clock::time_point{};
      }
      if (refresh.anyFresh()) {
        outage.answered();
      } else {
        outage.failed(whyNoAnswer(refresh.error));
        // A serial line that failed is opened anew once the device is back;
        // the library reconnects a network link by itself at the next turn.
        if (!isNetworkAddress(settings.device) &&
            (lineIsGone(refresh.error) || deviceIsGone(settings.device))) {
          line.close();
        }
      }
    }

    auto snapshot = builder.make(line.dtu.get(), refreshed ? &refresh : nullptr, startedWall,
                                 counters, started, changedBecause);
    snapshot->statusRead = refreshed && withStatus;
    commands.observe(*snapshot);
    state.publish(snapshot);
    if (refreshed) {
      std::size_t fresh = 0;
      for (const auto& part : refresh.microinverters) {
        fresh += part.fresh() ? 1 : 0;
      }
      log.debug("refresh: " + std::to_string(fresh) + " of " +
                std::to_string(refresh.microinverters.size()) + " microinverters read in " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                        .count()) +
                " ms");
    }

    // Between refreshes: commands as they fall due, then the next refresh.
    while (!stopping()) {
      const auto now = Clock::now();
      if (commands.anyDue(now)) {
        commands.runDue(writer, now);
        continue;
      }
      // A write found the plant changed: the discovery does not wait for
      // the next refresh's turn (once its back-off is over); nor does a
      // status read the plant controller asks for.
      if ((rediscover && now >= rediscoverAt) || commands.statusReadRequested()) {
        break;
      }
      auto until = nextRefresh;
      if (rediscover && rediscoverAt < until) {
        until = rediscoverAt;
      }
      if (auto due = commands.nextDue(); due && *due < until) {
        until = *due;
      }
      if (now >= nextRefresh) {
        break;
      }
      waitUntil(until);
    }
  }
  commands.abandonAll("the service is stopping");
  line.close();
}

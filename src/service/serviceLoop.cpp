#include "service/serviceLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "link/lineFault.h"
#include "link/lineSession.h"
#include "link/outageLog.h"
#include "service/snapshotBuilder.h"
#include "service/systemdNotify.h"
#include "servicePlantSource.h"

// A device that was never there in this run is a wrong name or an adapter
// not plugged in, not one that went away.
std::string serialOpenProblem(const std::string& /*device*/, int error, bool seenBefore) {
  if (error == ENOENT) {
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

using Clock = std::chrono::steady_clock;

void countError(LineCounters& counters, int error) {
  switch (classifyLineFault(error)) {
    case LineFault::none:
      return;
    case LineFault::timeOut:
      ++counters.timeouts;
      return;
    case LineFault::exception:
      ++counters.exceptions;
      return;
    case LineFault::badCrc:
      ++counters.crcErrors;
      return;
    case LineFault::lineGone:
    case LineFault::other:
      ++counters.otherErrors;
      return;
  }
}

// Why the line could not be opened, or a turn not taken, for the log.
std::string problemText(const LineSession& session, const LineProblem& problem) {
  switch (problem.kind) {
    case LineProblem::Kind::none:
      return {};
    case LineProblem::Kind::notOpen:
      return "the serial line is not open";
    case LineProblem::Kind::cannotOpen:
      return serialOpenProblem(session.settings().device, problem.error, session.deviceSeen());
    case LineProblem::Kind::notSerial:
      return "it is not a serial device";
    case LineProblem::Kind::busy:
      if (session.isNetwork()) {
        return "another program holds the DTU's turn (lock file " + problem.lockFile + ")";
      }
      return "another program holds the line" +
             (problem.holder.empty() ? std::string() : " (" + problem.holder + ")");
    case LineProblem::Kind::cannotLock:
      return session.isNetwork()
                 ? problem.detail
                 : std::string("cannot lock the line: ") + std::strerror(problem.error);
    case LineProblem::Kind::plant:
      return problem.detail;
  }
  return {};
}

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
  LineSessionSettings lineSettings;
  lineSettings.device = settings.device;
  lineSettings.link = settings.link;
  lineSettings.lockPatience = settings.lockPatience;
  lineSettings.giveUp = [this] {
    systemdNotify::watchdog();
    return stopping();
  };
  LineSession line(lineSettings);
  ServicePlantSource plant(settings.plantCacheFile, settings.device, settings.link.unit,
                           settings.interval, log, counters);
  const std::string dtuName =
      "the DTU on " + settings.device + " at unit " + std::to_string(settings.link.unit);
  OutageLog outage([this, &dtuName](const OutageEvent& event) {
    switch (event.kind) {
      case OutageEvent::Kind::began:
        log.warning(dtuName + " does not answer: " + event.why + "; trying again");
        return;
      case OutageEvent::Kind::continues:
        log.warning(dtuName + " still does not answer after " + std::to_string(event.failures) +
                    " attempts: " + event.why);
        return;
      case OutageEvent::Kind::ended:
        log.info(dtuName + " answers again after " + std::to_string(event.failures) +
                 " failed attempts");
        return;
    }
  });
  // Refreshes since the discovery; a write makes the next one read status.
  long long refreshesOnPlant = 0;
  bool statusWanted = true;

  // The plant as it is known before anything was read: not discovered, link down.
  state.publish(builder.make(nullptr, nullptr, WallClock::now(), counters));

  const CommandWriter writer = [&](long long serial, CommandKind kind, int value) {
    // The DTU's plant may have changed since the last refresh: its status
    // block may be another microinverter's now. The check reads the data
    // blocks first, and nothing is written when they are not its own.
    const SessionWrite write =
        line.write(serial, settingOf(kind), static_cast<uint16_t>(value), true);
    WriteAnswer answer;
    answer.acknowledged = write.acknowledged;
    answer.error = write.error;
    if (write.checkFailed) {
      plant.discoverAgainNow();
    }
    if (write.sent) {
      ++counters.writes;
      // Whatever its answer, the write may have changed a status value.
      statusWanted = true;
      if (!answer.acknowledged) {
        ++counters.failedWrites;
        countError(counters, answer.error);
      }
    }
    const std::string what = std::string(toString(kind)) + " " + std::to_string(value) +
                             " to microinverter " + std::to_string(serial);
    if (answer.acknowledged) {
      log.info("wrote " + what);
    } else {
      const bool busy = write.problem.kind == LineProblem::Kind::busy;
      log.warning("could not write " + what + ": " +
                  (write.problem.any() && !busy ? problemText(line, write.problem)
                   : busy                       ? std::string("another program holds the line")
                   : answer.error == ESTALE ? std::string("its blocks carry another microinverter "
                                                          "now; discovering the plant again")
                                            : line.whyNoAnswer(answer.error)));
    }
    return answer;
  };

  auto nextRefresh = Clock::now();
  while (!stopping()) {
    systemdNotify::watchdog();
    // A status read asked for is taken now, so that a refresh that cannot
    // be made does not bring the request back at once.
    const bool statusAsked = commands.takeStatusRequest();
    const auto started = Clock::now();
    const auto startedWall = WallClock::now();
    nextRefresh = started + settings.interval;

    if (line.isOpen() && plant.discoveryDue(started)) {
      log.info("discovering the plant on " + settings.device + " again");
      line.close();
    }
    if (!line.isOpen()) {
      const LineProblem problem = line.open(plant);
      if (problem.any()) {
        outage.failed(problemText(line, problem));
        nextRefresh = started + std::max(settings.interval, settings.reopenDelay);
      } else {
        refreshesOnPlant = 0;
      }
    }

    SessionRefresh refresh;
    // The refresh found the DTU's plant changed since discovery.
    std::string changedBecause;
    bool withStatus = false;
    if (line.isOpen()) {
      withStatus = statusWanted || statusAsked || commands.awaitingStatus() ||
                   refreshesOnPlant % std::max(settings.statusEvery, 1) == 0;
      refresh = line.refresh({}, withStatus ? RefreshScope::dataAndStatus : RefreshScope::dataOnly,
                             [&](Dtu& dtu, const RefreshOutcome& outcome) {
                               plant.checkInTurn(dtu, outcome, withStatus);
                             });
      // A discovery in runs was the plant's first refresh, its status included.
      withStatus = withStatus || refresh.fromDiscovery;
      if (refresh.sent) {
        changedBecause = plant.judge(*line.dtu(), refresh.outcome);
        ++refreshesOnPlant;
        // A plant kept from the last start is checked at every refresh
        // until a check holds.
        statusWanted =
            (withStatus && !refresh.outcome.allFresh()) || plant.cachedPlantUnconfirmed();
        ++counters.refreshes;
        if (!refresh.outcome.anyFresh()) {
          ++counters.failedRefreshes;
        }
        countError(counters, refresh.outcome.error);
      } else if (!stopping() && refresh.problem.kind == LineProblem::Kind::busy) {
        log.warning("another program has held " + settings.device + " for longer than " +
                    std::to_string(settings.lockPatience.count() / 1000) + " s; refresh skipped");
      } else if (!stopping()) {
        // Said sparsely, as an outage: it lasts until someone mends it.
        outage.failed(problemText(line, refresh.problem));
      }
    }
    if (stopping()) {
      break;
    }
    if (refresh.sent) {
      // A serial line that failed was closed by the session, to be opened
      // anew once the device is back; a network link reconnects by itself.
      if (refresh.outcome.anyFresh()) {
        outage.answered();
      } else {
        outage.failed(line.whyNoAnswer(refresh.outcome.error));
      }
    }

    auto snapshot = builder.make(line.dtu(), refresh.sent ? &refresh.outcome : nullptr, startedWall,
                                 counters, started, changedBecause);
    snapshot->statusRead = refresh.sent && withStatus;
    commands.observe(*snapshot);
    state.publish(snapshot);
    if (refresh.sent) {
      std::size_t fresh = 0;
      for (const auto& part : refresh.outcome.microinverters) {
        fresh += part.fresh() ? 1 : 0;
      }
      log.debug("refresh: " + std::to_string(fresh) + " of " +
                std::to_string(refresh.outcome.microinverters.size()) + " microinverters read in " +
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
      if (plant.discoveryDue(now) || commands.statusReadRequested()) {
        break;
      }
      auto until = nextRefresh;
      if (plant.discoveryWanted() && plant.when() < until) {
        until = plant.when();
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

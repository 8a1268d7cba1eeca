/*
 * Keeps one line to a DTU, a serial device or a network address, and shares it with others through
 * a lock taken for each turn. open() reaches the line, takes a turn and adopts the plant that the
 * source finds; refresh() and write() then take turns of their own. Between turns a serial
 * descriptor stays open with its lock let go, while a network connection is closed. lineOpen
 * therefore says that a plant was adopted, not that a connection is up. close() keeps the plant,
 * so the next open() can offer it to the source.
 */
#include "link/lineSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "hoymiles/linkAddress.h"
#include "link/lineFault.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits are made in steps of at most a second, so that a caller that waits
// long can stop, or tell a watchdog that it lives.
std::chrono::milliseconds nextStep(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Past the deadline this is 0, so a lock is still tried once without waiting. With 2500 ms of
  // patience the steps are about 1000, 1000 and 500 ms.
  return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0),
                                               std::chrono::seconds(1));
}

bool stopWaiting(const LineSessionSettings& settings, Clock::time_point deadline) {
  return Clock::now() >= deadline || (settings.giveUp && settings.giveUp());
}

// A status write lands at the status block of the microinverter's first
// port as discovery found it. Its data blocks are read first: 0 when they
// still carry its serial and port numbers, otherwise why not (ESTALE for a
// block of another microinverter or port).
int checkBeforeWrite(Dtu& dtu, long long serial) {
  const RefreshOutcome check = dtu.updatePlant({serial}, RefreshScope::dataOnly);
  const MicroinverterRefresh* part = check.find(serial);
  if (check.foreignBlock) {
    return ESTALE;
  }
  // The microinverter's own error tells most, then that of the whole refresh. With neither,
  // ETIMEDOUT keeps a failed read from coming back as 0, which would let the write go ahead.
  if (part == nullptr || !part->dataRead) {
    return part != nullptr && part->error != 0 ? part->error
           : check.error != 0                  ? check.error
                                               : ETIMEDOUT;
  }
  return 0;
}

}  // namespace

LineSession::LineSession(LineSessionSettings settings)
    : lineSettings(std::move(settings)), network(isNetworkAddress(lineSettings.device)) {}

LineSession::~LineSession() { close(); }

bool LineSession::deviceIsGone() const {
  if (network) {
    return false;  // a network link has no device to lose
  }
  struct stat status {};
  const bool gone = stat(lineSettings.device.c_str(), &status) != 0;
  // Once true it stays true: it records that the device was there at some time, even if it is gone
  // now.
  seen = seen || !gone;
  return gone;
}

LineProblem LineSession::reach() {
  LineProblem problem;
  deviceIsGone();
  if (network) {
    if (!addressLock) {
      addressLock = std::make_unique<AddressLock>(
          AddressLock::lockFileFor(parseLinkAddress(lineSettings.device).address.text()));
    }
    return problem;
  }
  if (lockDescriptor >= 0) {
    return problem;
  }
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port from
  // becoming the process's controlling terminal.
  const int fd = ::open(lineSettings.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    problem.kind = LineProblem::Kind::cannotOpen;
    problem.error = errno;
    return problem;
  }
  if (!isatty(fd)) {
    ::close(fd);
    problem.kind = LineProblem::Kind::notSerial;
    problem.error = ENOTTY;
    return problem;
  }
  lockDescriptor = fd;
  return problem;
}

LineProblem LineSession::adopt(PlantSource& source, const Turn& turn) {
  if (!turn.taken()) {
    return turn.problem();
  }
  LineProblem problem;
  // The plant of an earlier open goes along, and is replaced only when the source finds one, so a
  // failure leaves it in place.
  auto found = source.plantFor(lineSettings, plant.get(), problem.detail);
  if (!found) {
    problem.kind = LineProblem::Kind::plant;
    if (lockDescriptor >= 0) {
      // The turn holds a duplicate: the device is let go when it ends.
      ::close(lockDescriptor);
      lockDescriptor = -1;
    }
    return problem;
  }
  plant = std::move(found);
  lineOpen = true;
  // If discovery brought a refresh with it, the next refresh() hands that out instead of asking
  // the DTU again.
  discoveryRefreshPending = plant->discoveryRefresh() != nullptr;
  return LineProblem{};
}

LineProblem LineSession::open(PlantSource& source) {
  LineProblem problem = reach();
  if (problem.any()) {
    return problem;
  }
  Turn turn(*this);
  if (!turn.taken()) {
    problem = turn.problem();
    close();
    return problem;
  }
  return adopt(source, turn);
}

void LineSession::close() {
  if (plant) {
    plant->closeLine();
  }
  if (lockDescriptor >= 0) {
    ::close(lockDescriptor);
    lockDescriptor = -1;
  }
  lineOpen = false;
  discoveryRefreshPending = false;
}

bool LineSession::closeIfGone(int error) {
  // Either sign is enough for a serial line: an error that means the line is gone, or a device
  // path that no longer exists. A network line is never closed here.
  if (network || (!lineIsGone(error) && !deviceIsGone())) {
    return false;
  }
  close();
  return true;
}

SessionRefresh LineSession::refresh(
    const std::vector<long long>& serials, RefreshScope scope,
    const std::function<void(Dtu&, const RefreshOutcome&)>& inTurn) {
  SessionRefresh refresh;
  if (!lineOpen) {
    refresh.problem.kind = LineProblem::Kind::notOpen;
    return refresh;
  }
  // Given out once, without a turn; `serials` and `scope` are not applied to it and `inTurn` is
  // not called.
  if (discoveryRefreshPending) {
    discoveryRefreshPending = false;
    refresh.sent = true;
    refresh.fromDiscovery = true;
    refresh.outcome = *plant->discoveryRefresh();
    return refresh;
  }
  {
    Turn turn(*this);
    if (!turn.taken()) {
      refresh.problem = turn.problem();
      return refresh;
    }
    refresh.outcome = plant->updatePlant(serials, scope);
    refresh.sent = true;
    if (inTurn) {
      inTurn(*plant, refresh.outcome);
    }
  }
  // The turn has ended by now, so close() does not take the descriptor away under a held lock. Any
  // fresh data shows that the line works, and the check is skipped.
  if (!refresh.outcome.anyFresh()) {
    refresh.lineClosed = closeIfGone(refresh.outcome.error);
  }
  return refresh;
}

SessionWrite LineSession::write(long long serial, StatusSetting setting, std::uint16_t value,
                                bool check) {
  SessionWrite write;
  if (!lineOpen) {
    write.error = ENOTCONN;
    write.problem.kind = LineProblem::Kind::notOpen;
    return write;
  }
  // One turn spans both the check and the write, so nobody else who honours the lock can use the
  // line between them.
  Turn turn(*this);
  if (!turn.taken()) {
    write.problem = turn.problem();
    write.error = write.problem.kind == LineProblem::Kind::busy ? EBUSY : write.problem.error;
    return write;
  }
  if (check) {
    write.error = checkBeforeWrite(*plant, serial);
    if (write.error != 0) {
      write.checkFailed = true;
      return write;
    }
  }
  write.sent = true;
  std::vector<long long> one{serial};
  const FleetWriteOutcome outcome = plant->writeStatusMicroinverters(value, setting, one);
  if (!outcome.microinverters.empty()) {
    write.acknowledged = outcome.microinverters.front().acknowledged;
    write.error = outcome.microinverters.front().error;
  }
  return write;
}

void LineSession::countRefreshNotSent() {
  if (plant) {
    plant->countRefreshNotSent();
  }
}

std::string LineSession::whyNoAnswer(int error) const {
  if (deviceIsGone()) {
    return "the device is gone";
  }
  const LinkAddress address = parseLinkAddress(lineSettings.device).address;
  if (address.isTcp() && classifyLineFault(error) == LineFault::lineGone) {
    // What failed is an old connection; whether a new one can be made is
    // what the user needs to know.
    const int now = connectionError(address, std::chrono::milliseconds(500));
    return now == 0 ? "the connection dropped"
                    : std::string("the connection dropped, and a new one fails (") +
                          std::strerror(now) + ")";
  }
  return lineFaultText(error);
}

LineSession::Turn::Turn(LineSession& session) : session(session) {
  // A turn inside a turn only counts up: the outer one holds the lock and must outlive it.
  if (session.turnsHeld > 0) {
    nested = true;
    held = true;
    ++session.turnsHeld;
    return;
  }
  const LineSessionSettings& settings = session.lineSettings;
  const auto deadline = Clock::now() + settings.lockPatience;
  if (session.network) {
    AddressLock* lock = session.addressLock.get();
    if (lock == nullptr) {
      why.kind = LineProblem::Kind::notOpen;
      return;
    }
    why.lockFile = lock->path();
    for (;;) {
      if (lock->acquire(nextStep(deadline))) {
        break;
      }
      // Saved at once, since later calls may change errno. EWOULDBLOCK means that another holds
      // the lock, so the wait goes on; other errors end it immediately.
      const int error = errno;
      if (error != EWOULDBLOCK || stopWaiting(settings, deadline)) {
        why.kind = error == EWOULDBLOCK ? LineProblem::Kind::busy : LineProblem::Kind::cannotLock;
        why.error = error;
        why.holder = lock->holder() > 0 ? "process " + std::to_string(lock->holder()) : "";
        why.detail = error == EWOULDBLOCK ? std::string() : lock->problem(error);
        return;
      }
    }
  } else {
    if (session.lockDescriptor < 0) {
      why.kind = LineProblem::Kind::notOpen;
      return;
    }
    for (;;) {
      lineLock = LineLock::onDescriptor(session.lockDescriptor, nextStep(deadline));
      if (lineLock.held()) {
        break;
      }
      // LineLock reports a lock still taken as ETIMEDOUT, where AddressLock uses EWOULDBLOCK; both
      // end as `busy`.
      if (lineLock.error() != ETIMEDOUT || stopWaiting(settings, deadline)) {
        why.kind =
            lineLock.error() == ETIMEDOUT ? LineProblem::Kind::busy : LineProblem::Kind::cannotLock;
        why.error = lineLock.error();
        why.holder = lineLock.holder();
        return;
      }
    }
  }
  held = true;
  ++session.turnsHeld;
}

LineSession::Turn::~Turn() { release(); }

void LineSession::Turn::release() {
  if (!held) {
    return;
  }
  held = false;
  --session.turnsHeld;
  if (nested) {
    return;
  }
  if (session.network) {
    // The connection goes before the lock, so that whoever gets the lock next does not meet it
    // still open.
    if (session.plant) {
      session.plant->closeLine();
    }
    session.addressLock->release();
  } else {
    lineLock.release();
  }
}

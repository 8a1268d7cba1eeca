#ifndef HOYMILES_DTUCTL_DTU_LINK_H
#define HOYMILES_DTUCTL_DTU_LINK_H

#include <memory>
#include <string>
#include <vector>

#include "addressLock.h"
#include "dtu.h"
#include "lineLock.h"
#include "options.h"
#include "outcome.h"
#include "plantCache.h"

// The DTU named on the command line: its line locked, opened and
// discovered, then refreshed and written, with what the library says put
// the way a user has to act on it. Prints nothing itself, so watch can call
// it again and again while the adapter is away.

struct LockedLine {
  // A serial line's lock, or for a Modbus TCP address the lock file named
  // after it.
  LineLock lock;
  std::unique_ptr<AddressLock> addressLock;
  bool held() const;
  // The one line to show when the lock is not held, with what to try.
  std::string problem;
};

// Checks that the device is a serial line this user may open, then takes
// its lock, waiting up to --lock-wait; for a Modbus TCP address takes the
// address's lock, then checks that the DTU can be reached.
LockedLine lockDevice(const DtuctlConfig& config);

// The one line to show when the lock of a Modbus TCP address was not taken;
// `error` is the errno of its acquire.
std::string addressLockProblem(const DtuctlConfig& config, const AddressLock& lock, int error);

struct OpenedDtu {
  // Empty when the DTU could not be used.
  std::unique_ptr<Dtu> dtu;
  // exitStatus::noAnswer or unknownSerial when `dtu` is empty.
  int status = 0;
  // The one line to show for that, with what to try.
  std::string problem;
  // In a few words, for watch's outage notices.
  std::string why;
};

// Opens the line and discovers the plant in runs (the discovery is then the
// plant's first refresh, Dtu::discoveryRefresh), which must be complete
// unless --allow-partial, and checks the serial numbers of --serial. The
// caller holds the line's lock.
OpenedDtu openDtu(const DtuctlConfig& config);

// The plant cache of the device and unit on the command line.
PlantCache plantCacheOf(const DtuctlConfig& config);

// Opens the line on the plant kept in the cache, without discovery and
// without traffic; its first refresh must pass Dtu::checkKnownPlant. Empty
// when the cache holds no usable plant (`note` then says why when a file
// was there but not taken) or lacks a microinverter of --serial. The caller
// holds the line's lock.
OpenedDtu openCachedDtu(const DtuctlConfig& config, std::string& note);

// Keeps the DTU's plant in the cache unless --no-cache, or a discovery that
// stopped early found it. Answers what went wrong, empty when nothing did.
std::string keepPlant(const DtuctlConfig& config, const Dtu& dtu);

struct PlantAnswer {
  // Every chosen microinverter's values come from this refresh.
  bool allFresh = false;
  // At least one chosen microinverter's values come from this refresh;
  // otherwise a listing would only show old values.
  bool anyFresh = false;
  // The DTU's map no longer matches the plant: only a new discovery helps.
  bool mapChanged = false;
  // The error that kept a chosen microinverter stale, 0 when none.
  int error = 0;
  // What was not read, in a few words: "the data reads", "the status reads"
  // or "the data and status reads".
  std::string whatFailed;
  // The chosen microinverters that are not fresh.
  std::vector<long long> stale;
};

// Judges a refresh on the microinverters in `serials` (empty: all).
PlantAnswer judgeRefresh(const RefreshOutcome& outcome, const std::vector<long long>& serials);

// Why a read or a write on `device` got no answer, in a few words; `error`
// is the errno that the library reported.
std::string whyNoAnswer(const std::string& device, int error);

// What carries the requests to the DTU, for the hint of a message that it
// did not answer: "the RS-485 wiring" of a serial line, "the network" for a
// tcp:// address.
std::string wayToTheDtu(const std::string& device);

// What carries the requests to the DTU, for the hint of a message that it
// did not answer: "the RS-485 wiring" of a serial line, "the network" for a
// tcp:// address.
std::string wayToTheDtu(const std::string& device);

// "PATH at unit N", for messages about the DTU.
std::string linkDescription(const DtuctlConfig& config);

// True when the device path leads nowhere (an unplugged adapter).
bool deviceIsGone(const std::string& device);

// True when waiting on this line is pointless: the device path is gone (an
// unplugged adapter) or the line failed at once instead of timing out. Only
// a new line, opened once the device is back, can answer then.
bool lineIsGone(const std::string& device, int error);

// "the serial line PATH is in use by pid 1234 (dtud)", for a lock that was
// not taken.
std::string lockProblem(const std::string& device, const LineLock& lock);

#endif

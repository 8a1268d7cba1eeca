#ifndef HOYMILES_DTUCTL_DTU_LINK_H
#define HOYMILES_DTUCTL_DTU_LINK_H

#include <memory>
#include <string>
#include <vector>

#include "dtu.h"
#include "options.h"

// The DTU named on the command line: opened and discovered, then refreshed,
// with the failures told apart the way a user has to act on them.

struct OpenedDtu {
  // Empty when the DTU could not be used.
  std::unique_ptr<Dtu> dtu;
  // exitStatus::noAnswer or unknownSerial when `dtu` is empty.
  int status = 0;
  // The one line to show for that, with what to try.
  std::string problem;
};

// Checks the device, opens the line, discovers the plant and checks the
// serial numbers of --serial. Prints nothing itself, so watch can call it
// again and again while the adapter is away.
OpenedDtu openDtu(const DtuctlConfig& config);

struct PlantAnswer {
  // False when no chosen microinverter was read whole, so the listing would
  // only show old values.
  bool answered = true;
  // errno of the failed transaction, when it did not answer.
  int error = 0;
};

// One plant-wide refresh (every microinverter, in runs of blocks); judged
// on the microinverters in `serials` (empty: all).
PlantAnswer refreshPlant(Dtu& dtu, const std::vector<long long>& serials);

// Why a read or a write on `device` got no answer, in a few words; `error`
// is the errno of the failed transaction.
std::string whyNoAnswer(const std::string& device, int error);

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

// Closes the line but keeps the plant for the listing, and releases the
// device: an adapter that is plugged in again gets its old name only once
// no one holds the old one.
void closeLine(Dtu& dtu);

// Counts a refresh that could not even be sent: its data and status reads
// both failed, as Microinverter::age counts a refresh on a silent line.
void ageAsFailedRefresh(Dtu& dtu);

#endif

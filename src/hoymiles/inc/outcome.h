#ifndef HOYMILES_OUTCOME_H
#define HOYMILES_OUTCOME_H

#include <modbus/modbus.h>

#include <cerrno>
#include <string>
#include <vector>

// What a call on the DTU did on the line, for the caller to act on and to
// print as it sees fit. An errno of 0 means that nothing failed; any other
// value is the errno of the first failed transaction (a libmodbus error
// code such as EMBXILADD, or a system one such as ETIMEDOUT or EIO), to be
// told apart with modbus_strerror.

// What a refresh reads. dataOnly: the data blocks, each microinverter's
// status as fresh as its last status read (see
// Microinverter::countDataOnlyRefresh). There is no status-only refresh:
// values come only from a refresh's reads of the data blocks, never from
// discovery's, so the refresh after a discovery reads both kinds.
enum class RefreshScope { dataAndStatus, dataOnly };

// True for an exception reply: the DTU (or the unit behind it) answered and
// refused, so the request reached it and was not carried out.
inline bool isModbusException(int error) { return error >= EMBXILFUN && error <= EMBXGTAR; }

// True for the errors of a line that no longer carries anything: a
// pseudo-terminal whose other side closed, a USB adapter pulled out, a
// closed descriptor, a network connection reset. Only a line opened anew
// can answer after them; any other error may pass with the next request.
inline bool lineIsGone(int error) {
  switch (error) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case ECONNRESET:
    case EPIPE:
    case EBADF:
      return true;
    default:
      return false;
  }
}

// One microinverter's part of a refresh.
struct MicroinverterRefresh {
  long long serialNumber = 0;
  // Every data block of its ports was read, and each carried the block
  // marker, this serial number and the port number discovery saw.
  bool dataRead = false;
  // Every status block of its ports was read.
  bool statusRead = false;
  // The first failure among its reads, 0 when none failed.
  int error = 0;

  // Its values all come from this refresh.
  bool fresh() const { return dataRead && statusRead; }
};

// One refresh of some or all microinverters.
//
// A value it reports fresh is its own port's: a data block is decoded only
// when it carries its microinverter's serial number and port number, and
// a status reply (which carries neither) never meets a request of its
// length but its own, since no two status requests of a refresh follow one
// another and no request after a status request expects a reply of the
// same length. The limit that remains: a DTU that holds a status reply
// back past the whole exchange of the request after it (answering that one
// first) and then sends it while a later status request of the same length
// waits would have it taken for that request's answer.
struct RefreshOutcome {
  // The microinverters refreshed, in discovery order.
  std::vector<MicroinverterRefresh> microinverters;
  // A data block carried another serial number or another port number than
  // discovery found there: the DTU's map changed, and only a new discovery
  // gives a true plant.
  bool foreignBlock = false;
  // The line gave no byte at all to any request of this refresh. A refresh
  // also stops early on a line it takes for dead (see Dtu::updatePlant); the
  // microinverters it did not read are then not fresh.
  bool lineSilent = false;
  // The first failure of the whole refresh, 0 when none failed.
  int error = 0;

  // Every microinverter refreshed is fresh (true for an empty refresh).
  bool allFresh() const {
    for (const auto& microinverter : microinverters) {
      if (!microinverter.fresh()) {
        return false;
      }
    }
    return true;
  }
  // At least one microinverter refreshed is fresh.
  bool anyFresh() const {
    for (const auto& microinverter : microinverters) {
      if (microinverter.fresh()) {
        return true;
      }
    }
    return false;
  }
  // The part of the microinverter with this serial number, or null.
  const MicroinverterRefresh* find(long long serialNumber) const {
    for (const auto& microinverter : microinverters) {
      if (microinverter.serialNumber == serialNumber) {
        return &microinverter;
      }
    }
    return nullptr;
  }
};

// One status write to one microinverter.
struct WriteOutcome {
  long long serialNumber = 0;
  // The DTU answered with the echo of the register and the value written.
  bool acknowledged = false;
  // 0 when acknowledged; otherwise why not. An exception reply (errno from
  // EMBXILFUN to EMBXGTAR) is the DTU refusing; EINVAL means nothing was
  // sent (no status value of that name); anything else means the write may
  // or may not have reached the microinverter.
  int error = 0;
};

// A write to several microinverters, one write each, in the selection's order.
struct FleetWriteOutcome {
  std::vector<WriteOutcome> microinverters;

  bool allAcknowledged() const {
    for (const auto& microinverter : microinverters) {
      if (!microinverter.acknowledged) {
        return false;
      }
    }
    return true;
  }
};

// How the walk over the DTU's data blocks ended.
struct DiscoveryOutcome {
  // The walk ran until the DTU said there was no further block (an
  // exception reply or a block without the marker) or the register space
  // ended. False when it never ran (no line) or stopped on a failure.
  bool complete = false;
  // Where an incomplete walk stopped: the address of the data block it
  // could not take, and why ("no reply within the time-out", "the serial
  // number words are not decimal digits", ...). `error` is the errno of
  // the failed read, 0 when the cause was not a failed transaction.
  int stoppedAt = 0;
  int error = 0;
  std::string cause;
};

#endif

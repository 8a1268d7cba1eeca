#ifndef HOYMILES_PLANT_REFRESH_H
#define HOYMILES_PLANT_REFRESH_H

#include <modbus/modbus.h>

#include <cstddef>
#include <vector>

#include "microinverter.h"
#include "outcome.h"

// How the line went over one refresh, which may take several plans (one a
// microinverter when each is refreshed on its own).
struct RefreshLine {
  explicit RefreshLine(modbus_t* modbus) : modbus(modbus) {}

  modbus_t* modbus;
  // Some request of the refresh got at least one byte back.
  bool answered = false;
  // Some request got no byte at all.
  bool anySilent = false;
  // The latest request got none.
  bool latestSilent = false;
  // The line is taken for dead: the rest of the refresh is not sent.
  bool givenUp = false;
  // A foreign block ends the refresh too: for a plant not yet confirmed,
  // whose map a foreign block already shows to be wrong.
  bool stopAtForeignBlock = false;
};

// Reads the data and status blocks of a selection of microinverters in as
// few requests as the DTU's map allows.
//
// Every port is read at its own block addresses, in runs of consecutive
// blocks: up to 5 data blocks (125 registers) and up to 20 status blocks
// (120 registers) a request, across the microinverters of the selection.
// A data block is decoded only when it carries the block marker, its
// microinverter's serial number and the port number discovery saw there.
//
// Status blocks carry no serial or port number, so a status reply could
// pass for the answer to another status request of the same length. Each
// status run is therefore read right after the data runs of its blocks:
// no two status requests are ever sent one after the other, and every
// request that follows a status request expects a reply of another length
// (a data run, 25 to 125 registers, is never a whole number of status
// blocks) or another function or unit. A status reply that comes late,
// twice, or in answer to the next request meets a request it cannot fit.
// What remains: a reply held back past the whole exchange of the request
// after it (the DTU answered that one first) can still be taken for the
// answer to a later status request of the same length.
//
// A request that gets no byte at all within the response time-out right
// after another such request (the second one after the settle) means the
// line is dead: the rest of the refresh is not sent and counts as failed,
// so an outage costs two time-outs and two settles rather than one of each
// for every run. A single silent request costs only the blocks it was for.
//
// The plan is made once, for the microinverters as they are then.
class PlantRefresh {
 public:
  // `stopAtFirstFailure`: a microinverter's data (or status) read ends at
  // its first failed run, as its own refresh always has.
  explicit PlantRefresh(std::vector<Microinverter*> selection, bool stopAtFirstFailure = false);

  // One whole refresh: data and status runs interleaved, then each
  // microinverter's age.
  // A scope without one kind leaves those blocks unread, and each part then
  // tells whether the microinverter's latest read of that kind succeeded.
  RefreshOutcome run(modbus_t* modbus, RefreshScope scope = RefreshScope::dataAndStatus,
                     bool stopAtForeignBlock = false);
  // The same as part of a longer refresh: appends this selection's parts
  // to `outcome`.
  void run(RefreshLine& line, RefreshOutcome& outcome,
           RefreshScope scope = RefreshScope::dataAndStatus);

  // The halves, for a microinverter's own reads; they leave the age alone.
  // The selection's parts of `outcome` start at `firstPart`. A status read
  // on its own sends its runs one after the other.
  void readData(RefreshLine& line, RefreshOutcome& outcome, std::size_t firstPart);
  void readStatus(RefreshLine& line, RefreshOutcome& outcome, std::size_t firstPart);
  // Appends one part for each microinverter of the selection, all read
  // until a read fails; answers the index of the first.
  std::size_t addParts(RefreshOutcome& outcome) const;

  // Requests one refresh needs when nothing fails: data runs, then status runs.
  std::size_t requestCount() const { return dataRuns.size() + statusRuns.size(); }

 private:
  struct PortRef {
    std::size_t microinverter;  // in the selection
    std::size_t port;
  };
  struct Run {
    int address;
    std::vector<PortRef> ports;  // in block order
  };
  // One request of a whole refresh: a data run or a status run.
  struct Step {
    bool status;
    std::size_t run;  // in dataRuns or statusRuns
  };

  std::vector<Run> plan(bool status) const;
  // Orders the runs of a whole refresh into `steps`.
  void interleave();
  // Reads the steps of the kinds asked for, in order.
  void readSteps(RefreshLine& line, RefreshOutcome& outcome, std::size_t firstPart, bool data,
                 bool status);
  // Decodes a data run read; false when a block was not its port's own.
  bool decodeData(RefreshLine& line, const Run& run, uint16_t* registers, RefreshOutcome& outcome,
                  std::size_t firstPart);
  void decodeStatus(const Run& run, uint16_t* registers);
  // Reads one run; false when it failed (errno set). Keeps `line` up to date.
  static bool readRun(RefreshLine& line, const Run& run, int blockSize, uint16_t* registers);
  static void noteFailure(RefreshOutcome& outcome, std::size_t part, int error);
  // Marks the ports of a run that was not read.
  static void failRun(const Run& run, RefreshOutcome& outcome, std::size_t firstPart, bool status,
                      int error);

  std::vector<Microinverter*> selection;
  bool stopAtFirstFailure;
  std::vector<Run> dataRuns;
  std::vector<Run> statusRuns;
  std::vector<Step> steps;
};

#endif

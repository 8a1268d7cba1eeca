/*
 * Plans a fixed list of Modbus reads over the ports of the selected microinverters, replays it on
 * each refresh and decodes the replies into those ports. Construction merges neighbouring register
 * blocks into runs and puts data and status runs into one list of steps. A refresh adds one entry
 * per microinverter to the outcome, walks the steps, clears flags in the entries where a read
 * failed, and then updates the microinverters' own counts. The line state passes from read to
 * read, so once it is given up the remaining reads fail without a request. Runs refer to ports by
 * index through raw pointers, so the microinverters must outlive the plan and keep their port
 * lists in order.
 */
#include "plantRefresh.h"

#include <algorithm>
#include <cerrno>

#include "modbusLine.h"
#include "registerMap.h"

namespace {

using namespace registerMap;

}  // namespace

PlantRefresh::PlantRefresh(std::vector<Microinverter*> selection, bool stopAtFirstFailure)
    : selection(std::move(selection)), stopAtFirstFailure(stopAtFirstFailure) {
  // plan reads the member. In this body the bare name `selection` means the parameter, which has
  // already been moved from.
  dataRuns = plan(false);
  statusRuns = plan(true);
  // Steps hold indices into both run lists, so this comes after the two plans, and neither list
  // may change afterwards.
  interleave();
}

void PlantRefresh::interleave() {
  // Each status run goes right after the data run that holds its last
  // block. Runs of both kinds start again at every gap in the map, and a
  // status run holds four data runs' blocks, so between two status runs
  // there is always a data run, whose reply is of another length.
  const auto dataRunHolding = [this](const PortRef& ref) {
    for (std::size_t d = 0; d < dataRuns.size(); ++d) {
      for (const PortRef& other : dataRuns[d].ports) {
        if (other.microinverter == ref.microinverter && other.port == ref.port) {
          return d;
        }
      }
    }
    // Not reached while both plans list the same ports. As a fallback the index lies past every
    // data run, which leaves the status run to the last loop of interleave.
    return dataRuns.size();
  };
  steps.reserve(dataRuns.size() + statusRuns.size());
  std::size_t next = 0;
  std::size_t nextAfter =
      next < statusRuns.size() ? dataRunHolding(statusRuns[next].ports.back()) : 0;
  for (std::size_t d = 0; d < dataRuns.size(); ++d) {
    steps.push_back({false, d});
    // With data runs 0 to 3 and a status run whose last block is in run 3, the steps are data 0,
    // 1, 2, 3, then status 0. The test is `<=` so that a status run whose data run has already
    // passed still goes out here.
    while (next < statusRuns.size() && nextAfter <= d) {
      steps.push_back({true, next++});
      nextAfter = next < statusRuns.size() ? dataRunHolding(statusRuns[next].ports.back()) : 0;
    }
  }
  for (; next < statusRuns.size(); ++next) {
    steps.push_back({true, next});
  }
}

// Sorts the ports by block address and cuts the list into runs, each read with one request. Ports
// of different microinverters may share a run, so one failed request can touch several of them.
std::vector<PlantRefresh::Run> PlantRefresh::plan(bool status) const {
  const int blockSize = status ? statusBlockSize : dataBlockSize;
  const std::size_t blocksPerRead = status ? statusBlocksPerRead : dataBlocksPerRead;
  auto addressOf = [&](const PortRef& ref) {
    const Port& port = selection[ref.microinverter]->ports[ref.port];
    return status ? port.statusPortStartAddress : port.portStartAddress;
  };

  std::vector<PortRef> ports;
  for (std::size_t m = 0; m < selection.size(); ++m) {
    for (std::size_t p = 0; p < selection[m]->ports.size(); ++p) {
      ports.push_back({m, p});
    }
  }
  // Ports with equal addresses keep the order of the selection. The second of them cannot extend
  // the run that holds the first, so it starts a run of its own.
  std::stable_sort(ports.begin(), ports.end(),
                   [&](const PortRef& a, const PortRef& b) { return addressOf(a) < addressOf(b); });

  std::vector<Run> runs;
  for (const PortRef& ref : ports) {
    const int address = addressOf(ref);
    // A port joins only if its block starts exactly where the run ends: with blocks of, say, 20
    // registers, a run at 1000 holding 3 blocks takes only a port at 1060. Decoding relies on
    // this, since it finds block i at i times the block size.
    const bool extendsLast =
        !runs.empty() && runs.back().ports.size() < blocksPerRead &&
        address == runs.back().address + static_cast<int>(runs.back().ports.size()) * blockSize;
    if (extendsLast) {
      runs.back().ports.push_back(ref);
    } else {
      runs.push_back({address, {ref}});
    }
  }
  return runs;
}

// Appends the entries in selection order and returns the index of the first, so the entry of
// selection[m] is at that index plus m, even if the outcome already held others.
std::size_t PlantRefresh::addParts(RefreshOutcome& outcome) const {
  const std::size_t first = outcome.microinverters.size();
  for (const Microinverter* microinverter : selection) {
    MicroinverterRefresh part;
    part.serialNumber = microinverter->serialNumber;
    // Both flags start true because reading only ever clears them. A microinverter is thus marked
    // as failed as soon as one of its blocks is.
    part.dataRead = true;
    part.statusRead = true;
    outcome.microinverters.push_back(part);
  }
  return first;
}

RefreshOutcome PlantRefresh::run(modbus_t* modbus, RefreshScope scope, bool stopAtForeignBlock) {
  RefreshLine line(modbus);
  line.stopAtForeignBlock = stopAtForeignBlock;
  RefreshOutcome outcome;
  run(line, outcome, scope);
  return outcome;
}

// Adds to the outcome and line it is given, so a line given up in an earlier call stays given up
// in this one.
void PlantRefresh::run(RefreshLine& line, RefreshOutcome& outcome, RefreshScope scope) {
  const std::size_t first = addParts(outcome);
  if (scope == RefreshScope::dataAndStatus) {
    readSteps(line, outcome, first, true, true);
  } else {
    readData(line, outcome, first);
  }
  for (std::size_t m = 0; m < selection.size(); ++m) {
    MicroinverterRefresh& part = outcome.microinverters[first + m];
    Microinverter& microinverter = *selection[m];
    const bool noPorts = microinverter.ports.empty();
    switch (scope) {
      case RefreshScope::dataAndStatus:
        microinverter.countRefresh(part.dataRead, part.statusRead);
        break;
      case RefreshScope::dataOnly:
        // This scope reads no status, so the flag comes from the microinverter's own record. One
        // without ports has nothing to read and counts as read.
        part.statusRead = microinverter.statusReadLatest() || noPorts;
        microinverter.countDataOnlyRefresh(part.dataRead);
        break;
    }
  }
}

// On failure the reason is left in errno, which readSteps picks up straight after the call. Once
// the line is given up, no request is sent and the run fails as a time-out.
bool PlantRefresh::readRun(RefreshLine& line, const Run& run, int blockSize, uint16_t* registers) {
  if (line.givenUp) {
    errno = ETIMEDOUT;
    return false;
  }
  bool silent = false;
  const int count = static_cast<int>(run.ports.size()) * blockSize;
  const bool read =
      modbusLine::readInputRegisters(line.modbus, run.address, count, registers, &silent) != -1;
  const int error = errno;
  // One lost reply costs the blocks it was for; only a second request in a
  // row that gets no byte either, after the settle, makes the line dead.
  if (silent && line.latestSilent) {
    line.givenUp = true;
  }
  line.answered = line.answered || !silent;
  line.anySilent = line.anySilent || silent;
  // Set after the check above, which needs the value of the previous request. Silent, answered,
  // silent goes on; silent twice in a row gives up.
  line.latestSilent = silent;
  errno = error;
  return read;
}

// Only the first error is kept, both for the microinverter and for the whole outcome; 0 stands for
// none so far.
void PlantRefresh::noteFailure(RefreshOutcome& outcome, std::size_t part, int error) {
  if (outcome.microinverters[part].error == 0) {
    outcome.microinverters[part].error = error;
  }
  if (outcome.error == 0) {
    outcome.error = error;
  }
}

void PlantRefresh::failRun(const Run& run, RefreshOutcome& outcome, std::size_t firstPart,
                           bool status, int error) {
  for (const PortRef& ref : run.ports) {
    MicroinverterRefresh& part = outcome.microinverters[firstPart + ref.microinverter];
    (status ? part.statusRead : part.dataRead) = false;
    noteFailure(outcome, firstPart + ref.microinverter, error);
  }
}

void PlantRefresh::readData(RefreshLine& line, RefreshOutcome& outcome, std::size_t firstPart) {
  readSteps(line, outcome, firstPart, true, false);
}

void PlantRefresh::readStatus(RefreshLine& line, RefreshOutcome& outcome, std::size_t firstPart) {
  readSteps(line, outcome, firstPart, false, true);
}

void PlantRefresh::readSteps(RefreshLine& line, RefreshOutcome& outcome, std::size_t firstPart,
                             bool data, bool status) {
  uint16_t registers[maxRegistersPerRead];
  bool dataFailed = false;
  bool statusFailed = false;
  for (const Step& step : steps) {
    if ((step.status && !status) || (!step.status && !data)) {
      continue;
    }
    // Data and status failures are tracked apart: with stopAtFirstFailure a failed data run ends
    // the data steps but leaves the status steps to go on.
    bool& failed = step.status ? statusFailed : dataFailed;
    if (failed && stopAtFirstFailure) {
      continue;
    }
    const Run& run = (step.status ? statusRuns : dataRuns)[step.run];
    if (!readRun(line, run, step.status ? statusBlockSize : dataBlockSize, registers)) {
      failRun(run, outcome, firstPart, step.status, errno);
      failed = true;
      continue;
    }
    if (step.status) {
      decodeStatus(run, registers);
    } else {
      // decodeData has to stand left of `||`. The other way round, an earlier failure would
      // short-circuit the call and leave this reply undecoded.
      failed = !decodeData(line, run, registers, outcome, firstPart) || failed;
    }
  }
  outcome.lineSilent = line.anySilent && !line.answered;
}

bool PlantRefresh::decodeData(RefreshLine& line, const Run& run, uint16_t* registers,
                              RefreshOutcome& outcome, std::size_t firstPart) {
  bool allOwn = true;
  for (std::size_t i = 0; i < run.ports.size(); ++i) {
    const PortRef& ref = run.ports[i];
    Microinverter& owner = *selection[ref.microinverter];
    Port& port = owner.ports[ref.port];
    const uint16_t* block = registers + i * dataBlockSize;
    // Checked before decoding, because decoding overwrites the port's values. A port that gets a
    // foreign block keeps its earlier ones.
    if (owner.ownsBlock(block) && port.carriesItsPortNumber(block)) {
      port.setParametersFromMicroinverterArray(registers, static_cast<int>(i) * dataBlockSize);
    } else {
      // The DTU's map is not the one discovery found.
      outcome.foreignBlock = true;
      outcome.microinverters[firstPart + ref.microinverter].dataRead = false;
      noteFailure(outcome, firstPart + ref.microinverter, EMBBADDATA);
      allOwn = false;
      // Giving up here stops later requests only; the remaining blocks of this reply are already
      // in memory and are still checked and decoded.
      line.givenUp = line.givenUp || line.stopAtForeignBlock;
    }
  }
  return allOwn;
}

void PlantRefresh::decodeStatus(const Run& run, uint16_t* registers) {
  for (std::size_t i = 0; i < run.ports.size(); ++i) {
    const PortRef& ref = run.ports[i];
    selection[ref.microinverter]->ports[ref.port].setStatusesFromMicroinverterArray(
        registers, static_cast<int>(i) * statusBlockSize);
  }
}

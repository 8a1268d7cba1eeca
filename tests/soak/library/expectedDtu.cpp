/*
 * Follows a client's request log against a model of the plant and keeps the state a correct client
 * should hold after it. An operation that sends requests hands the log to begin, plays its
 * requests through transact or refreshTransact, and finishes with end, which reports requests left
 * over. transact combines the plant's answer with the fault planned for that log position, so
 * expected readings, ages and failures reflect the faults the client met. A request that breaks
 * the rules adds to problems, sets lost and throws Diverged, which the operation catches to stop
 * early. Discovery has to run first, because refreshes, writes and listings work on the
 * microinverters it found.
 */
#include "expectedDtu.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>

#include "streamCapture.h"

namespace soak {

namespace {

constexpr int dataBlockSize = 25;
constexpr int statusBlockSize = 6;
constexpr int discoveryWords = 19;
constexpr int sunspecWords = 20;
// Five data blocks fill a read exactly: 5 * 25 = 125 registers.
constexpr std::size_t dataBlocksPerRead = 5;
// Twenty status blocks take 120 registers; one more would make 126, over maxReadCount.
constexpr std::size_t statusBlocksPerRead = 20;
constexpr std::uint16_t blockMarker = 12;
constexpr int maxReadCount = 125;
constexpr int discoveryAttempts = 3;

// The casts keep the low 16 bits, so callers have to pass addresses up to 0xFFFF; discover ends
// its walk in time for that.
sim::Request request(std::uint8_t unit, std::uint8_t function, int address, int value) {
  return {unit, function, static_cast<std::uint16_t>(address), static_cast<std::uint16_t>(value)};
}

std::string describe(const sim::Request& request) {
  std::ostringstream text;
  text << request;
  return text.str();
}

// A block whose serial number cannot be decoded belongs to nobody, even with the right marker.
bool owns(const std::uint16_t* block, long long serialNumber) {
  long long found = 0;
  return block[0] == blockMarker && decodeSerial(block + 1, found) && found == serialNumber;
}

// The SunSpec manufacturer text: words 4 to 19, each byte as its number and a blank.
std::string manufacturerOf(const std::vector<std::uint16_t>& words) {
  std::string text;
  // High byte first: the word 0x4150 adds "65 80 ". All 20 words have to be there, so discover
  // calls this only after a read that succeeded.
  for (int k = 4; k < sunspecWords; ++k) {
    text += std::to_string(words[static_cast<std::size_t>(k)] >> 8) + " " +
            std::to_string(words[static_cast<std::size_t>(k)] & 0xFF) + " ";
  }
  return text;
}

}  // namespace

// Reads three words as twelve decimal digits, four bits each, highest first: 0x1161, 0x2345,
// 0x6789 give 116123456789. A digit above 9 returns false and leaves serialNumber untouched.
bool decodeSerial(const std::uint16_t* words, long long& serialNumber) {
  long long value = 0;
  for (int k = 0; k < 3; ++k) {
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (words[k] >> shift) & 0xF;
      if (digit > 9) {
        return false;
      }
      value = value * 10 + digit;
    }
  }
  serialNumber = value;
  return true;
}

ExpectedDtu::ExpectedDtu(PlantMap& map, const FaultPlan& faults) : map(map), faults(faults) {}

// Keeps a pointer, so requests has to stay alive and in place until the operation is over. next is
// not reset: the log must be the whole one, with new requests appended, and checking goes on where
// the last operation stopped. A closed line stays closed too.
void ExpectedDtu::begin(const std::vector<sim::Request>& requests) {
  log = &requests;
  cost = {};
}

// Once the line has closed, requests beyond the expected ones are no longer counted as a
// deviation.
void ExpectedDtu::end() {
  if (!closed && next < log->size()) {
    problems.push_back("the client sent " + std::to_string(log->size() - next) +
                       " request(s) more than its rules call for, the first " +
                       describe((*log)[next]) + " at log position " + std::to_string(next));
    lost = true;
  }
}

// Plays one request the client should have sent and returns what the client got to see of it. On a
// mismatch next stays where it is, so the message and any later look at the log refer to the same
// entry.
Outcome ExpectedDtu::transact(const sim::Request& wanted) {
  if (closed) {
    // Nothing reaches a device whose line is gone.
    ++cost.failed;
    // Counted as a failed request, though the log is not consulted and next does not move.
    return {};
  }
  if (next >= log->size()) {
    problems.push_back("the client sent nothing where its rules call for " + describe(wanted) +
                       " at log position " + std::to_string(next));
    lost = true;
    throw Diverged{};
  }
  const sim::Request& sent = (*log)[next];
  if (sent != wanted) {
    problems.push_back("at log position " + std::to_string(next) + " the client sent " +
                       describe(sent) + " where its rules call for " + describe(wanted));
    lost = true;
    throw Diverged{};
  }
  // The fault is looked up by the position under which FaultPlan::arm stored it, so next may only
  // advance after this.
  Outcome outcome = outcomeOf(sent, map.answer(sent), faults.at(next));
  ++next;
  // A write can land although it failed for the client: with a bad CRC, a cut reply or a late one
  // the device has already acted. The map has to change then too, or later answers would be wrong.
  if (outcome.writeLanded) {
    map.apply(sent);
  }
  if (outcome.closesLine) {
    closed = true;
  }
  ++(outcome.succeeded ? cost.succeeded : cost.failed);
  return outcome;
}

// The pointer leads into expected and may become invalid when a microinverter is added, so
// discover looks it up again after its push_back.
ExpectedMicroinverter* ExpectedDtu::find(long long serialNumber) {
  for (auto& microinverter : expected) {
    if (microinverter.serialNumber == serialNumber) {
      return &microinverter;
    }
  }
  return nullptr;
}

// An empty selection means all microinverters in the order they were found. Any other is returned
// as it is, with unknown serial numbers and duplicates; one named twice is refreshed twice.
std::vector<long long> ExpectedDtu::selected(const std::vector<long long>& selection) const {
  if (!selection.empty()) {
    return selection;
  }
  std::vector<long long> all;
  for (const auto& microinverter : expected) {
    all.push_back(microinverter.serialNumber);
  }
  return all;
}

// Walks the data blocks upwards from dataBase in steps of 25 registers. The walk ends at an
// exception reply, a missing marker, an undecodable serial number, three spent attempts or the top
// of the address range; what was found until then stays in expected.
void ExpectedDtu::discover(const std::vector<sim::Request>& requests) {
  begin(requests);
  std::vector<std::pair<long long, std::uint16_t>> seen;
  try {
    for (int address = PlantMap::dataBase;;) {
      // A read that fails without an exception reply, or repeats a port
      // already found, is tried twice more.
      Outcome block;
      bool taken = false;
      long long serialNumber = 0;
      for (int attempt = 0; attempt < discoveryAttempts && !taken; ++attempt) {
        block = transact(request(map.dtuUnit, 0x03, address, discoveryWords));
        if (!block.succeeded) {
          // An exception reply ends the walk without another try. Exception codes outside 1 to 11
          // do not set this flag and are retried like a bad CRC.
          if (block.exceptionReply) {
            return end();
          }
          continue;
        }
        if (block.words[0] != blockMarker) {
          return end();
        }
        if (!decodeSerial(&block.words[1], serialNumber)) {
          undecodableAt = address;
          return end();
        }
        // Word 4 tells the ports of one microinverter apart, so only the pair shows whether a
        // reply repeats an earlier block.
        const std::pair<long long, std::uint16_t> pair{serialNumber, block.words[4]};
        taken = std::find(seen.begin(), seen.end(), pair) == seen.end();
      }
      if (!taken) {
        return end();
      }
      seen.emplace_back(serialNumber, block.words[4]);
      // Only the first port of a microinverter brings a SunSpec read, right after its data block
      // in the log. It is not retried: a failure leaves the manufacturer empty and the walk goes
      // on.
      if (find(serialNumber) == nullptr) {
        const Outcome sunspec = transact(request(map.sunspecUnit, 0x03, 0, sunspecWords));
        ExpectedMicroinverter microinverter;
        microinverter.serialNumber = serialNumber;
        microinverter.firstDataBlockAddress = address;
        microinverter.firstStatusBlockAddress = Port::statusAddressFor(address);
        microinverter.manufacturer = sunspec.succeeded ? manufacturerOf(sunspec.words) : "";
        expected.push_back(microinverter);
      }
      std::vector<std::uint16_t> words = block.words;
      // Discovery reads only 19 words; six zeros fill them up to a whole data block.
      words.resize(dataBlockSize);
      // The walk identifies the port; its readings wait for a refresh.
      Port port(address);
      port.identifyFrom(words.data(), 0);
      find(serialNumber)->ports.push_back(port);
      address += dataBlockSize;
      // The next block has to end at 0xFFFF at the latest, or its addresses would no longer fit
      // into 16 bits.
      if (address + dataBlockSize - 1 > 0xFFFF) {
        break;
      }
    }
  } catch (const Diverged&) {
    return;
  }
  end();
}

// Six data blocks in a row become a run of five and a run of one; a gap in the addresses starts a
// new run earlier.
std::vector<ExpectedDtu::Run> ExpectedDtu::plan(const std::vector<std::size_t>& chosen,
                                                bool status) const {
  // Runs of consecutive blocks by address, across the chosen microinverters.
  const int blockSize = status ? statusBlockSize : dataBlockSize;
  const std::size_t perRead = status ? statusBlocksPerRead : dataBlocksPerRead;
  auto addressOf = [&](const Ref& ref) {
    const Port& port = expected[ref.microinverter].ports[ref.port];
    return status ? port.statusPortStartAddress : port.portStartAddress;
  };
  std::vector<Ref> refs;
  for (std::size_t m : chosen) {
    for (std::size_t p = 0; p < expected[m].ports.size(); ++p) {
      refs.push_back({m, p});
    }
  }
  std::stable_sort(refs.begin(), refs.end(),
                   [&](const Ref& a, const Ref& b) { return addressOf(a) < addressOf(b); });
  std::vector<Run> runs;
  for (const Ref& ref : refs) {
    // A block joins only if it starts exactly where the run ends: a run of three data blocks from
    // address 1000 takes the one at 1075. Two blocks with the same address therefore end up in
    // different runs.
    if (!runs.empty() && runs.back().ports.size() < perRead &&
        addressOf(ref) ==
            runs.back().address + static_cast<int>(runs.back().ports.size()) * blockSize) {
      runs.back().ports.push_back(ref);
    } else {
      runs.push_back({addressOf(ref), {ref}});
    }
  }
  return runs;
}

Outcome ExpectedDtu::refreshTransact(const sim::Request& wanted) {
  // A dead line: two silent requests in a row. The rest is not sent.
  if (givenUp) {
    // Unlike requests on a closed line, these are not counted in cost.
    return {};
  }
  const Outcome outcome = transact(wanted);
  // The two silences have to follow each other directly: silent, bad CRC, silent does not give up,
  // because the bad CRC clears latestSilent. The test needs the value from the request before, so
  // latestSilent is updated only afterwards.
  if (outcome.silent && !closedBefore && latestSilent) {
    givenUp = true;
  }
  answered = answered || !outcome.silent || closedBefore;
  latestSilent = outcome.silent && !closedBefore;
  // Set last, so that the request that closes the line still counts as sent on an open one.
  closedBefore = closed;
  return outcome;
}

// Silence is counted afresh for each refresh, but a line closed earlier is still closed.
void ExpectedDtu::startRefresh() {
  givenUp = false;
  answered = false;
  latestSilent = false;
  closedBefore = closed;
}

// failed is indexed like expected and works both ways: with stopAtFirstFailure, a failure already
// marked there ends the call before its first request. That is how updateMicroinverters carries a
// failure from one run to the next.
void ExpectedDtu::readRuns(const std::vector<Run>& runs, bool status, bool stopAtFirstFailure,
                           std::vector<char>& failed) {
  const int blockSize = status ? statusBlockSize : dataBlockSize;
  // A microinverter's reads of one kind end at its first failure.
  bool anyFailed = std::find(failed.begin(), failed.end(), 1) != failed.end();
  for (const Run& run : runs) {
    if (anyFailed && stopAtFirstFailure) {
      break;
    }
    const Outcome batch = refreshTransact(
        request(map.dtuUnit, 0x04, run.address, static_cast<int>(run.ports.size()) * blockSize));
    std::vector<std::uint16_t> words = batch.words;
    for (std::size_t i = 0; i < run.ports.size(); ++i) {
      const Ref& ref = run.ports[i];
      ExpectedMicroinverter& owner = expected[ref.microinverter];
      Port& port = owner.ports[ref.port];
      // Tested before the words are used, since a failed read need not have brought any. Each
      // microinverter with a port in the run is marked.
      if (!batch.succeeded) {
        failed[ref.microinverter] = 1;
        anyFailed = true;
      } else if (status) {
        port.setStatusesFromMicroinverterArray(words.data(), static_cast<int>(i) * blockSize);
      } else {
        std::uint16_t* block = words.data() + i * dataBlockSize;
        // A block with a foreign serial number or port number leaves its port's old readings in
        // place. The other blocks of the same read are still taken.
        if (owns(block, owner.serialNumber) && port.carriesItsPortNumber(block)) {
          port.setParametersFromMicroinverterArray(block, 0);
        } else {
          failed[ref.microinverter] = 1;
          anyFailed = true;
        }
      }
    }
  }
}

// The age grows by one for each kind that failed: from 3 it goes to 5 if both failed, to 4 if one
// did, and back to 0 if both were read.
void ExpectedDtu::countRefresh(ExpectedMicroinverter& microinverter, bool dataRead,
                               bool statusRead) {
  // Failed reads since the last refresh that read both data and status.
  if (microinverter.ports.empty()) {
    return;
  }
  microinverter.latestDataRead = dataRead;
  microinverter.age += dataRead ? 0 : 1;
  if (!statusRead) {
    ++microinverter.age;
  } else if (dataRead) {
    microinverter.age = 0;
  }
}

void ExpectedDtu::updateMicroinverters(const std::vector<long long>& selection,
                                       const std::vector<sim::Request>& requests) {
  begin(requests);
  startRefresh();
  try {
    for (long long serialNumber : selected(selection)) {
      for (std::size_t m = 0; m < expected.size(); ++m) {
        if (expected[m].serialNumber != serialNumber) {
          continue;
        }
        // readRuns indexes these by position in expected, hence the full size, though only slot m
        // is used here.
        std::vector<char> dataFailed(expected.size(), 0);
        std::vector<char> statusFailed(expected.size(), 0);
        // Each status run right after the data run that holds its last block.
        const std::vector<Run> dataRuns = plan({m}, false);
        const std::vector<Run> statusRuns = plan({m}, true);
        std::size_t nextStatus = 0;
        for (std::size_t d = 0; d < dataRuns.size(); ++d) {
          // Data and status failures are kept apart, so a failed data read stops further data
          // reads but not the status reads.
          readRuns({dataRuns[d]}, false, true, dataFailed);
          // With eight ports in a row there are data runs of five and three but one status run of
          // eight. Its last port is in the second data run, so the status read comes after both.
          for (; nextStatus < statusRuns.size(); ++nextStatus) {
            const Ref& last = statusRuns[nextStatus].ports.back();
            const bool inThisRun =
                std::any_of(dataRuns[d].ports.begin(), dataRuns[d].ports.end(),
                            [&](const Ref& ref) { return ref.port == last.port; });
            if (!inThisRun) {
              break;
            }
            readRuns({statusRuns[nextStatus]}, true, true, statusFailed);
          }
        }
        // Status runs the loop above did not get to are read at the end, in address order.
        for (; nextStatus < statusRuns.size(); ++nextStatus) {
          readRuns({statusRuns[nextStatus]}, true, true, statusFailed);
        }
        countRefresh(expected[m], dataFailed[m] == 0, statusFailed[m] == 0);
        break;
      }
    }
  } catch (const Diverged&) {
    return;
  }
  end();
}

void ExpectedDtu::updatePlant(const std::vector<sim::Request>& requests) {
  // The requests are the client's to plan; what any good plan has is
  // checked: whole blocks of known ports, at most 125 registers a read,
  // each port read once, and no two neighbouring reads that one could do.
  struct Ref {
    std::size_t microinverter;
    std::size_t port;
  };
  std::map<int, Ref> dataPorts;
  std::map<int, Ref> statusPorts;
  for (std::size_t m = 0; m < expected.size(); ++m) {
    for (std::size_t p = 0; p < expected[m].ports.size(); ++p) {
      dataPorts[expected[m].ports[p].portStartAddress] = {m, p};
      statusPorts[expected[m].ports[p].statusPortStartAddress] = {m, p};
    }
  }
  struct Span {
    bool status;
    int address;
    int registers;
  };
  std::vector<Span> spans;
  std::map<int, int> reads[2];

  begin(requests);
  startRefresh();
  std::vector<char> dataFailed(expected.size(), 0);
  std::vector<char> statusFailed(expected.size(), 0);
  try {
    while (next < requests.size() && !givenUp) {
      const sim::Request sent = requests[next];
      // A DTU that answers everywhere has data blocks up in the status
      // region too; the size tells the two kinds of read apart, as no read
      // of at most 125 registers is a whole number of both kinds of block.
      const bool status = sent.value % dataBlockSize != 0;
      // No size up to 125 is a multiple of both 25 and 6; the first is 150. So 50 registers are
      // two data blocks and 48 are eight status blocks. A size of 0 counts as data here and is
      // refused below.
      const int blockSize = status ? statusBlockSize : dataBlockSize;
      const auto& ports = status ? statusPorts : dataPorts;
      bool known = sent.unit == map.dtuUnit && sent.function == 0x04 && sent.value > 0 &&
                   sent.value % blockSize == 0 && sent.value <= maxReadCount;
      for (int offset = 0; known && offset < sent.value; offset += blockSize) {
        known = ports.count(sent.address + offset) != 0;
      }
      if (!known) {
        problems.push_back("at log position " + std::to_string(next) + " updatePlant sent " +
                           describe(sent) +
                           ", which is not a read of whole blocks of known ports in at most " +
                           std::to_string(maxReadCount) + " registers");
        lost = true;
        throw Diverged{};
      }
      // The logged request itself is passed as the wanted one, so the comparison in transact
      // cannot fail; the checks above take its place.
      const Outcome batch = refreshTransact(sent);
      std::vector<std::uint16_t> words = batch.words;
      for (int i = 0; i * blockSize < sent.value; ++i) {
        const int address = sent.address + i * blockSize;
        // at cannot throw here, because each block address of the read was looked up above.
        const Ref& ref = ports.at(address);
        // Failed reads count as well, so a block asked for again after a failure shows up as read
        // twice.
        ++reads[status ? 1 : 0][address];
        ExpectedMicroinverter& owner = expected[ref.microinverter];
        std::uint16_t* block =
            batch.succeeded ? words.data() + static_cast<std::size_t>(i * blockSize) : nullptr;
        if (status && block != nullptr) {
          owner.ports[ref.port].setStatusesFromMicroinverterArray(words.data(), i * blockSize);
        } else if (status) {
          statusFailed[ref.microinverter] = 1;
        } else if (block != nullptr && owns(block, owner.serialNumber) &&
                   owner.ports[ref.port].carriesItsPortNumber(block)) {
          owner.ports[ref.port].setParametersFromMicroinverterArray(block, 0);
        } else {
          dataFailed[ref.microinverter] = 1;
        }
      }
      spans.push_back({status, sent.address, sent.value});
      // transact does not advance next on a closed line, so without this break the loop would not
      // end.
      if (closed) {
        break;
      }
    }
  } catch (const Diverged&) {
    return;
  }
  // Ports that were never read: the line closed or was found dead before,
  // or the plan left them out.
  for (int kind = 0; kind < 2; ++kind) {
    for (const auto& [address, ref] : kind ? statusPorts : dataPorts) {
      const int count = reads[kind].count(address) ? reads[kind][address] : 0;
      // An unread block is a failed one, whatever the reason, so the age of its microinverter
      // grows even if the line closed before its turn.
      if (count == 0) {
        (kind ? statusFailed : dataFailed)[ref.microinverter] = 1;
      }
      // A closed or dead line excuses a block that was not read, but not one that was read twice.
      if ((count == 0 && !closed && !givenUp) || count > 1) {
        problems.push_back(std::string(kind ? "status" : "data") + " block at " +
                           describe(request(map.dtuUnit, 0x04, address, 0)) + " read " +
                           std::to_string(count) + " times by one updatePlant");
        lost = true;
      }
    }
  }
  for (const Span& a : spans) {
    for (const Span& b : spans) {
      // Compares all pairs, so the order of sending does not matter. Reads of 50 and 75 registers
      // next to each other are reported, as 125 fit into one; 75 and 75 are not. This adds a
      // problem without setting lost, since the expected state still holds.
      if (a.status == b.status && a.address + a.registers == b.address &&
          a.registers + b.registers <= maxReadCount) {
        problems.push_back("updatePlant read " + std::to_string(a.registers) + " registers at " +
                           std::to_string(a.address) + " and " + std::to_string(b.registers) +
                           " right after them in two requests, where one would do");
      }
    }
  }
  // Has to follow the check for unread blocks, which still adds failures.
  for (std::size_t m = 0; m < expected.size(); ++m) {
    countRefresh(expected[m], dataFailed[m] == 0, statusFailed[m] == 0);
  }
  end();
}

// Returns true only if no write failed and no known microinverter had to be left out. It uses
// transact directly, so two silent replies do not stop the remaining writes as they would in a
// refresh.
bool ExpectedDtu::setStatus(std::uint16_t value, const std::string& statusName,
                            const std::vector<long long>& selection,
                            const std::vector<sim::Request>& requests) {
  begin(requests);
  // Any other name gives -1: nothing is sent, and the result is false as soon as a known
  // microinverter is selected.
  const int offset = statusName == "onOff" ? 0 : statusName == "limitActivePower" ? 1 : -1;
  bool acknowledged = true;
  try {
    for (long long serialNumber : selected(selection)) {
      ExpectedMicroinverter* microinverter = find(serialNumber);
      if (microinverter == nullptr) {
        // An unknown serial number does not change the result, so a selection of nothing else
        // returns true.
        continue;
      }
      if (offset < 0 || microinverter->ports.empty()) {
        // Nothing written is nothing acknowledged.
        acknowledged = false;
        continue;
      }
      // One write per microinverter, to the status block of its first port.
      const Outcome write = transact(request(
          map.dtuUnit, 0x06, microinverter->ports.front().statusPortStartAddress + offset, value));
      acknowledged = acknowledged && write.succeeded;
    }
  } catch (const Diverged&) {
    return acknowledged;
  }
  end();
  return acknowledged;
}

// Takes the integer member of each value, so name has to be an integer parameter that the ports
// have. Without ports the sum is 0.
long long ExpectedDtu::production(const ExpectedMicroinverter& microinverter,
                                  const char* name) const {
  long long sum = 0;
  for (const auto& port : microinverter.ports) {
    sum += port.getParameterByName(name).first->getValue().first.i;
  }
  return sum;
}

// Builds the text expected for a printout; unknown serial numbers are left out without a trace.
std::string ExpectedDtu::listing(std::vector<std::string>& parametersToGet, bool allParameters,
                                 const std::vector<long long>& selection, bool shortNames,
                                 bool today, bool total) {
  std::string text;
  for (long long serialNumber : selected(selection)) {
    ExpectedMicroinverter* microinverter = find(serialNumber);
    if (microinverter == nullptr) {
      continue;
    }
    text += "  Microinverter: " + std::to_string(serialNumber) + "\n";
    text += "  Microinverter Data Age: " + std::to_string(microinverter->age) + "\n";
    if (today) {
      text +=
          "  TodayProduction: " + std::to_string(production(*microinverter, "todayProduction")) +
          "Wh\n";
    }
    if (total) {
      text +=
          "  TotalProduction: " + std::to_string(production(*microinverter, "totalProduction")) +
          "Wh\n";
    }
    for (auto& port : microinverter->ports) {
      // printParameters writes to std::cout, so its output is captured to become part of the text.
      text += captured(std::cout,
                       [&] { port.printParameters(parametersToGet, allParameters, shortNames); });
      text += "\n";
    }
    text += "\n";
  }
  return text;
}

std::size_t ExpectedDtu::requestBound(bool discovery) const {
  std::size_t ports = 0;
  for (const auto& microinverter : expected) {
    ports += microinverter.ports.size();
  }
  // Up to four requests per block: three attempts and one SunSpec read. The last 4 leave room for
  // the block that ends the walk.
  if (discovery) {
    // A DTU that answers everywhere can be walked up to the top of the map.
    // Each block may be tried three times.
    return map.policy == sim::OutOfMapPolicy::answerEveryAddress ? 4 * 2000 + 4
                                                                 : 4 * map.data.size() + 4;
  }
  // At worst each port needs a data read and a status read of its own; the rest is headroom. Three
  // microinverters with four ports in all give 8 + 6 + 2 = 16.
  return 2 * ports + 2 * expected.size() + 2;
}

// The swap empties problems, so each one is handed out once; lost keeps its value.
std::vector<std::string> ExpectedDtu::takeProblems() {
  std::vector<std::string> taken;
  taken.swap(problems);
  return taken;
}

}  // namespace soak

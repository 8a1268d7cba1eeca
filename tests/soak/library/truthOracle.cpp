/*
 * Judges a client by the registers of the plant and the log of the line, not by predicting its
 * steps. It remembers the contents each port's blocks have had and the identity of each port that
 * discovery confirmed. Discovery has to be judged first, because the refresh checks look ports up
 * in that record. Refreshes are then checked for sensible reads and an honest data age, and writes
 * for an answer that fits what the DTU did. What a reply may have been is weighed twice: a client
 * is blamed for claiming what no possible reply supports, or for denying what each possible reply
 * proves.
 */
#include "truthOracle.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "expectedDtu.h"
#include "hoymiles/port.h"

namespace soak {

namespace {

// Modbus function codes. They also tell the operations apart here: discovery is expected to read
// with the first, a refresh with the second, and a write to use the third.
constexpr std::uint8_t readHolding = 0x03;
constexpr std::uint8_t readInput = 0x04;
constexpr std::uint8_t writeSingle = 0x06;
constexpr std::uint16_t blockMarker = 12;
constexpr std::size_t discoveryWords = 19;
// The Modbus limit on registers in one read. It is also the bound for deciding whether two
// neighbouring reads could have been one.
constexpr std::size_t maxReadCount = 125;
// Discovery may give up on a block without an exception reply only after 1 + 2 = 3 failed reads.
constexpr std::size_t retriesAfterAFailedRead = 2;

std::string hex(std::uint32_t address) {
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << address;
  return text.str();
}

// Turns a block's address into its place in the map: the base plus two block sizes gives 2. An
// address below the base wraps to a huge index after the cast, which is why callers compare the
// result with the list sizes before indexing.
std::size_t dataIndex(int address) {
  return static_cast<std::size_t>(address - PlantMap::dataBase) / sim::DataBlock::size;
}

std::size_t statusIndex(int address) {
  return static_cast<std::size_t>(address - PlantMap::statusBase) / sim::StatusBlock::size;
}

// Both sides were decoded by the client's own Port code, so equal registers give equal floats and
// exact comparison is enough. The type goes first because it selects the member to read.
bool sameValue(const PortParameter& a, const PortParameter& b) {
  const auto [aValue, aType] = a.getValue();
  const auto [bValue, bType] = b.getValue();
  if (aType != bType) {
    return false;
  }
  return aType == PortParameter::Float ? aValue.f == bValue.f : aValue.i == bValue.i;
}

// The PV current is left out: which of its two scales a port keeps depends
// on the readings it has seen before, not only on this block.
bool isCurrent(const std::string& name) { return name.rfind("pvCurrent", 0) == 0; }

// Matches by name, so the order of the parameters does not matter. Unread values count as
// compared; otherwise a port fresh from discovery, which holds only its identity, would fail the
// count at the end.
bool sameValues(const std::vector<std::shared_ptr<PortParameter>>& shown,
                const std::vector<std::shared_ptr<PortParameter>>& wanted) {
  std::size_t compared = 0;
  for (const auto& value : shown) {
    if (isCurrent(value->name)) {
      continue;
    }
    if (!value->hasValue()) {
      // Never read: it shows nothing, true or false.
      ++compared;
      continue;
    }
    const auto match = std::find_if(wanted.begin(), wanted.end(),
                                    [&](const auto& other) { return other->name == value->name; });
    if (match == wanted.end() || !sameValue(*value, **match)) {
      return false;
    }
    ++compared;
  }
  // The loop above sees only what the port has. Comparing the counts also catches a port that
  // lacks a parameter: nine compared against ten wanted is a mismatch, though none of the nine was
  // wrong.
  const auto others = std::count_if(wanted.begin(), wanted.end(),
                                    [](const auto& value) { return !isCurrent(value->name); });
  return compared == static_cast<std::size_t>(others);
}

// Lets a fresh Port decode the block and compares the results, so this tells which block a port
// shows, not whether the decoding is right. The decoder gets a copy, which keeps the recorded
// words out of its reach.
bool showsData(const Port& port, const std::array<std::uint16_t, sim::DataBlock::size>& words) {
  Port fresh(port.portStartAddress);
  std::array<std::uint16_t, sim::DataBlock::size> copy = words;
  fresh.setParametersFromMicroinverterArray(copy.data(), 0);
  return sameValues(port.parameters, fresh.parameters);
}

// With a null block the fresh port stays as it was built, which is how a port without any status
// reading is recognised.
bool showsStatus(const Port& port, const sim::StatusBlock* block) {
  Port fresh(port.portStartAddress);
  if (block != nullptr) {
    std::array<std::uint16_t, sim::StatusBlock::size> copy = block->words();
    fresh.setStatusesFromMicroinverterArray(copy.data(), 0);
  }
  return sameValues(port.statusParameters, fresh.statusParameters);
}

// Writes each word as its high and low byte in decimal, each followed by a space: 0x4142 becomes
// "65 66 ". The form has to match that of manufacturerText(), because discovery compares the two
// as strings.
std::string manufacturerOf(const std::vector<std::uint16_t>& words) {
  std::string text;
  for (std::size_t k = 4; k < 20 && k < words.size(); ++k) {
    text += std::to_string(words[k] >> 8) + " " + std::to_string(words[k] & 0xFF) + " ";
  }
  return text;
}

// One port as the DTU itself would present it to discovery. Only the words that a discovery read
// covers are filled in; any others stay zero.
struct WalkedBlock {
  int address;
  long long serialNumber;
  std::uint16_t portNumber;
  std::array<std::uint16_t, sim::DataBlock::size> words{};
};

// The ports a sound discovery finds: blocks from the first up while they
// answer, carry the marker and a decodable serial number, and are not a
// (serial number, port number) pair seen before.
std::vector<WalkedBlock> genuineWalk(const PlantMap& map) {
  std::vector<WalkedBlock> walk;
  std::set<std::pair<long long, std::uint16_t>> seen;
  // The address is an int, so stepping past 0xFFFF ends the loop; a 16-bit counter would wrap
  // round to low addresses and go on.
  for (int address = PlantMap::dataBase; address + sim::DataBlock::size - 1 <= 0xFFFF;
       address += sim::DataBlock::size) {
    const sim::Request read{map.dtuUnit, readHolding, static_cast<std::uint16_t>(address),
                            static_cast<std::uint16_t>(discoveryWords)};
    const Answer answer = map.answer(read);
    long long serialNumber = 0;
    // The order matters: the words are looked at only once the reply is known to hold registers,
    // and the pair is recorded only for a block that passed the other tests. For the ports (A,1),
    // (A,2), (B,1), (A,1) the walk keeps three and stops at the repeat.
    if (answer.kind != Answer::Kind::registers || answer.words[0] != blockMarker ||
        !decodeSerial(&answer.words[1], serialNumber) ||
        !seen.insert({serialNumber, answer.words[4]}).second) {
      break;
    }
    WalkedBlock block{address, serialNumber, answer.words[4]};
    std::copy(answer.words.begin(), answer.words.end(), block.words.begin());
    walk.push_back(block);
  }
  return walk;
}

}  // namespace

// The first note is taken here so that the histories exist before any check: values() skips a port
// whose index lies beyond them, so empty histories would let wrong values pass.
TruthOracle::TruthOracle(const PlantMap& map, const LineModel& line) : map(map), line(line) {
  notePlant();
}

// Has to run after each change of the map; otherwise a port that shows the new contents is
// reported as showing values it never had. The map needs a status block for each data block, as
// both are indexed by the same port.
void TruthOracle::notePlant() {
  dataHistory.resize(map.data.size());
  statusHistory.resize(map.status.size());
  for (std::size_t port = 0; port < map.data.size(); ++port) {
    // Only a change from the latest entry is added, so repeated notes of an unchanged plant do not
    // grow the history.
    if (dataHistory[port].empty() || dataHistory[port].back() != map.data[port]) {
      dataHistory[port].push_back(map.data[port]);
    }
    if (statusHistory[port].empty() || statusHistory[port].back() != map.status[port]) {
      statusHistory[port].push_back(map.status[port]);
    }
    long long serialNumber = 0;
    const auto& words = map.data[port].words();
    if (decodeSerial(&words[1], serialNumber)) {
      // Blocks that carry the same serial number and port number are gathered under that name,
      // whatever their place in the plant, because a client that checks the name cannot tell them
      // apart.
      auto& blocks = byIdentity[{serialNumber, words[4]}];
      if (std::find(blocks.begin(), blocks.end(), map.data[port]) == blocks.end()) {
        blocks.push_back(map.data[port]);
      }
    }
  }
}

// Tries the port's own place first, then any block with the name that discovery recorded for it.
// With nowOnly, only the map's present contents count; without it, former contents do too, and the
// index must already be known to lie within dataHistory.
bool TruthOracle::showsOwnData(const Port& port, std::size_t index, bool nowOnly) const {
  const auto shows = [&](const sim::DataBlock& block) { return showsData(port, block.words()); };
  if (nowOnly ? index < map.data.size() && shows(map.data[index])
              : std::any_of(dataHistory[index].begin(), dataHistory[index].end(), shows)) {
    return true;
  }
  const auto name = discovered.find(index);
  if (name == discovered.end()) {
    return false;
  }
  if (nowOnly) {
    // byIdentity would not do here, since it also keeps contents that are no longer on the DTU.
    for (const sim::DataBlock& block : map.data) {
      long long serialNumber = 0;
      if (decodeSerial(&block.words()[1], serialNumber) && serialNumber == name->second.first &&
          block.word(4) == name->second.second && shows(block)) {
        return true;
      }
    }
    return false;
  }
  const auto same = byIdentity.find(name->second);
  return same != byIdentity.end() && std::any_of(same->second.begin(), same->second.end(), shows);
}

// Compares the client's ports with the genuine walk, block by block, then the grouping, the
// SunSpec text and, if the client found too few, its reason for stopping. The argument first is
// the log position where this discovery began, so older requests are not counted as its attempts.
std::vector<std::string> TruthOracle::discovery(Dtu& dtu, std::size_t first, bool lineOpen) {
  std::vector<std::string> problems;
  const std::vector<WalkedBlock> walk = genuineWalk(map);
  std::vector<const Port*> ports;
  for (const Microinverter& microinverter : dtu.getMicroinverters()) {
    for (const Port& port : microinverter.ports) {
      ports.push_back(&port);
    }
  }
  // The ports were gathered microinverter by microinverter, but the walk is in address order. If A
  // has blocks 0 and 2 and B has block 1, the list comes as 0, 2, 1 and has to become 0, 1, 2
  // before the two can be paired.
  std::stable_sort(ports.begin(), ports.end(), [](const Port* a, const Port* b) {
    return a->portStartAddress < b->portStartAddress;
  });
  const std::size_t found = std::min(ports.size(), walk.size());
  for (std::size_t i = 0; i < found; ++i) {
    // After one wrong address the remaining pairs would be shifted, so the check ends here instead
    // of reporting each of them.
    if (ports[i]->portStartAddress != walk[i].address) {
      problems.push_back("discovery: port " + std::to_string(i) + " is the block at " +
                         hex(ports[i]->portStartAddress) + ", the DTU's is at " +
                         hex(walk[i].address));
      return problems;
    }
    // The walk identifies the port; only a refresh gives its readings.
    for (const auto& value : ports[i]->parameters) {
      const bool identity =
          value->name == "microinverterSerialNumber" || value->name == "portNumber";
      // Catches both directions: an identity value that is missing, and a reading that is present
      // too early.
      if (identity != value->hasValue()) {
        problems.push_back("discovery: the port at " + hex(walk[i].address) +
                           (identity ? " lacks its " : " shows a reading of ") + value->name +
                           ", which only a refresh may give");
      }
    }
    if (ports[i]->portNumber() != walk[i].portNumber) {
      problems.push_back("discovery: the port at " + hex(walk[i].address) + " took port number " +
                         std::to_string(ports[i]->portNumber()) + ", its block carries " +
                         std::to_string(walk[i].portNumber));
    }
    // Stores the identity from the DTU's block, not the one the client shows, so a wrong port
    // number in the client does not weaken the later refresh checks.
    discovered[dataIndex(walk[i].address)] = {walk[i].serialNumber, walk[i].portNumber};
  }
  if (ports.size() > walk.size()) {
    problems.push_back("discovery: " + std::to_string(ports.size()) + " ports where the DTU has " +
                       std::to_string(walk.size()) + "; the block at " +
                       hex(ports[walk.size()]->portStartAddress) +
                       " is not a port of its own (no marker, no serial number, or a serial "
                       "and port number seen before)");
  }

  // The grouping: microinverters in the order their serial numbers first
  // come, each with its ports in block order.
  std::vector<std::pair<long long, std::vector<int>>> groups;
  // Serial numbers A, B, A in block order give two groups: A with the first and third block, B
  // with the second. Only the ports found take part, so a discovery that ended early is still held
  // to the right grouping.
  for (std::size_t i = 0; i < found; ++i) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == walk[i].serialNumber; });
    if (group == groups.end()) {
      groups.push_back({walk[i].serialNumber, {}});
      // push_back may move the elements, which leaves the old iterator invalid.
      group = groups.end() - 1;
    }
    group->second.push_back(walk[i].address);
  }
  const auto& microinverters = dtu.getMicroinverters();
  // Ports beyond the walk have no group to belong to and are already reported, so the grouping is
  // judged only without them.
  if (ports.size() <= walk.size()) {
    if (microinverters.size() != groups.size()) {
      problems.push_back("discovery: " + std::to_string(microinverters.size()) +
                         " microinverters, expected " + std::to_string(groups.size()));
    }
    for (std::size_t m = 0; m < microinverters.size() && m < groups.size(); ++m) {
      std::vector<int> addresses;
      for (const Port& port : microinverters[m].ports) {
        addresses.push_back(port.portStartAddress);
      }
      if (microinverters[m].serialNumber != groups[m].first || addresses != groups[m].second ||
          microinverters[m].firstDataBlockAddress() != groups[m].second.front()) {
        problems.push_back("discovery: microinverter " + std::to_string(m) + " is " +
                           std::to_string(microinverters[m].serialNumber) + " with " +
                           std::to_string(addresses.size()) + " ports, expected " +
                           std::to_string(groups[m].first) + " with " +
                           std::to_string(groups[m].second.size()));
      }
    }
  }
  const std::string manufacturer = manufacturerOf(map.sunspec);
  for (const Microinverter& microinverter : microinverters) {
    const std::string shown = microinverter.sunspecBlock().manufacturerText();
    // An empty text is accepted: the client may show no manufacturer, but not a wrong one.
    if (!shown.empty() && shown != manufacturer) {
      problems.push_back("discovery: microinverter " + std::to_string(microinverter.serialNumber) +
                         " shows a SunSpec manufacturer that is not the DTU's");
    }
  }

  // A walk that ended before the DTU's own end must have had its reason: the
  // line went, an exception reply, or a read that failed every time.
  if (ports.size() < walk.size() && lineOpen) {
    const int address = walk[ports.size()].address;
    std::size_t attempts = 0;
    bool exception = false;
    bool read = false;
    // Looks for reads of exactly the first block the client lacks, in the form a discovery read
    // has.
    for (std::size_t k = first; k < line.size(); ++k) {
      const sim::Request& request = line.request(k);
      if (request.unit != map.dtuUnit || request.function != readHolding ||
          request.address != address || request.value != discoveryWords) {
        continue;
      }
      ++attempts;
      // Holds only if each reply the client may have received carried the true words. A reply that
      // could have been something else does not prove that the block was read.
      bool always = true;
      for (const Received& received : line.possible(k)) {
        exception = exception || received.exception;
        always = always && received.answered &&
                 std::equal(received.words.begin(), received.words.end(),
                            walk[ports.size()].words.begin());
      }
      read = read || always;
    }
    // One sure read means the walk should have gone on. Otherwise an exception reply explains the
    // stop at once, while plain failures need three attempts: after two it is reported, after
    // three it is not.
    if (read) {
      problems.push_back("discovery ended before the block at " + hex(address) +
                         " although it was read");
    } else if (!exception && attempts < 1 + retriesAfterAFailedRead) {
      problems.push_back("discovery gave up at the block at " + hex(address) + " after " +
                         std::to_string(attempts) +
                         " failed read(s), with no exception reply; the DTU has " +
                         std::to_string(walk.size() - ports.size()) + " more port(s)");
    }
  }
  for (auto& problem : values(dtu)) {
    problems.push_back("after discovery: " + problem);
  }
  return problems;
}

// Turns the log from first onwards into reads of whole blocks. Requests that cannot be expressed
// so are reported and left out, which lets the later checks rely on a valid first port and at
// least one block. An oversized read, or one of an unknown port, is reported but kept.
std::vector<TruthOracle::Read> TruthOracle::readsOf(std::size_t first,
                                                    std::vector<std::string>& problems) const {
  std::vector<Read> reads;
  for (std::size_t k = first; k < line.size(); ++k) {
    const sim::Request& request = line.request(k);
    std::ostringstream text;
    text << request;
    if (request.unit != map.dtuUnit || request.function != readInput) {
      problems.push_back("a refresh sent " + text.str());
      continue;
    }
    // No read of at most 125 registers is a whole number of both kinds of
    // block, and a DTU that answers everywhere has data blocks up among
    // the status blocks: the size tells the kinds apart.
    const bool status = request.value % sim::DataBlock::size != 0;
    const int base = status ? PlantMap::statusBase : PlantMap::dataBase;
    const std::size_t size = status ? sim::StatusBlock::size : sim::DataBlock::size;
    if (request.value > maxReadCount) {
      problems.push_back("a refresh read " + std::to_string(request.value) +
                         " registers in one request: " + text.str());
    }
    // The lower bound is tested first, so the remainder is never taken of a negative distance.
    // Zero registers need a test of their own, because zero is a multiple of any block size.
    if (request.address < base || (request.address - base) % size != 0 ||
        request.value % size != 0 || request.value == 0) {
      problems.push_back("a refresh read that is not whole blocks: " + text.str());
      continue;
    }
    // A data read that starts one block after the base and spans two blocks becomes first port 1
    // with 2 blocks, covering ports 1 and 2.
    Read read{k, status, (request.address - base) / size, request.value / size};
    for (std::size_t port = read.firstPort; port < read.firstPort + read.blocks; ++port) {
      if (discovered.count(port) == 0) {
        problems.push_back("a refresh read the block of a port discovery did not find: " +
                           text.str());
        break;
      }
    }
    reads.push_back(read);
  }
  return reads;
}

// Decides whether a reply would give this port its true block. A status block must equal the
// port's own at present. A data block must carry the marker and the recorded identity, and equal
// some block now on the DTU. The port must be one that the read covers.
bool TruthOracle::acceptable(const std::vector<std::uint16_t>& words, const Read& read,
                             std::size_t port) const {
  const std::size_t size = read.status ? sim::StatusBlock::size : sim::DataBlock::size;
  const std::size_t offset = (port - read.firstPort) * size;
  // A reply may hold fewer words than were asked for; this keeps the comparisons below within it.
  if (words.size() < offset + size) {
    return false;
  }
  if (read.status) {
    return port < map.status.size() &&
           std::equal(words.begin() + static_cast<std::ptrdiff_t>(offset),
                      words.begin() + static_cast<std::ptrdiff_t>(offset + size),
                      map.status[port].words().begin());
  }
  const auto found = discovered.find(port);
  long long serialNumber = 0;
  const std::uint16_t* block = words.data() + offset;
  if (port >= map.data.size() || found == discovered.end() || block[0] != blockMarker ||
      !decodeSerial(block + 1, serialNumber) || serialNumber != found->second.first ||
      block[4] != found->second.second) {
    return false;
  }
  // The port's own block, or one that carries its name: no client can tell.
  return std::any_of(map.data.begin(), map.data.end(), [&](const sim::DataBlock& other) {
    return std::equal(block, block + size, other.words().begin());
  });
}

// Checks three things in turn: that the reads were no more than needed, that each data age tells
// the truth about them, and that the values shown were at some time the port's own. agesBefore
// holds the ages from before the refresh, in the order of the microinverters.
std::vector<std::string> TruthOracle::refresh(Dtu& dtu, std::size_t first,
                                              const std::vector<long long>& refreshed,
                                              bool plantWide, const std::vector<int>& agesBefore,
                                              bool /*lineOpen*/) {
  std::vector<std::string> problems;
  const std::vector<Read> reads = readsOf(first, problems);
  const auto& microinverters = dtu.getMicroinverters();

  // Per map port and kind (data 0, status 1): how often read, whether one
  // read may have brought its true block, whether one surely did.
  std::map<std::size_t, int> times[2];
  std::set<std::size_t> mayHaveRead[2];
  std::set<std::size_t> surelyRead[2];
  for (const Read& read : reads) {
    const int kind = read.status ? 1 : 0;
    for (std::size_t port = read.firstPort; port < read.firstPort + read.blocks; ++port) {
      // Counts attempts, not successes, so a block whose read failed and was tried again within
      // the same refresh counts twice.
      ++times[kind][port];
      bool some = false;
      bool all = true;
      // If a request may have been answered by the true block or by a foreign one, some is true
      // and all is false: the port may have been read, but not surely. A fresh age is then allowed
      // but not demanded.
      for (const Received& received : line.possible(read.logIndex)) {
        const bool good = received.answered && acceptable(received.words, read, port);
        some = some || good;
        all = all && good;
      }
      if (some) {
        mayHaveRead[kind].insert(port);
      }
      if (all) {
        surelyRead[kind].insert(port);
      }
    }
  }

  // The plan's properties. A plant-wide refresh may join any two
  // neighbouring runs. A refresh of chosen microinverters reads each one on
  // its own, so only two reads in a row of one microinverter could have
  // been one: the next microinverter's first data run may follow right
  // after a neighbouring data run when a failed status read left out the
  // status run that usually comes between them.
  std::map<std::size_t, std::size_t> ownerOf[2];
  for (std::size_t m = 0; m < microinverters.size(); ++m) {
    for (const Port& port : microinverters[m].ports) {
      ownerOf[0].emplace(dataIndex(port.portStartAddress), m);
      ownerOf[1].emplace(statusIndex(port.statusPortStartAddress), m);
    }
  }
  const auto sameMicroinverter = [&](const Read& x, const Read& y) {
    const auto& owners = ownerOf[x.status ? 1 : 0];
    const auto first = owners.find(x.firstPort);
    const auto second = owners.find(y.firstPort);
    return first != owners.end() && second != owners.end() && first->second == second->second;
  };
  for (std::size_t a = 0; a < reads.size(); ++a) {
    for (std::size_t b = 0; b < reads.size(); ++b) {
      const Read& x = reads[a];
      const Read& y = reads[b];
      const std::size_t size = x.status ? sim::StatusBlock::size : sim::DataBlock::size;
      // For x at port 0 with two blocks and y at port 2 with one, 0 + 2 = 2 makes them neighbours
      // if three blocks fit in one read. The test has a direction, so trying both orders finds y
      // sent before x without reporting a pair twice.
      const bool neighbours = x.status == y.status && x.firstPort + x.blocks == y.firstPort &&
                              (x.blocks + y.blocks) * size <= maxReadCount;
      if (neighbours && (plantWide || (y.logIndex == x.logIndex + 1 && sameMicroinverter(x, y)))) {
        std::ostringstream text;
        text << line.request(x.logIndex) << " and " << line.request(y.logIndex);
        problems.push_back("two reads that one could have done: " + text.str());
      }
    }
  }
  std::map<long long, int> selections;
  for (long long serialNumber : refreshed) {
    // Counts how often each serial number was chosen: naming one twice allows two reads of its
    // blocks. An empty choice stands for each microinverter once.
    ++selections[serialNumber];
  }
  if (!plantWide && refreshed.empty()) {
    for (const Microinverter& microinverter : microinverters) {
      ++selections[microinverter.serialNumber];
    }
  }
  for (const Microinverter& microinverter : microinverters) {
    // A serial number that was not chosen gets 0 here, so any read of its blocks is reported.
    const int allowed = plantWide ? 1 : selections[microinverter.serialNumber];
    for (const Port& port : microinverter.ports) {
      const std::size_t indices[2] = {dataIndex(port.portStartAddress),
                                      statusIndex(port.statusPortStartAddress)};
      for (int kind = 0; kind < 2; ++kind) {
        const int read = times[kind].count(indices[kind]) ? times[kind][indices[kind]] : 0;
        // A refresh may stop early on a line that went dead; the age then
        // has to tell, which the checks below see to.
        if (read > allowed) {
          problems.push_back(std::string(kind ? "status" : "data") + " block of the port at " +
                             hex(port.portStartAddress) + " read " + std::to_string(read) +
                             " times in one refresh");
        }
      }
    }
  }

  // The data age.
  for (std::size_t m = 0; m < microinverters.size(); ++m) {
    const Microinverter& microinverter = microinverters[m];
    const int before = m < agesBefore.size() ? agesBefore[m] : 0;
    const int refreshes = plantWide ? 1 : selections[microinverter.serialNumber];
    // Without a refresh, or without ports to read, the age has to stay exactly as it was.
    if (refreshes == 0 || microinverter.ports.empty()) {
      if (microinverter.age != before) {
        problems.push_back("microinverter " + std::to_string(microinverter.serialNumber) +
                           " was not refreshed, yet its age went from " + std::to_string(before) +
                           " to " + std::to_string(microinverter.age));
      }
      continue;
    }
    // A selection refreshes the first microinverter of a serial number.
    if (!plantWide &&
        dtu.getMicroinverterBySerialNumber(microinverter.serialNumber).first != &microinverter) {
      continue;
    }
    bool mayBeFresh = true;
    // With the serial number chosen twice, one good read does not settle how the other refresh
    // ended, so age 0 is demanded only after a single refresh.
    bool surelyFresh = refreshes == 1;
    bool showsTruth = true;
    std::string stale;
    for (const Port& port : microinverter.ports) {
      const std::size_t data = dataIndex(port.portStartAddress);
      const std::size_t status = statusIndex(port.statusPortStartAddress);
      const bool dataMay = mayHaveRead[0].count(data) != 0;
      const bool statusMay = mayHaveRead[1].count(status) != 0;
      // Keeps the first block that is missing, to name it in the messages. It is set whenever
      // mayBeFresh turns false, so the branches that print it never print an empty reason.
      if ((!dataMay || !statusMay) && stale.empty()) {
        stale = "the " + std::string(dataMay ? "status" : "data") + " block of the port at " +
                hex(port.portStartAddress) + " did not come from this refresh";
      }
      mayBeFresh = mayBeFresh && dataMay && statusMay;
      surelyFresh = surelyFresh && surelyRead[0].count(data) && surelyRead[1].count(status);
      // The bounds come before the calls because the status block is taken from the map by index.
      showsTruth = showsTruth && data < map.data.size() && status < map.status.size() &&
                   showsOwnData(port, data, true) && showsStatus(port, &map.status[status]);
    }
    const std::string who = "microinverter " + std::to_string(microinverter.serialNumber);
    // With an age of 3 before and a data read that failed, the age has to reach at least 4: 0 is
    // caught by this branch, and 1 to 3 by the third. When the replies leave it open, either
    // outcome passes, as long as age 0 goes with the DTU's present values.
    if (microinverter.age == 0 && !mayBeFresh) {
      problems.push_back(who + " has data age 0, but " + stale);
    } else if (microinverter.age == 0 && !showsTruth) {
      // soakMain.cpp searches for "not the DTU's now" to set aside scenarios with confusable
      // status replies, so the wording has to change in both places.
      problems.push_back(who + " has data age 0, but shows values that are not the DTU's now");
    } else if (!mayBeFresh && microinverter.age <= before) {
      problems.push_back(who + ": a refresh in which " + stale + " took the age from " +
                         std::to_string(before) + " to " + std::to_string(microinverter.age));
    } else if (surelyFresh && microinverter.age != 0) {
      // soakMain.cpp recognises late delivery by part of this sentence; a new wording here would
      // turn such reruns into plain failures.
      problems.push_back(who +
                         ": every read of this refresh brought its true blocks, yet its age is " +
                         std::to_string(microinverter.age));
    }
  }
  for (auto& problem : values(dtu)) {
    problems.push_back(problem);
  }
  return problems;
}

// Checks the requests sent and then the client's answer in both directions: true needs each target
// to have been written, and false is wrong if each write was surely confirmed.
std::vector<std::string> TruthOracle::write(Dtu& dtu, std::size_t first, std::uint16_t value,
                                            const std::string& statusName,
                                            const std::vector<long long>& selection,
                                            bool acknowledged) {
  std::vector<std::string> problems;
  // The offset of the written word within the status block; -1 marks a name that cannot be
  // written.
  const int offset = statusName == "onOff" ? 0 : statusName == "limitActivePower" ? 1 : -1;
  std::set<int> targets;
  std::vector<long long> chosen = selection;
  if (chosen.empty()) {
    for (const Microinverter& microinverter : dtu.getMicroinverters()) {
      chosen.push_back(microinverter.serialNumber);
    }
  }
  // A microinverter with nothing to write to: no echo can acknowledge it.
  bool unwritable = false;
  for (long long serialNumber : chosen) {
    const auto [microinverter, found] = dtu.getMicroinverterBySerialNumber(serialNumber);
    if (found && offset >= 0 && !microinverter->ports.empty()) {
      // Only the first port's status block is a target. As a set, targets holds one address even
      // if a serial number was chosen twice.
      targets.insert(microinverter->ports.front().statusPortStartAddress + offset);
    } else if (found) {
      unwritable = true;
    }
  }
  if (acknowledged && unwritable) {
    problems.push_back("setStatusMicroinverters confirmed a write of " + statusName +
                       ", which no port has, though nothing was written");
  }
  std::map<int, bool> made;
  std::map<int, bool> surelyConfirmed;
  for (std::size_t k = first; k < line.size(); ++k) {
    const sim::Request& request = line.request(k);
    if (request.unit != map.dtuUnit || request.function != writeSingle ||
        targets.count(request.address) == 0 || request.value != value) {
      std::ostringstream text;
      text << request;
      problems.push_back("setStatusMicroinverters sent " + text.str());
      continue;
    }
    // One served attempt is enough, so a write that succeeded on a repeat counts as made.
    made[request.address] = made[request.address] || line.served(k);
    bool all = true;
    for (const Received& received : line.possible(k)) {
      // A Modbus single write is confirmed by an echo of address and value, so both must match in
      // each reply the client may have seen.
      all = all && received.answered && received.echoAddress == request.address &&
            received.echoValue == request.value;
    }
    surelyConfirmed[request.address] = surelyConfirmed[request.address] || all;
  }
  bool everyWriteSurelyConfirmed = true;
  for (int address : targets) {
    if (acknowledged && !made[address]) {
      problems.push_back("setStatusMicroinverters confirmed the write of " + std::to_string(value) +
                         " to " + hex(static_cast<std::uint32_t>(address)) +
                         ", which the DTU did not make");
    }
    everyWriteSurelyConfirmed = everyWriteSurelyConfirmed && surelyConfirmed[address];
  }
  if (!acknowledged && everyWriteSurelyConfirmed && !unwritable) {
    problems.push_back(
        "setStatusMicroinverters answered false, yet the DTU made and echoed every write");
  }
  // Adds the status values after the write to the histories. The former ones stay, so a port not
  // refreshed since may go on showing them.
  notePlant();
  return problems;
}

// The mildest check: a port may show old contents of its own blocks, but never another port's. It
// runs after both discovery and refresh, whatever the data age says.
std::vector<std::string> TruthOracle::values(Dtu& dtu) const {
  std::vector<std::string> problems;
  for (const Microinverter& microinverter : dtu.getMicroinverters()) {
    for (const Port& port : microinverter.ports) {
      const std::size_t data = dataIndex(port.portStartAddress);
      const std::size_t status = statusIndex(port.statusPortStartAddress);
      // Has to come before the two checks below, which index the histories directly.
      if (data >= dataHistory.size() || status >= statusHistory.size()) {
        continue;  // not a port of the DTU; discovery says so
      }
      const bool ownData = showsOwnData(port, data, false);
      const bool ownStatus =
          showsStatus(port, nullptr) ||
          std::any_of(statusHistory[status].begin(), statusHistory[status].end(),
                      [&](const sim::StatusBlock& block) { return showsStatus(port, &block); });
      if (!ownData || !ownStatus) {
        // Gives one problem per port, and names the data if both kinds are wrong. soakMain.cpp
        // looks for "shows status values" to set aside confusable replies, so wrong data values
        // still count as a failure.
        problems.push_back("the port at " + hex(port.portStartAddress) + " of microinverter " +
                           std::to_string(microinverter.serialNumber) + " shows " +
                           (ownData ? "status" : "data") +
                           " values that were never its own block's");
      }
    }
  }
  return problems;
}

}  // namespace soak

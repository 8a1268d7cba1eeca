// Wall time of the object model's operations on a simulated DTU that answers
// at the pace of a serial line (9600 baud, 10 ms turnaround unless told), against the least time
// that the bytes exchanged take on such a line. Prints a table and writes the rows as JSON.
//
//   wire_bench [--out FILE] [--repeats N] [--quick] [--baud B] [--turnaround-ms T]

#include <modbus/modbus.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hoymiles/dtu.h"
#include "hoymiles/knownPlant.h"
#include "hoymiles/registerMap.h"
#include "plants.h"
#include "simulator/simulatedDtu.h"
#include "wireBound.h"

namespace {

using namespace std::chrono_literals;

constexpr int dtuUnit = 101;
using namespace registerMap;
constexpr std::uint16_t powerLimitWritten = 90;

// CPU time of the calling thread alone: sleeping until the line answers costs nothing here, and
// work on other threads is not counted. Only differences between two calls are used.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Run {
  double seconds = 0;
  double clientCpuSeconds = 0;
  Traffic traffic;
};

struct WireRow {
  std::string plant;
  std::size_t ports = 0;
  std::string operation;
  Run run;
  double boundSeconds = 0;
  // For the rows that have a target: what it is measured against (a bound
  // of other operations' traffic), and the most the ratio to it may be.
  double targetBoundSeconds = 0;
  double targetRatio = 0;
  std::string targetBasis;
  // Shown beside the targets for comparison, with no target of its own.
  bool figureOnly = false;

  // 1.0 is a run as fast as the line permits for the traffic it caused; 2.2 s against a bound of
  // 2.0 s is 1.1. The run must have had traffic, or the bound is zero.
  double ratio() const { return run.seconds / boundSeconds; }
  double ratioToTarget() const { return run.seconds / targetBoundSeconds; }
};

// Runs an operation on the paced line `repeats` times, each from an idle
// line, and keeps the run of median wall time. `prepare` and `check` run
// around each run, untimed.
class Stopwatch {
 public:
  explicit Stopwatch(const sim::SimulatedDtu& device) : device(device) {}

  // `repeats` must be at least 1, as an empty list has no middle run. Five runs give the third
  // fastest; an even number gives the slower of the two in the middle. The whole Run is kept, so
  // traffic and CPU time belong to the same run as the wall time.
  template <typename Prepare, typename Operation, typename Check>
  Run median(int repeats, Prepare&& prepare, Operation&& operation, Check&& check) const {
    std::vector<Run> runs;
    for (int i = 0; i < repeats; ++i) {
      prepare();
      runs.push_back(once(operation));
      check();
    }
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
  }

 private:
  template <typename Operation>
  Run once(Operation& operation) const {
    // Longer than the silence after the last frame, so that no operation
    // pays for the one before it.
    std::this_thread::sleep_for(20ms);
    // The counters are read outside the two clock readings, so the snapshots do not lengthen the
    // wall time. Their difference is this operation's traffic only because the line was idle
    // before it.
    const sim::LineCounters before = device.lineCounters();
    const double cpuStart = threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    operation();
    const auto end = std::chrono::steady_clock::now();
    Run run;
    run.clientCpuSeconds = threadCpuSeconds() - cpuStart;
    run.seconds = std::chrono::duration<double>(end - start).count();
    run.traffic = Traffic::between(before, device.lineCounters());
    return run;
  }

  const sim::SimulatedDtu& device;
};

// The refresh as a user would write it with libmodbus alone: one read for
// each port's data block and one for its status block.
class BlockByBlockReader {
 public:
  // No parity, eight data bits and one stop bit make, with the start bit, the 10 bits a character
  // that main puts into the WireLine.
  BlockByBlockReader(const std::string& path, int baudRate, std::size_t ports)
      : modbus(modbus_new_rtu(path.c_str(), baudRate, 'N', 8, 1)), ports(ports) {
    if (modbus == nullptr || modbus_connect(modbus) != 0) {
      throw std::runtime_error("plain libmodbus client could not open " + path);
    }
    modbus_set_response_timeout(modbus, 2, 0);
    modbus_set_slave(modbus, dtuUnit);
  }
  ~BlockByBlockReader() {
    modbus_close(modbus);
    modbus_free(modbus);
  }
  // A copy would close and free the same context a second time.
  BlockByBlockReader(const BlockByBlockReader&) = delete;
  BlockByBlockReader& operator=(const BlockByBlockReader&) = delete;

  // True when every read answered and every port showed `todayProduction`.
  bool readEveryPort(std::uint16_t todayProduction) {
    bool allRead = true;
    for (std::size_t n = 0; n < ports; ++n) {
      uint16_t data[dataBlockSize];
      uint16_t status[statusBlockSize];
      const int portIndex = static_cast<int>(n);
      // `&=` goes on after a failure, so every port still gets its two requests, while `&&` keeps
      // the data from being looked at unless all its registers arrived.
      allRead &=
          modbus_read_input_registers(modbus, firstDataBlockAddress + dataBlockSize * portIndex,
                                      dataBlockSize, data) == dataBlockSize &&
          data[sim::dataWord::todayProduction] == todayProduction;
      allRead &=
          modbus_read_input_registers(modbus, firstStatusBlockAddress + statusBlockSize * portIndex,
                                      statusBlockSize, status) == statusBlockSize;
    }
    return allRead;
  }

 private:
  modbus_t* modbus;
  std::size_t ports;
};

// Puts a new value into every port's production word, so that a refresh
// that did not really read every block shows.
void stampReadings(sim::SimulatedDtu& device, std::uint16_t todayProduction) {
  for (std::size_t n = 0; n < device.portCount(); ++n) {
    sim::DataBlock block = device.dataBlock(n);
    block.todayProduction(todayProduction);
    device.setDataBlock(n, block);
  }
}

// A Dtu without ports passes, so this proves a refresh only once the number of ports has been
// checked, as measure does after discovery.
bool everyPortShows(const Dtu& dtu, long long todayProduction) {
  for (const auto& microinverter : dtu.getMicroinverters()) {
    for (const auto& port : microinverter.ports) {
      if (port.getParameterByName("todayProduction").first->getValue().first.i != todayProduction) {
        return false;
      }
    }
  }
  return true;
}

// Ends the benchmark on a wrong result, since the time of an operation that did not do its work
// means nothing. While plants are measured, main catches the exception and returns 1 before any
// comparison is printed or JSON written.
void require(bool condition, const std::string& what) {
  if (!condition) {
    throw std::runtime_error(what);
  }
}

const WireRow* findRow(const std::vector<WireRow>& rows, const std::string& plant,
                       const std::string& operation);

class WireBench {
 public:
  explicit WireBench(const WireLine& line) : line(line) {}

  void measure(const PlantLayout& layout, int repeats, bool withTargets) {
    sim::DtuOptions options;
    options.pacing =
        sim::LinePacing{line.baudRate, line.bitsPerCharacter,
                        std::chrono::microseconds(static_cast<long>(line.turnaroundSeconds * 1e6))};
    sim::SimulatedDtu device(options);
    buildPlant(device, layout);
    const Stopwatch stopwatch(device);
    const std::string& path = device.devicePath();
    const auto add = [&](const char* operation, const Run& run) {
      WireRow row;
      row.plant = layout.name;
      row.ports = layout.portCount();
      row.operation = operation;
      row.run = run;
      row.boundSeconds = line.lowerBoundSeconds(run.traffic);
      rows_.push_back(row);
      print(rows_.back());
    };

    DtuSettings settings;
    settings.baudRate = line.baudRate;
    settings.trace = false;
    settings.responseTimeout = 2s;
    std::optional<Dtu> dtu;
    const auto nothing = [] {};
    add("discovery", stopwatch.median(
                         repeats, nothing, [&] { dtu.emplace(path.c_str(), settings); }, nothing));
    std::size_t portsFound = 0;
    for (const auto& microinverter : dtu->getMicroinverters()) {
      portsFound += microinverter.ports.size();
    }
    require(dtu->isConnected() && portsFound == layout.portCount() &&
                dtu->getMicroinverters().size() == layout.microinverterPorts.size(),
            "discovery of " + layout.name + " did not find the plant");

    std::uint16_t stamp = 1000;
    std::vector<std::string> names;
    bool everyRefreshRead = true;
    const auto newReadings = [&] { stampReadings(device, ++stamp); };
    const auto readingsArrived = [&] { everyRefreshRead &= everyPortShows(*dtu, stamp); };
    add("updateMicroinverters", stopwatch.median(
                                    repeats, newReadings,
                                    [&] {
                                      // A fresh selection, as a caller that names no microinverter
                                      // passes.
                                      std::vector<long long> everyMicroinverter;
                                      dtu->updateMicroinverters(names, false, everyMicroinverter);
                                    },
                                    readingsArrived));
    add("updatePlant", stopwatch.median(
                           repeats, newReadings, [&] { dtu->updatePlant(); }, readingsArrived));
    require(everyRefreshRead, "a refresh of " + layout.name + " missed a port");

    bool everyWriteAcknowledged = true;
    add("setStatusMicroinverters", stopwatch.median(
                                       repeats, nothing,
                                       [&] {
                                         std::vector<long long> everyMicroinverter;
                                         everyWriteAcknowledged &= dtu->setStatusMicroinverters(
                                             powerLimitWritten, StatusSetting::limitActivePower,
                                             everyMicroinverter);
                                       },
                                       nothing));
    require(everyWriteAcknowledged, "a status write to " + layout.name + " was refused");
    if (withTargets) {
      measureTargets(layout, device, stopwatch, settings, *dtu, repeats, stamp);
    }
    dtu.reset();

    BlockByBlockReader reader(path, line.baudRate, layout.portCount());
    bool plainLoopRead = true;
    add("plain libmodbus, one read per block",
        stopwatch.median(
            repeats, newReadings, [&] { plainLoopRead &= reader.readEveryPort(stamp); }, nothing));
    require(plainLoopRead, "the plain libmodbus loop on " + layout.name + " missed a port");
  }

  const std::vector<WireRow>& rows() const { return rows_; }

  // The operations of dtuctl and dtud beyond one refresh, through the same
  // library calls they make, each beside the bound its target names.
  void measureTargets(const PlantLayout& layout, sim::SimulatedDtu& device,
                      const Stopwatch& stopwatch, const DtuSettings& settings, Dtu& discovered,
                      int repeats, std::uint16_t& stamp) {
    const std::string& path = device.devicePath();
    const WireRow* refresh = findRow(rows_, layout.name, "updatePlant");
    const WireRow* discovery = findRow(rows_, layout.name, "discovery");
    require(refresh != nullptr && discovery != nullptr, "no refresh or discovery row");
    // Copied: the rows added below move the vector they point into.
    const double refreshBound = refresh->boundSeconds;
    const double refreshSeconds = refresh->run.seconds;
    const double discoveryBound = discovery->boundSeconds;
    const auto add = [&](const char* operation, const Run& run, double targetBound,
                         double targetRatio, const char* basis, bool figureOnly = false) {
      WireRow row;
      row.figureOnly = figureOnly;
      row.plant = layout.name;
      row.ports = layout.portCount();
      row.operation = operation;
      row.run = run;
      row.boundSeconds = line.lowerBoundSeconds(run.traffic);
      row.targetBoundSeconds = targetBound;
      row.targetRatio = targetRatio;
      row.targetBasis = basis;
      rows_.push_back(row);
      print(rows_.back());
    };
    const KnownPlant known = discovered.knownPlant();
    const auto newReadings = [&] { stampReadings(device, ++stamp); };
    const auto nothing = [] {};

    // dtuctl list with a valid cache: open on the known plant, one refresh,
    // its check with the read of the block past the last one. That check is
    // the least that notices a plant that grew, so the bound is of both.
    bool cachedHeld = true;
    const Run warm = stopwatch.median(
        repeats, newReadings,
        [&] {
          Dtu cached(path.c_str(), settings, known);
          const RefreshOutcome outcome = cached.updatePlant();
          cachedHeld &= cached.checkKnownPlant(outcome) == KnownPlantCheck::holds &&
                        outcome.allFresh() && everyPortShows(cached, stamp);
        },
        nothing);
    require(cachedHeld, "the cached plant of " + layout.name + " did not hold");
    add("list cached", warm, line.lowerBoundSeconds(warm.traffic), 1.05,
        "one refresh + the end check");
    if (layout.portCount() == 4) {
      // The target this row had before the end check counted.
      add("list cached, against one refresh", warm, refreshBound, 1.05, "one refresh", true);
    }

    // dtuctl list with no cache: the discovery in runs, which is the
    // listing's refresh too.
    bool coldListed = true;
    add("list cold",
        stopwatch.median(
            repeats, newReadings,
            [&] {
              Dtu cold(path.c_str(), settings, Discovery::inRuns);
              const RefreshOutcome* outcome = cold.discoveryRefresh();
              coldListed &= cold.discoveryOutcome().complete && outcome != nullptr &&
                            outcome->allFresh() && everyPortShows(cold, stamp) &&
                            cold.getMicroinverters().size() == known.microinverters.size();
            },
            nothing),
        warm.seconds, 1.15, "warm list (measured)");
    require(coldListed, "the cold listing of " + layout.name + " was not the plant");
    // The least a cold listing can read: what the warm one reads, and the
    // SunSpec block once (one request of 8 bytes, a reply of 20 registers).
    Traffic sunspec;
    sunspec.requests = 1;
    sunspec.replies = 1;
    sunspec.requestBytes = 8;
    sunspec.replyBytes = 5 + 2 * 20;
    add("list cold, against the least it reads", rows_.back().run,
        line.lowerBoundSeconds(warm.traffic) + line.lowerBoundSeconds(sunspec), 1.15,
        "warm list + the SunSpec block", true);

    // dtuctl list --serial of one microinverter (a 4-port one where there is one).
    std::size_t chosen = 0;
    for (std::size_t m = 0; m < layout.microinverterPorts.size(); ++m) {
      if (layout.microinverterPorts[m] > layout.microinverterPorts[chosen]) {
        chosen = m;
      }
    }
    const long long serial = known.microinverters[chosen].serialNumber;
    double ownBlocksBound = 0;
    {
      // The bound of its own blocks: what its refresh alone exchanges, with
      // the end check when it is the last microinverter.
      Dtu alone(path.c_str(), settings, known);
      std::this_thread::sleep_for(20ms);
      const sim::LineCounters before = device.lineCounters();
      alone.checkKnownPlant(alone.updatePlant({serial}));
      ownBlocksBound = line.lowerBoundSeconds(Traffic::between(before, device.lineCounters()));
    }
    bool oneRead = true;
    add("list one microinverter",
        stopwatch.median(
            repeats, nothing,
            [&] {
              Dtu cached(path.c_str(), settings, known);
              const RefreshOutcome outcome = cached.updatePlant({serial});
              oneRead &= cached.checkKnownPlant(outcome) == KnownPlantCheck::holds &&
                         outcome.allFresh() && outcome.microinverters.size() == 1;
            },
            nothing),
        ownBlocksBound, 1.05, "its own blocks (+ the end check)");
    require(oneRead, "one microinverter of " + layout.name + " was not read");

    // dtuctl list with a stale cache: a microinverter in the middle of the
    // map changed places with the next one of its size.
    const std::size_t middle = layout.microinverterPorts.size() / 2;
    std::size_t other = layout.microinverterPorts.size();
    for (std::size_t m = 0; m < layout.microinverterPorts.size(); ++m) {
      // The next one of its size after it, or else the last before it.
      if (m != middle && layout.microinverterPorts[m] == layout.microinverterPorts[middle] &&
          (other == layout.microinverterPorts.size() || other < middle)) {
        other = m;
      }
    }
    if (other < layout.microinverterPorts.size()) {
      std::vector<std::size_t> firstPort;
      std::size_t next = 0;
      for (int ports : layout.microinverterPorts) {
        firstPort.push_back(next);
        next += static_cast<std::size_t>(ports);
      }
      const auto swap = [&] {
        for (int p = 0; p < layout.microinverterPorts[middle]; ++p) {
          const std::size_t a = firstPort[middle] + static_cast<std::size_t>(p);
          const std::size_t b = firstPort[other] + static_cast<std::size_t>(p);
          const sim::DataBlock blockA = device.dataBlock(a);
          device.setDataBlock(a, device.dataBlock(b));
          device.setDataBlock(b, blockA);
        }
      };
      bool staleListedRight = true;
      add("list stale cache",
          stopwatch.median(
              1,
              [&] {
                newReadings();
                swap();
              },
              [&] {
                Dtu cached(path.c_str(), settings, known);
                const bool changed =
                    cached.checkKnownPlant(cached.updatePlant()) == KnownPlantCheck::changed;
                cached.closeLine();
                // As dtuctl does: the discovery in runs is the listing's refresh.
                Dtu rediscovered(path.c_str(), settings, Discovery::inRuns);
                const RefreshOutcome* outcome = rediscovered.discoveryRefresh();
                staleListedRight &=
                    changed && outcome != nullptr && outcome->allFresh() &&
                    everyPortShows(rediscovered, stamp) &&
                    rediscovered.getMicroinverters()[std::min(middle, other)].serialNumber ==
                        known.microinverters[std::max(middle, other)].serialNumber;
              },
              swap),
          discoveryBound + refreshBound, 1.05, "discovery + refresh");
      require(staleListedRight, "the stale cache of " + layout.name + " was not listed right");
    }

    // A refresh on a line that gives nothing: two requests, each with its
    // response time-out and its settle (as long again), whatever the
    // plant's size; a single lost reply does not end a refresh.
    DtuSettings shortWait = settings;
    shortWait.responseTimeout = 200ms;
    {
      Dtu silentLine(path.c_str(), shortWait, known);
      device.addFault(sim::FaultMatch::anyRequest(), sim::Fault::silence(), 0);
      bool silent = true;
      add("refresh silent line",
          stopwatch.median(
              repeats, nothing, [&] { silent &= silentLine.updatePlant().lineSilent; }, nothing),
          0.8, 1.10, "two time-outs + settles");
      device.clearFaults();
      device.flush();
      require(silent, "the silent line of " + layout.name + " was not told");
    }

    // dtud's refreshes with status at every 6th: six in a row, on average.
    bool dtudRead = true;
    Run six = stopwatch.median(
        1, newReadings,
        [&] {
          for (int i = 0; i < 6; ++i) {
            dtudRead &=
                discovered
                    .updatePlant({}, i == 0 ? RefreshScope::dataAndStatus : RefreshScope::dataOnly)
                    .allFresh();
          }
        },
        nothing);
    require(dtudRead, "a dtud refresh of " + layout.name + " failed");
    six.seconds /= 6;
    six.clientCpuSeconds /= 6;
    six.traffic.requests /= 6;
    six.traffic.requestBytes /= 6;
    six.traffic.replyBytes /= 6;
    six.traffic.replies /= 6;
    add("dtud refresh", six, refreshSeconds, 0.85, "today's refresh (measured)");
  }

  static void printHeader() {
    std::printf("%-16s %5s  %-36s %6s %7s %9s %9s %6s %10s\n", "plant", "ports", "operation",
                "trans", "bytes", "seconds", "bound s", "ratio", "client cpu");
  }

 private:
  static void print(const WireRow& row) {
    std::printf("%-16s %5zu  %-36s %6llu %7llu %9.3f %9.3f %6.3f %9.2fms\n", row.plant.c_str(),
                row.ports, row.operation.c_str(),
                static_cast<unsigned long long>(row.run.traffic.requests),
                static_cast<unsigned long long>(row.run.traffic.bytes()), row.run.seconds,
                row.boundSeconds, row.ratio(), row.run.clientCpuSeconds * 1e3);
    // Shows each row as soon as it is measured, even when the output goes to a pipe and would
    // otherwise be held back.
    std::fflush(stdout);
  }

  WireLine line;
  std::vector<WireRow> rows_;
};

// Gives the first match, or null for a plant or operation that was not measured, such as 50x1 with
// --quick. Both texts must match exactly.
const WireRow* findRow(const std::vector<WireRow>& rows, const std::string& plant,
                       const std::string& operation) {
  for (const auto& row : rows) {
    if (row.plant == plant && row.operation == operation) {
      return &row;
    }
  }
  return nullptr;
}

// How much faster the plant-wide refresh is than the other ways, measured
// and as the wire's lower bounds allow at best.
void printComparisons(const std::vector<WireRow>& rows, const std::vector<PlantLayout>& plants) {
  std::printf("\n%-16s %-36s %12s %10s %14s\n", "plant", "updatePlant compared with",
              "transactions", "speed-up", "bound speed-up");
  for (const auto& plant : plants) {
    const WireRow* fast = findRow(rows, plant.name, "updatePlant");
    for (const char* other : {"updateMicroinverters", "plain libmodbus, one read per block"}) {
      const WireRow* slow = findRow(rows, plant.name, other);
      if (fast == nullptr || slow == nullptr) {
        continue;
      }
      const std::string transactions = std::to_string(slow->run.traffic.requests) + " -> " +
                                       std::to_string(fast->run.traffic.requests);
      // Slow over fast: 10 s against 2.5 s prints 4.00x. A measured figure below the bound's means
      // that updatePlant lies further above its own bound, in proportion, than the other way does.
      std::printf("%-16s %-36s %12s %9.2fx %13.2fx\n", plant.name.c_str(), other,
                  transactions.c_str(), slow->run.seconds / fast->run.seconds,
                  slow->boundSeconds / fast->boundSeconds);
    }
  }
}

// The targets side by side: each measured against its own basis.
void printTargetTable(const std::vector<WireRow>& rows) {
  std::printf("\n%-16s %5s  %-32s %9s %-32s %9s %7s %6s  %s\n", "plant", "ports", "target",
              "seconds", "against", "basis s", "ratio", "limit", "");
  for (const auto& row : rows) {
    if (row.targetRatio <= 0) {
      continue;
    }
    const double ratio = row.ratioToTarget();
    std::printf("%-16s %5zu  %-32s %9.3f %-32s %9.3f %7.3f %6.2f  %s\n", row.plant.c_str(),
                row.ports, row.operation.c_str(), row.run.seconds, row.targetBasis.c_str(),
                row.targetBoundSeconds, ratio, row.targetRatio,
                row.figureOnly             ? "(figure only)"
                : ratio <= row.targetRatio ? "met"
                                           : "MISSED");
  }
}

void printTargets(const std::vector<WireRow>& rows) {
  printTargetTable(rows);
  // Taken over every plant and both refresh operations, so one slow plant is enough to miss the
  // target.
  double worstRefreshRatio = 0;
  for (const auto& row : rows) {
    if (row.operation == "updateMicroinverters" || row.operation == "updatePlant") {
      worstRefreshRatio = std::max(worstRefreshRatio, row.ratio());
    }
  }
  std::printf("\nworst refresh ratio to the wire's lower bound: %.3f (target 1.10: %s)\n",
              worstRefreshRatio, worstRefreshRatio <= 1.10 ? "met" : "NOT met");
  // The name that PlantLayout::mixed(0, 0, 50) makes. With --quick that plant is not measured and
  // this comparison is left out.
  const WireRow* perMicroinverter = findRow(rows, "50x1", "updateMicroinverters");
  const WireRow* plantWide = findRow(rows, "50x1", "updatePlant");
  if (perMicroinverter != nullptr && plantWide != nullptr) {
    const double speedUp = perMicroinverter->run.seconds / plantWide->run.seconds;
    std::printf(
        "50x1 plant-wide refresh %.2fx faster than per microinverter (target 5x: %s; "
        "the wire allows at most %.2fx)\n",
        speedUp, speedUp >= 5.0 ? "met" : "NOT met",
        perMicroinverter->boundSeconds / plantWide->boundSeconds);
  }
}

// Escapes the quote and the backslash. Control characters pass through unchanged, so the text must
// have none, as is the case with the plant names and operations used here.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "\"";
}

void writeJson(const std::vector<WireRow>& rows, const std::string& file) {
  const std::filesystem::path path(file);
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream out(path);
  out << "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const WireRow& row = rows[i];
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  "\"transactions\": %llu, \"bytes\": %llu, \"seconds\": %.6f, "
                  "\"bound_seconds\": %.6f, \"ratio\": %.4f, \"client_cpu_seconds\": %.6f",
                  static_cast<unsigned long long>(row.run.traffic.requests),
                  static_cast<unsigned long long>(row.run.traffic.bytes()), row.run.seconds,
                  row.boundSeconds, row.ratio(), row.run.clientCpuSeconds);
    std::string target;
    if (row.targetRatio > 0) {
      char figures[160];
      std::snprintf(figures, sizeof figures,
                    ", \"target_bound_seconds\": %.6f, \"target_ratio\": %.4f, "
                    "\"target_limit\": %.2f",
                    row.targetBoundSeconds, row.ratioToTarget(), row.targetRatio);
      target = ", \"target_basis\": " + jsonString(row.targetBasis) + figures +
               (row.figureOnly ? ", \"figure_only\": true" : "");
    }
    out << "  {\"plant\": " << jsonString(row.plant) << ", \"ports\": " << row.ports
        << ", \"operation\": " << jsonString(row.operation) << ", " << numbers << target << "}"
        << (i + 1 < rows.size() ? ",\n" : "\n");
  }
  out << "]\n";
  require(static_cast<bool>(out), "could not write " + file);
}

}  // namespace

int main(int argc, char** argv) {
  std::string outFile = "bench/results/wire.json";
  std::optional<int> repeats;
  bool quick = false;
  WireLine line{9600, 10, 0.010};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      outFile = argv[++i];
    } else if (arg == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--quick") {
      quick = true;
    } else if (arg == "--baud" && i + 1 < argc) {
      line.baudRate = std::max(300, std::atoi(argv[++i]));
    } else if (arg == "--turnaround-ms" && i + 1 < argc) {
      line.turnaroundSeconds = std::max(0.0, std::atof(argv[++i])) / 1000.0;
    } else {
      std::fprintf(stderr,
                   "usage: wire_bench [--out FILE] [--repeats N] [--quick] [--baud B] "
                   "[--turnaround-ms T]\n");
      return 2;
    }
  }

  std::vector<PlantLayout> plants = {PlantLayout::mixed(0, 0, 1), PlantLayout::mixed(0, 2, 0),
                                     PlantLayout::mixed(1, 0, 0)};
  if (!quick) {
    plants.push_back(PlantLayout::mixed(3, 3, 2));
    plants.push_back(PlantLayout::mixed(15, 14, 12));
    plants.push_back(PlantLayout::mixed(0, 0, 50));
  }

  std::printf(
      "paced line: %d baud, %d bits a character, %.1f ms turnaround; "
      "a byte takes %.3f ms, the silence between frames %.3f ms\n\n",
      line.baudRate, line.bitsPerCharacter, line.turnaroundSeconds * 1e3,
      line.characterSeconds() * 1e3, line.silenceSeconds() * 1e3);
  WireBench bench(line);
  WireBench::printHeader();
  try {
    for (const auto& plant : plants) {
      // Small plants take little time, so several runs cost little; the
      // large ones take seconds per run, and the simulated line varies little.
      // The targets are for plants of 4, 20 and 100 ports.
      const bool targets =
          plant.portCount() == 4 || plant.portCount() == 20 || plant.portCount() == 100;
      bench.measure(plant, repeats.value_or(plant.portCount() <= 20 ? 5 : 1), targets);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "wire_bench: %s\n", error.what());
    return 1;
  }
  printComparisons(bench.rows(), plants);
  printTargets(bench.rows());
  writeJson(bench.rows(), outFile);
  std::printf("\nwritten to %s\n", outFile.c_str());
  return 0;
}

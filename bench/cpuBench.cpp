// The object model's own CPU work, apart from the serial line: decoding a
// port's blocks, a port's listing line, a microinverter's batch, and whole
// refreshes of a 100-port plant over an unpaced simulated DTU (so that the
// time is our overhead, not the wire's). CPU time is the benchmark thread's
// alone; the simulated device answers on a thread of its own. "allocs" is
// the heap allocations per iteration on the benchmark thread.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "heapCounter.h"
#include "hoymiles/dtu.h"
#include "hoymiles/registerMap.h"
#include "plants.h"
#include "simulator/simulatedDtu.h"
#include "simulator/statusBlock.h"

namespace {

using namespace registerMap;

PlantLayout hundredPorts() { return PlantLayout::mixed(15, 14, 12); }

void reportAllocations(benchmark::State& state, const HeapAllocations& heap) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(heap.sinceStart()),
                                                benchmark::Counter::kAvgIterations);
}

// CPU time per port, from the iterations' CPU time.
void reportPerPort(benchmark::State& state, std::size_t ports) {
  state.counters["cpu_per_port"] =
      benchmark::Counter(static_cast<double>(ports) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Takes std::cout's output for its lifetime and throws it away, counting it,
// so that a listing costs its formatting and not a terminal's speed.
class DiscardedCout : private std::streambuf {
 public:
  DiscardedCout() : previous(std::cout.rdbuf(this)) {}
  ~DiscardedCout() override { std::cout.rdbuf(previous); }
  DiscardedCout(const DiscardedCout&) = delete;
  DiscardedCout& operator=(const DiscardedCout&) = delete;

  std::size_t characters() const { return count; }

 private:
  int_type overflow(int_type c) override {
    ++count;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<std::size_t>(n);
    return n;
  }

  std::streambuf* previous;
  std::size_t count = 0;
};

DtuSettings quietSettings() {
  DtuSettings settings;
  settings.trace = false;
  return settings;
}

// A plant on a simulated DTU that answers at once, and a Dtu that has
// discovered it.
class UnpacedPlant {
 public:
  explicit UnpacedPlant(const PlantLayout& layout)
      : layout(layout), dtu(built(device, layout), quietSettings()) {}

  std::size_t requestsSoFar() const { return device.lineCounters().framesReceived; }

  const PlantLayout layout;
  sim::SimulatedDtu device;
  Dtu dtu;

 private:
  static const char* built(sim::SimulatedDtu& device, const PlantLayout& layout) {
    buildPlant(device, layout);
    return device.devicePath().c_str();
  }
};

// The same plant served over Modbus TCP on the loopback.
class TcpPlant {
 public:
  explicit TcpPlant(const PlantLayout& layout)
      : layout(layout), device(servingTcp()), dtu(built(device, layout).c_str(), quietSettings()) {}

  std::size_t requestsSoFar() const { return device.requests().size(); }

  const PlantLayout layout;
  sim::SimulatedDtu device;
  Dtu dtu;

 private:
  static sim::DtuOptions servingTcp() {
    sim::DtuOptions options;
    options.tcp = sim::TcpEndpoint{"127.0.0.1", 0};
    return options;
  }
  static std::string built(sim::SimulatedDtu& device, const PlantLayout& layout) {
    buildPlant(device, layout);
    return device.tcpAddress();
  }
};

void decodeDataBlock(benchmark::State& state) {
  auto words = portReadings(0, 1).words();
  Port port(firstDataBlockAddress);
  // The first decode also settles which current scale the port uses.
  port.setParametersFromMicroinverterArray(words.data(), 0);
  const HeapAllocations heap;
  for (auto _ : state) {
    port.setParametersFromMicroinverterArray(words.data(), 0);
    benchmark::ClobberMemory();
  }
  reportAllocations(state, heap);
}
BENCHMARK(decodeDataBlock)->Name("port: decode data block");

void decodeStatusBlock(benchmark::State& state) {
  auto words = sim::StatusBlock().powerLimit(80).words();
  Port port(firstDataBlockAddress);
  const HeapAllocations heap;
  for (auto _ : state) {
    port.setStatusesFromMicroinverterArray(words.data(), 0);
    benchmark::ClobberMemory();
  }
  reportAllocations(state, heap);
}
BENCHMARK(decodeStatusBlock)->Name("port: decode status block");

void listingLine(benchmark::State& state) {
  auto words = portReadings(0, 1).words();
  Port port(firstDataBlockAddress);
  port.setParametersFromMicroinverterArray(words.data(), 0);
  std::vector<std::string> names;
  DiscardedCout discarded;
  // The first listing with every value fills the name list.
  port.printParameters(names, true, false);
  const std::size_t before = discarded.characters();
  const HeapAllocations heap;
  for (auto _ : state) {
    port.printParameters(names, true, false);
    std::cout << '\n';
  }
  reportAllocations(state, heap);
  state.counters["characters"] = benchmark::Counter(
      static_cast<double>(discarded.characters() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(listingLine)->Name("port: listing line");

// The reply of one batch read of a 5-port microinverter: its five blocks.
std::array<uint16_t, 5 * dataBlockSize> fiveBlockReply() {
  std::array<uint16_t, 5 * dataBlockSize> registers{};
  for (int p = 0; p < 5; ++p) {
    const auto words = portReadings(0, p + 1).words();
    std::copy(words.begin(), words.end(), registers.begin() + p * dataBlockSize);
  }
  return registers;
}

void decodeMicroinverterBatch(benchmark::State& state) {
  UnpacedPlant plant(PlantLayout{"1x5", {5}});
  // A copy shares the Dtu's port values and needs no line.
  Microinverter microinverter = plant.dtu.getMicroinverters().front();
  auto registers = fiveBlockReply();
  if (!microinverter.ownsBlock(registers.data())) {
    state.SkipWithError("the batch does not belong to the microinverter");
    return;
  }
  const HeapAllocations heap;
  for (auto _ : state) {
    // What a batch read does with its reply: check each block's owner, decode it.
    for (std::size_t p = 0; p < 5; ++p) {
      const int offset = static_cast<int>(p) * dataBlockSize;
      if (microinverter.ownsBlock(registers.data() + offset)) {
        microinverter.ports[p].setParametersFromMicroinverterArray(registers.data(), offset);
      }
    }
    benchmark::ClobberMemory();
  }
  reportAllocations(state, heap);
}
BENCHMARK(decodeMicroinverterBatch)->Name("microinverter: decode batch of 5 ports");

void decodeWholePlant(benchmark::State& state) {
  UnpacedPlant plant(hundredPorts());
  std::vector<Microinverter> microinverters = plant.dtu.getMicroinverters();
  std::vector<std::array<uint16_t, dataBlockSize>> data;
  for (std::size_t m = 0; m < microinverters.size(); ++m) {
    for (std::size_t p = 0; p < microinverters[m].ports.size(); ++p) {
      data.push_back(portReadings(m, static_cast<int>(p) + 1).words());
    }
  }
  auto status = sim::StatusBlock().words();
  const HeapAllocations heap;
  for (auto _ : state) {
    std::size_t n = 0;
    for (auto& microinverter : microinverters) {
      for (auto& port : microinverter.ports) {
        port.setParametersFromMicroinverterArray(data[n++].data(), 0);
        port.setStatusesFromMicroinverterArray(status.data(), 0);
      }
    }
    benchmark::ClobberMemory();
  }
  reportAllocations(state, heap);
  reportPerPort(state, plant.layout.portCount());
}
BENCHMARK(decodeWholePlant)->Name("100 ports: decode every block, no line");

template <typename Plant, typename Refresh>
void refreshOverUnpacedLine(benchmark::State& state, Plant& plant, Refresh&& refresh) {
  // The first refresh does what only the first one does (the plant-wide
  // plan, the current scale of each port).
  const HeapAllocations firstRefresh;
  refresh();
  state.counters["first_allocs"] = static_cast<double>(firstRefresh.sinceStart());
  const std::size_t requestsBefore = plant.requestsSoFar();
  const HeapAllocations heap;
  for (auto _ : state) {
    refresh();
  }
  reportAllocations(state, heap);
  reportPerPort(state, plant.layout.portCount());
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(plant.requestsSoFar() - requestsBefore),
                         benchmark::Counter::kAvgIterations);
}

void refreshPlantWide(benchmark::State& state) {
  UnpacedPlant plant(hundredPorts());
  refreshOverUnpacedLine(state, plant, [&] { plant.dtu.updatePlant(); });
}
BENCHMARK(refreshPlantWide)->Name("100 ports: updatePlant, unpaced line")->MinTime(0.2);

// Beside the serial line's figure: the same merged runs over Modbus TCP,
// where the loopback's round trips and the MBAP framing replace the pty.
void refreshPlantWideOverTcp(benchmark::State& state) {
  TcpPlant plant(hundredPorts());
  refreshOverUnpacedLine(state, plant, [&] { plant.dtu.updatePlant(); });
}
BENCHMARK(refreshPlantWideOverTcp)
    ->Name("100 ports: updatePlant, Modbus TCP on loopback")
    ->MinTime(0.2);

void refreshEachMicroinverterFreshSelection(benchmark::State& state) {
  UnpacedPlant plant(hundredPorts());
  std::vector<std::string> names;
  refreshOverUnpacedLine(state, plant, [&] {
    std::vector<long long> everyMicroinverter;
    plant.dtu.updateMicroinverters(names, false, everyMicroinverter);
  });
}
BENCHMARK(refreshEachMicroinverterFreshSelection)
    ->Name("100 ports: updateMicroinverters, empty selection, unpaced line")
    ->MinTime(0.2);

void refreshEachMicroinverterKeptSelection(benchmark::State& state) {
  UnpacedPlant plant(hundredPorts());
  std::vector<std::string> names;
  // Filled by the first refresh with every serial number, then reused.
  std::vector<long long> everyMicroinverter;
  refreshOverUnpacedLine(state, plant,
                         [&] { plant.dtu.updateMicroinverters(names, false, everyMicroinverter); });
}
BENCHMARK(refreshEachMicroinverterKeptSelection)
    ->Name("100 ports: updateMicroinverters, kept selection, unpaced line")
    ->MinTime(0.2);

// An "allocs=0" is only worth something if the counter sees allocations.
bool heapCounterCounts() {
  const HeapAllocations heap;
  auto value = std::make_unique<int>(1);
  benchmark::DoNotOptimize(value.get());
  std::vector<char> buffer(64);
  benchmark::DoNotOptimize(buffer.data());
  return heap.sinceStart() >= 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!heapCounterCounts()) {
    std::cerr << "cpu_bench: the heap counter does not see allocations; "
                 "allocation figures would be wrong\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

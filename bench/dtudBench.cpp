// dtud's figures: the CPU that publishing one refresh of a 100-port plant
// costs once the refresh has ended (snapshot, state topics, publishes to a
// real broker), and dtud's own CPU share and resident memory while it serves
// a 100-port plant on a simulated line paced at 9600 baud.
//
//   dtud_bench [--iterations N] [--minutes M] [--out FILE]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker.h"
#include "childProcess.h"
#include "hoymiles/dtu.h"
#include "mqtt/mqttClient.h"
#include "mqtt/stateTopics.h"
#include "plants.h"
#include "service/serviceLog.h"
#include "service/snapshotBuilder.h"
#include "wireBound.h"

namespace {

using namespace std::chrono_literals;

double cpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// utime + stime of a process, in seconds, from /proc.
double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long statusKilobytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

struct PublishFigures {
  double medianMs = 0;
  double worstMs = 0;
  std::size_t messages = 0;
};

// How a refresh goes to the broker.
enum class Means {
  // Each value on a topic of its own, every refresh (mqtt.value_topics).
  valueTopics,
  // The same, but a value only when it differs from the one last sent:
  // the other means weighed, measured here, not built.
  changedValueTopics,
  // One JSON state message a microinverter (the default).
  jsonState,
};

const char* nameOf(Means means) {
  switch (means) {
    case Means::valueTopics:
      return "value topics";
    case Means::changedValueTopics:
      return "changed value topics only";
    case Means::jsonState:
      return "one JSON state a microinverter";
  }
  return "";
}

// Daylight readings that move between two refreshes as a real plant's do:
// every port's DC values, the grid's values and the temperature; today's
// energy where the port has made another watt-hour.
void moveReadings(sim::SimulatedDtu& simulated, int step) {
  for (std::size_t n = 0; n < simulated.portCount(); ++n) {
    const double wobble = static_cast<double>((static_cast<int>(n) * 7 + step * 13) % 29) / 10.0;
    sim::DataBlock block = simulated.dataBlock(n);
    block.pvVoltage(31.0 + wobble)
        .pvPower(280.0 + wobble * 10)
        .currentRegister(static_cast<std::uint16_t>(900 + step % 50 + n % 7))
        .gridVoltage(229.0 + wobble)
        .gridFrequency(49.95 + wobble / 100)
        .temperature(35.0 + wobble)
        .todayProduction(static_cast<std::uint16_t>(1000 + step + (n % 3 == 0 ? step : 0)));
    simulated.setDataBlock(n, block);
  }
}

// The CPU that publishing one refresh of a 100-port plant costs once the
// refresh has ended: the snapshot, its messages and their sending to a real
// broker, by the whole process (so the network thread's sending counts
// too; the simulated DTU is idle meanwhile).
PublishFigures publishCost(int iterations, Means means) {
  const PlantLayout layout = PlantLayout::mixed(15, 14, 12);
  sim::SimulatedDtu simulated;
  buildPlant(simulated, layout);
  DtuSettings link;
  link.trace = false;
  Dtu dtu(simulated.devicePath().c_str(), link);

  Broker broker;
  ServiceLog log([](ServiceLog::Level, const std::string&) {});
  MqttSettings settings;
  settings.port = broker.port();
  settings.id = "bench";
  if (std::getenv("BENCH_STATE_QOS") != nullptr) {
    settings.stateQos = std::atoi(std::getenv("BENCH_STATE_QOS"));
  }
  MqttClient client(settings, log);
  client.start({}, {});
  for (int i = 0; i < 2000 && !client.connected(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  if (!client.connected()) {
    std::cerr << "dtud_bench: the broker did not take the connection\n";
    std::exit(1);
  }

  SnapshotBuilder builder("/dev/bench");
  std::map<std::string, std::string> lastSent;
  StateQualities qualities(settings.qos, settings.stateQos);
  std::vector<double> costs;
  std::vector<std::size_t> counts;
  // Two rounds more than measured: the first sends everything, which the
  // changed values only do not do again.
  for (int i = 0; i < iterations + 2; ++i) {
    moveReadings(simulated, i);
    const RefreshOutcome refresh = dtu.updatePlant();
    std::this_thread::sleep_for(50ms);
    const double before = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto snapshot = builder.make(&dtu, &refresh, WallClock::now(), LineCounters{});
    auto messages = stateMessages(*snapshot, settings.topicRoot(), true, means != Means::jsonState);
    std::size_t sent = 0;
    for (auto& message : messages) {
      if (means == Means::changedValueTopics && !message.essential) {
        std::string& last = lastSent[message.topic];
        if (last == message.payload) {
          continue;
        }
        last = message.payload;
      }
      client.publishAt(qualities.of(message), message.topic, message.payload, message.retain);
      ++sent;
    }
    // Long enough for the network thread to have sent everything.
    std::this_thread::sleep_for(100ms);
    if (i >= 2) {
      costs.push_back((cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - before) * 1000);
      counts.push_back(sent);
    }
  }
  client.stop(settings.topicRoot() + "/status", "offline");
  PublishFigures figures;
  figures.messages = counts[counts.size() / 2];
  std::sort(costs.begin(), costs.end());
  figures.medianMs = costs[costs.size() / 2];
  figures.worstMs = costs.back();
  return figures;
}

struct StartFigures {
  // Process start to the first publish of the plant's power, unknown plant
  // and with the plant kept by the run before.
  double coldSeconds = 0;
  double cachedSeconds = 0;
  // The least the line allows for what a start must read: one refresh
  // (data and status) and the end check after the last block.
  double boundSeconds = 0;
};

// Seconds from dtud's start to the first plant power it publishes: the
// first refresh of the whole plant, on a broker of its own.
double untilFirstPublish(const sim::SimulatedDtu& simulated, const std::string& cacheHome) {
  Broker broker;
  ServiceLog log([](ServiceLog::Level, const std::string&) {});
  MqttSettings settings;
  settings.port = broker.port();
  settings.id = "start-watch";
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::chrono::steady_clock::time_point> firstPower;
  MqttClient watcher(settings, log);
  std::atomic<bool> subscribed{false};
  watcher.start([&] { subscribed = watcher.subscribe("dtu/bench/plant/power"); },
                [&](const IncomingMessage& message) {
                  std::lock_guard<std::mutex> lock(mutex);
                  if (!firstPower) {
                    firstPower = std::chrono::steady_clock::now();
                  }
                  arrived.notify_all();
                  (void)message;
                });
  for (int i = 0; i < 2000 && !subscribed; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // The line idle before the start, as after a reboot.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  child::Background dtud(DTUD_PATH,
                         {"--id", "bench", "--device", simulated.devicePath(), "--mqtt-port",
                          std::to_string(broker.port()), "--interval", "10"},
                         std::nullopt, cacheHome);
  std::unique_lock<std::mutex> lock(mutex);
  // A 100-port discovery walk takes 9 s on this line; four times that is no start.
  arrived.wait_for(lock, 60s, [&] { return firstPower.has_value(); });
  const double seconds =
      firstPower ? std::chrono::duration<double>(*firstPower - start).count() : -1;
  lock.unlock();
  dtud.signal(SIGTERM);
  dtud.wait(30s);
  watcher.stop("dtu/start-watch/status", "offline");
  return seconds;
}

StartFigures startCost() {
  const PlantLayout layout = PlantLayout::mixed(15, 14, 12);
  sim::DtuOptions options;
  const WireLine line{9600, 10, 0.010};
  options.pacing =
      sim::LinePacing{line.baudRate, line.bitsPerCharacter, std::chrono::milliseconds(10)};
  sim::SimulatedDtu simulated(options);
  buildPlant(simulated, layout);
  StartFigures figures;
  {
    DtuSettings link;
    link.trace = false;
    Dtu discovered(simulated.devicePath().c_str(), link, Discovery::inRuns);
    const KnownPlant known = discovered.knownPlant();
    discovered.closeLine();
    std::this_thread::sleep_for(100ms);
    Dtu cached(simulated.devicePath().c_str(), link, known);
    const sim::LineCounters before = simulated.lineCounters();
    cached.checkKnownPlant(cached.updatePlant({}, RefreshScope::dataAndStatus));
    figures.boundSeconds =
        line.lowerBoundSeconds(Traffic::between(before, simulated.lineCounters()));
  }
  char folder[] = "/tmp/dtud-bench-cache-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::cerr << "dtud_bench: cannot make a cache folder in /tmp\n";
    std::exit(1);
  }
  figures.coldSeconds = untilFirstPublish(simulated, folder);
  figures.cachedSeconds = untilFirstPublish(simulated, folder);
  std::filesystem::remove_all(folder);
  return figures;
}

struct ServiceFigures {
  double seconds = 0;
  double cpuPercent = 0;
  long rssKb = 0;
  long peakRssKb = 0;
};

ServiceFigures serviceCost(double minutes) {
  const PlantLayout layout = PlantLayout::mixed(15, 14, 12);
  sim::DtuOptions options;
  options.pacing = sim::LinePacing{9600, 10, std::chrono::milliseconds(10)};
  sim::SimulatedDtu simulated(options);
  buildPlant(simulated, layout);
  Broker broker;
  // BENCH_NO_BROKER: a port where nobody listens, so only the line's share remains.
  const std::string port =
      std::getenv("BENCH_NO_BROKER") != nullptr ? "1" : std::to_string(broker.port());
  child::Background dtud(DTUD_PATH, {"--id", "bench", "--device", simulated.devicePath(),
                                     "--mqtt-port", port, "--interval", "10"});
  // Past discovery and the first refreshes before the count starts.
  std::this_thread::sleep_for(30s);
  const auto start = std::chrono::steady_clock::now();
  const double cpuBefore = processCpuSeconds(dtud.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(minutes * 60));
  ServiceFigures figures;
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.cpuPercent = (processCpuSeconds(dtud.pid()) - cpuBefore) / figures.seconds * 100;
  figures.rssKb = statusKilobytes(dtud.pid(), "VmRSS");
  figures.peakRssKb = statusKilobytes(dtud.pid(), "VmHWM");
  dtud.signal(SIGTERM);
  dtud.wait(30s);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 50;
  double minutes = 3;
  std::string out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--iterations") {
      iterations = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--minutes") {
      minutes = std::atof(argv[i + 1]);
    } else if (option == "--out") {
      out = argv[i + 1];
    } else {
      std::cerr << "dtud_bench: unknown option " << option
                << "; use --iterations N, --minutes M, --out FILE\n";
      return 2;
    }
  }
  // Every means weighed, each in its own round, the default last.
  std::vector<std::pair<Means, PublishFigures>> publishing;
  for (Means means : {Means::valueTopics, Means::changedValueTopics, Means::jsonState}) {
    publishing.emplace_back(means, publishCost(iterations, means));
    const PublishFigures& figures = publishing.back().second;
    std::printf(
        "publish a 100-port refresh, %s: %zu messages, CPU median %.2f ms, worst %.2f ms%s\n",
        nameOf(means), figures.messages, figures.medianMs, figures.worstMs,
        means == Means::jsonState ? " (target < 2 ms)" : "");
    std::fflush(stdout);
  }
  const PublishFigures& publish = publishing.back().second;
  StartFigures start;
  if (minutes > 0) {
    start = startCost();
    std::printf(
        "dtud start, 100 ports, to the first publish: plant unknown %.3f s (%.3f of the bound, "
        "target 1.15), from the plant cache %.3f s (%.3f, target 1.05); bound of one refresh and "
        "the end check %.3f s\n",
        start.coldSeconds, start.coldSeconds / start.boundSeconds, start.cachedSeconds,
        start.cachedSeconds / start.boundSeconds, start.boundSeconds);
    std::fflush(stdout);
  }
  ServiceFigures service;
  if (minutes > 0) {
    service = serviceCost(minutes);
    std::printf(
        "dtud, 100 ports, 10 s interval, 9600 baud, %.0f s: CPU %.2f %% of one core (target < "
        "0.5 %%), "
        "RSS %ld kB, peak %ld kB (target < 16384 kB)\n",
        service.seconds, service.cpuPercent, service.rssKb, service.peakRssKb);
  }
  if (!out.empty()) {
    std::ofstream file(out);
    file << "{";
    for (const auto& [means, figures] : publishing) {
      file << "\"publish " << nameOf(means) << "\": {\"messages\": " << figures.messages
           << ", \"cpuMedianMs\": " << figures.medianMs << ", \"cpuWorstMs\": " << figures.worstMs
           << "}, ";
    }
    file << "\"startBoundSeconds\": " << start.boundSeconds
         << ", \"startColdSeconds\": " << start.coldSeconds
         << ", \"startColdRatio\": " << start.coldSeconds / start.boundSeconds
         << ", \"startCachedSeconds\": " << start.cachedSeconds
         << ", \"startCachedRatio\": " << start.cachedSeconds / start.boundSeconds << ", ";
    file << "\"publishMessages\": " << publish.messages
         << ", \"publishCpuMedianMs\": " << publish.medianMs
         << ", \"publishCpuWorstMs\": " << publish.worstMs
         << ", \"serviceSeconds\": " << service.seconds
         << ", \"serviceCpuPercent\": " << service.cpuPercent
         << ", \"serviceRssKb\": " << service.rssKb
         << ", \"servicePeakRssKb\": " << service.peakRssKb << "}\n";
  }
  return 0;
}

// http_bench: the server CPU that dtud's HTTP side costs for a 100-port
// plant: rendering the metrics and the plant document, answering /metrics
// and /api/plant under load from wrk, and keeping 100 event-stream clients
// fed at a refresh interval. See README.md here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hoymiles/dtu.h"
#include "http/httpServer.h"
#include "http/metricsRenderer.h"
#include "http/plantDocument.h"
#include "plants.h"
#include "service/plantState.h"
#include "service/snapshotBuilder.h"
#include "simulator/simulatedDtu.h"

namespace {

// Settings of one run; parse() replaces these defaults with what the command line gives. With the
// defaults the stream part lasts 60 s at one refresh per 10 s, so 6 refreshes and 100 * (6 + 1) =
// 700 expected events.
struct Options {
  std::string out;
  // Spent on each of the two paths in turn, and cut to whole seconds by runWrk().
  double loadSeconds = 5;
  double streamSeconds = 60;
  int clients = 100;
  std::chrono::milliseconds interval{10000};
};

// User and system time of all threads of this process. RUSAGE_SELF leaves child processes out, so
// neither wrk nor the forked stream clients add to it.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The calling thread alone, which suits work done directly on it, such as the rendering.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// A 100-port plant read once from a simulated DTU, as dtud's line thread
// leaves it. The simulated DTU is gone before anything is measured, so its
// thread costs nothing in the figures.
SnapshotPointer hundredPortSnapshot() {
  // Declared before the Dtu so that it is destroyed after it: the line's far end outlives the Dtu
  // that has it open.
  sim::SimulatedDtu device;
  buildPlant(device, PlantLayout::mixed(15, 14, 12));
  DtuSettings settings;
  settings.trace = false;
  settings.responseTimeout = std::chrono::milliseconds(500);
  Dtu dtu(device.devicePath().c_str(), settings);
  const RefreshOutcome refresh = dtu.updatePlant();
  // Without this stop, a plant that was only partly read would be measured as if it were whole.
  if (!refresh.allFresh()) {
    throw std::runtime_error("the simulated plant did not answer its refresh");
  }
  SnapshotBuilder builder(device.devicePath());
  LineCounters counters;
  counters.refreshes = 1;
  return builder.make(&dtu, &refresh, WallClock::now(), counters);
}

// Mean over all calls. The clock is read only twice, so its own cost is spread over them: 200
// calls that take 500 ms together give 2.5 ms. The count must be above zero, as it is the divisor.
template <typename Work>
double cpuMillisecondsPerCall(int calls, Work work) {
  const double start = threadCpuSeconds();
  for (int i = 0; i < calls; ++i) {
    work();
  }
  return (threadCpuSeconds() - start) * 1000.0 / calls;
}

// wrk against one path; the requests it made.
long runWrk(int port, const std::string& path, double seconds) {
  // Two threads and eight connections. The duration loses its fraction, so 5.9 becomes "-d5s".
  const std::string command = "wrk -t2 -c8 -d" + std::to_string(static_cast<int>(seconds)) +
                              "s http://127.0.0.1:" + std::to_string(port) + path;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run wrk; install Debian's wrk");
  }
  char line[512];
  long requests = -1;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    long count = 0;
    if (std::sscanf(line, " %ld requests in", &count) == 1) {
      requests = count;
    }
    // A failed answer costs the server other work than a good one, so a run with any of them gives
    // no figure at all.
    if (std::strstr(line, "Non-2xx") != nullptr) {
      throw std::runtime_error(std::string("wrk saw failed requests: ") + line);
    }
  }
  // A shell that cannot find wrk ends with a non-zero status, which is noticed here. The count
  // must be positive because main divides the CPU time by it.
  if (pclose(pipe) != 0 || requests <= 0) {
    throw std::runtime_error("wrk did not finish against " + path);
  }
  return requests;
}

// In a child process: `clients` event-stream connections read until
// `seconds` have passed; the events each one received, summed.
pid_t startStreamClients(int port, int clients, double seconds, int reportFd) {
  // A separate process keeps the clients' reading out of the server's CPU figure. The child leaves
  // only through _exit, so it never runs the destructors or flushes the output buffers it
  // inherited from the parent.
  const pid_t child = fork();
  if (child != 0) {
    return child;
  }
  std::vector<pollfd> sockets;
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < clients; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // A child that stops here writes no report; main then reads an empty one, counts 0 events and
    // fails the run.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      _exit(2);
    }
    sockets.push_back({fd, POLLIN, 0});
  }
  long events = 0;
  // One per connection, under the same index as its socket.
  std::vector<std::string> tails(sockets.size());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < end) {
    // The 200 ms limit brings the loop back to its end time even when no event arrives.
    if (poll(sockets.data(), sockets.size(), 200) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if ((sockets[i].revents & POLLIN) == 0) {
        continue;
      }
      const ssize_t got = read(sockets[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        // No longer asked for input, but left in place so that the indexes of sockets and tails
        // still agree.
        sockets[i].events = 0;
        continue;
      }
      // Events are counted by their id line, which may be split across reads.
      tails[i].append(buffer, static_cast<std::size_t>(got));
      std::size_t at;
      // One read may hold several events, so search until none is left. Erasing through the
      // 5-character marker keeps it from being counted twice. A read ending in "\nid" and a next
      // one starting with ": 7" join up here and count once.
      while ((at = tails[i].find("\nid: ")) != std::string::npos) {
        ++events;
        tails[i].erase(0, at + 5);
      }
      // Only an unfinished marker, at most 4 characters, matters for the next read; 16 covers that
      // and keeps the tail from growing with the stream.
      if (tails[i].size() > 16) {
        tails[i].erase(0, tails[i].size() - 16);
      }
    }
  }
  const std::string report = std::to_string(events);
  if (write(reportFd, report.data(), report.size()) < 0) {
    _exit(3);
  }
  _exit(0);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Moves i onto the value, and the loop's own step then passes it. For "--clients 50", i goes
    // from 1 to 2 here and to 3 in the loop.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        throw std::runtime_error(argument + " needs a value");
      }
      return argv[++i];
    };
    if (argument == "--out") {
      options.out = value();
    } else if (argument == "--load-seconds") {
      options.loadSeconds = std::stod(value());
    } else if (argument == "--stream-seconds") {
      options.streamSeconds = std::stod(value());
    } else if (argument == "--clients") {
      options.clients = std::stoi(value());
    } else if (argument == "--interval-ms") {
      options.interval = std::chrono::milliseconds(std::stol(value()));
    } else {
      throw std::runtime_error("unknown option " + argument +
                               "; use --out FILE, --load-seconds S, --stream-seconds S, "
                               "--clients N, --interval-ms MS");
    }
  }
  return options;
}

}  // namespace

// The function-level try also covers parse(), so a bad option or number ends like any failed step:
// one message on stderr and exit status 1.
int main(int argc, char** argv) try {
  const Options options = parse(argc, argv);
  const SnapshotPointer snapshot = hundredPortSnapshot();
  std::size_t ports = 0;
  for (const auto& microinverter : snapshot->microinverters) {
    ports += microinverter.ports.size();
  }
  const MetricsIdentity identity{"bench", "bench"};

  // What each refresh costs once: the two texts are made once per snapshot.
  std::size_t metricsBytes = 0;
  std::size_t documentBytes = 0;
  // Done before the server starts and on this thread, so the thread clock measures the rendering
  // by itself.
  const double renderMetricsMs = cpuMillisecondsPerCall(
      200, [&] { metricsBytes = renderMetrics(*snapshot, identity).size(); });
  const double renderDocumentMs =
      cpuMillisecondsPerCall(200, [&] { documentBytes = plantDocument(*snapshot).size(); });

  PlantState state;
  // Published before the server starts, so the first request already finds a plant.
  state.publish(snapshot);
  HttpServerSettings settings;
  // Port 0 lets the system pick a free one; server.port() tells which.
  settings.port = 0;
  settings.identity = identity;
  // Eight places to spare, so 100 clients get a limit of 108 and do not run into it.
  settings.maxEventClients = static_cast<std::size_t>(options.clients) + 8;
  HttpServer server(settings, state, [](const CommandRequest&, ResultCallback) {});
  std::string error;
  if (!server.start(error)) {
    throw std::runtime_error(error);
  }

  // Every request of wrk's is served from the texts of the snapshot; the
  // whole process's CPU is the server's, wrk runs apart.
  struct Load {
    std::string path;
    long requests;
    // For one request, not the whole load: 2 s of CPU over 40000 requests is 0.05 ms.
    double cpuMs;
  };
  std::vector<Load> loads;
  for (const std::string path : {"/metrics", "/api/plant"}) {
    const double before = processCpuSeconds();
    const long requests = runWrk(server.port(), path, options.loadSeconds);
    loads.push_back({path, requests, (processCpuSeconds() - before) * 1000.0 / requests});
  }

  // Event-stream clients at the refresh interval: a new snapshot each
  // interval, as the line thread publishes it.
  int report[2];
  // Made before the fork, so that the child inherits the end it writes to.
  if (pipe(report) != 0) {
    throw std::runtime_error("no pipe");
  }
  // The last refresh can fall at the very end of the measured time. The extra second, less the
  // half second waited below, leaves the clients time to receive it.
  const pid_t clients =
      startStreamClients(server.port(), options.clients, options.streamSeconds + 1, report[1]);
  // With this copy closed, a child that dies without a report gives end of file below instead of
  // an endless read.
  close(report[1]);
  // Lets the clients connect and take their first event before the CPU count starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double streamBefore = processCpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + std::chrono::duration<double>(options.streamSeconds);
  std::uint64_t sequence = snapshot->sequence;
  int refreshes = 0;
  // Runs only while a whole interval still fits; the millisecond absorbs rounding, so 60 s at 10 s
  // gives 6 refreshes and not 5. The interval must be above zero, or next would never advance.
  for (auto next = started; next + options.interval <= until + std::chrono::milliseconds(1);) {
    next += options.interval;
    // Sleeping until a fixed time, not for a duration, keeps the work of publishing from shifting
    // later refreshes.
    std::this_thread::sleep_until(next);
    // A new copy each time, because the snapshot published before may still be in use by the
    // server. The cost of copying is part of the stream's CPU figure.
    auto refreshed = std::make_shared<PlantSnapshot>(*snapshot);
    refreshed->sequence = ++sequence;
    refreshed->refreshedAt = WallClock::now();
    state.publish(refreshed);
    ++refreshes;
  }
  std::this_thread::sleep_until(until);
  const double streamWall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double streamCpu = processCpuSeconds() - streamBefore;
  int status = 0;
  // The report is a few digits and fits in the pipe, so the child can end before anyone reads it.
  waitpid(clients, &status, 0);
  // Zero-filled and read one byte short, so the text is terminated for atol.
  char received[32] = {0};
  if (read(report[0], received, sizeof received - 1) < 0) {
    throw std::runtime_error("the stream clients did not report");
  }
  const long events = std::atol(received);
  server.stop();

  const double corePercent = 100.0 * streamCpu / streamWall;
  std::printf("plant: %zu ports; metrics %zu bytes, plant document %zu bytes\n", ports,
              metricsBytes, documentBytes);
  std::printf("render once per refresh: metrics %.3f ms CPU, plant document %.3f ms CPU\n",
              renderMetricsMs, renderDocumentMs);
  for (const auto& load : loads) {
    std::printf("GET %-11s %8ld requests, %.3f ms server CPU each\n", load.path.c_str(),
                load.requests, load.cpuMs);
  }
  std::printf(
      "%d event-stream clients, a refresh every %.1f s for %.0f s: %d refreshes, %ld events "
      "received (of %ld), %.3f s CPU = %.3f %% of one core\n",
      options.clients, options.interval.count() / 1000.0, streamWall, refreshes, events,
      static_cast<long>(options.clients) * (refreshes + 1), streamCpu, corePercent);

  // Each client has the newest event when it joins, then one per refresh.
  const long expected = static_cast<long>(options.clients) * (refreshes + 1);
  // Exact on purpose: a lost or repeated event means the CPU figure belongs to other work than
  // stated. The run then fails before the output file is opened, so earlier results stay as they
  // were.
  if (events != expected) {
    std::fprintf(stderr, "http_bench: the clients received %ld events, not %ld\n", events,
                 expected);
    return 1;
  }
  if (!options.out.empty()) {
    std::ofstream out(options.out);
    out << "{\"ports\": " << ports << ", \"render_metrics_ms\": " << renderMetricsMs
        << ", \"render_document_ms\": " << renderDocumentMs << ", \"requests\": [";
    for (std::size_t i = 0; i < loads.size(); ++i) {
      out << (i ? ", " : "") << "{\"path\": \"" << loads[i].path
          << "\", \"requests\": " << loads[i].requests
          << ", \"server_cpu_ms_per_request\": " << loads[i].cpuMs << "}";
    }
    out << "], \"stream\": {\"clients\": " << options.clients
        << ", \"interval_s\": " << options.interval.count() / 1000.0
        << ", \"seconds\": " << streamWall << ", \"refreshes\": " << refreshes
        << ", \"events\": " << events << ", \"cpu_s\": " << streamCpu
        << ", \"core_percent\": " << corePercent << "}}\n";
  }
  return 0;
} catch (const std::exception& failure) {
  std::fprintf(stderr, "http_bench: %s\n", failure.what());
  return 1;
}

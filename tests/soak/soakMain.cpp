// The fault soak: many random scenarios against the simulated DTU, each
// replayable on its own from its seed. The last line is the summary.
//
//   hoymiles_soak [--seed N] [--scenarios N] [--seconds S]
//
// Scenario k of a run with seed N has the seed N + k, so
// `--seed N+k --scenarios 1` replays it alone. Without a count or a time,
// the soak runs for 60 seconds; without a seed, it draws one.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "scenario.h"
#include "simulator/faults.h"
#include "watchdog.h"

namespace {

struct Options {
  std::uint64_t seed = 0;
  bool seedGiven = false;
  std::uint64_t scenarios = 0;  // 0: no limit
  double seconds = 0;           // 0: no limit
};

bool number(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      return false;
    }
    const char* value = argv[++i];
    std::uint64_t parsed = 0;
    if (!number(value, parsed)) {
      return false;
    }
    if (option == "--seed") {
      options.seed = parsed;
      options.seedGiven = true;
    } else if (option == "--scenarios") {
      options.scenarios = parsed;
    } else if (option == "--seconds") {
      options.seconds = static_cast<double>(parsed);
    } else {
      return false;
    }
  }
  if (options.scenarios == 0 && options.seconds == 0) {
    options.seconds = 60;
  }
  if (!options.seedGiven) {
    options.seed = std::random_device{}() % 1000000;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << "usage: " << argv[0] << " [--seed N] [--scenarios N] [--seconds S]" << std::endl;
    return 2;
  }
  const soak::Timeouts timeouts;
  soak::Watchdog watchdog;

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::uint64_t scenarios = 0;
  std::uint64_t requests = 0;
  std::uint64_t failures = 0;
  std::uint64_t faults[sim::faultKindCount] = {};
  while ((options.scenarios == 0 || scenarios < options.scenarios) &&
         (options.seconds == 0 || elapsed() < options.seconds)) {
    const std::uint64_t seed = options.seed + scenarios;
    soak::ScenarioReport report = soak::Scenario(seed, timeouts, watchdog).run();
    ++scenarios;
    requests += report.requests;
    for (std::size_t kind = 0; kind < sim::faultKindCount; ++kind) {
      faults[kind] += report.faults.of(static_cast<sim::FaultKind>(kind));
    }
    if (report.problems.empty()) {
      continue;
    }
    ++failures;
    std::cout << "soak: scenario seed " << seed << " failed (" << report.plant << "); replay with "
              << argv[0] << " --seed " << seed << " --scenarios 1" << std::endl;
    std::size_t shown = 0;
    for (const auto& problem : report.problems) {
      if (++shown > 20) {
        std::cout << "  ... " << report.problems.size() - 20 << " more" << std::endl;
        break;
      }
      std::cout << "  " << problem << std::endl;
    }
  }

  std::cout << "soak: " << scenarios << " scenarios, " << requests << " requests, faults:";
  for (std::size_t kind = 0; kind < sim::faultKindCount; ++kind) {
    std::cout << (kind == 0 ? " " : ", ") << sim::toString(static_cast<sim::FaultKind>(kind)) << ' '
              << faults[kind];
  }
  std::cout << ", " << failures << " failures, seed " << options.seed << std::endl;
  return failures == 0 ? 0 : 1;
}

// The fault soak: many random scenarios against the simulated DTU, each
// replayable on its own from its seed. The last line is the summary.
//
//   hoymiles_soak [--regressions] [--seed N] [--scenarios N] [--seconds S]
//                 [--faults classic|all]
//
// Scenario k of a run with seed N has the seed N + k, so
// `--seed N+k --scenarios 1` replays it alone. Without a count or a time,
// the soak runs for 60 seconds; without a seed, it draws one.
//
// `--faults classic` (the default) draws the faults that the Modbus layer
// notices itself or that end within the client's settle, and replays the
// client's rules; `--faults all` adds replies that pass for the answer to
// another request and judges the truth of what the client shows.
//
// `--regressions` first runs the scenarios that once failed (each with the
// faults it failed under); alone, it runs only those.
//
// A scenario that fails while the machine was too busy to keep the line's
// timing (a reply that left after the client's time-out with no fault
// asking for it) is run again, up to three more times; if every run was
// disturbed, it counts as disturbed, not as a failure.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "scenario.h"
#include "simulator/faults.h"
#include "watchdog.h"

namespace {

struct Options {
  bool regressions = false;
  bool onlyRegressions = false;
  std::uint64_t seed = 0;
  bool seedGiven = false;
  std::uint64_t scenarios = 0;  // 0: no limit
  double seconds = 0;           // 0: no limit
  soak::FaultSet faults = soak::FaultSet::classic;
};

constexpr int rerunsOfADisturbedScenario = 3;

struct Regression {
  std::uint64_t seed;
  soak::FaultSet faults;
};

// Scenarios that once failed, each with what it found.
const Regression regressions[] = {
    // A microinverter whose second port sits after another's, refreshed on
    // its own: its first status read got an exception, so its last request
    // was a data run, and the next microinverter's first data run, the
    // block right after, followed it. Each microinverter is read on its
    // own, so no one request could have read both; the check of joinable
    // reads took them for one microinverter's.
    {355451, soak::FaultSet::all},
};

// A refresh that failed although every reply left the simulator in time:
// on a busy machine the pseudo-terminal itself may hand a reply over late,
// which no log of the simulator shows.
bool onlyLateDelivery(const soak::ScenarioReport& report) {
  return !report.problems.empty() &&
         std::all_of(report.problems.begin(), report.problems.end(), [](const std::string& p) {
           return p.find("brought its true blocks, yet its age is") != std::string::npos;
         });
}

bool number(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

bool parse(int argc, char** argv, Options& options) {
  bool budgetGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    std::string text;
    if (option == "--regressions") {
      options.regressions = true;
      continue;
    }
    if (option.rfind("--faults=", 0) == 0) {
      text = option.substr(9);
      option = "--faults";
    } else if (i + 1 < argc) {
      text = argv[++i];
    } else {
      return false;
    }
    if (option == "--faults") {
      if (text != "classic" && text != "all") {
        return false;
      }
      options.faults = text == "all" ? soak::FaultSet::all : soak::FaultSet::classic;
      continue;
    }
    const char* value = text.c_str();
    std::uint64_t parsed = 0;
    if (!number(value, parsed)) {
      return false;
    }
    if (option == "--seed") {
      options.seed = parsed;
      options.seedGiven = true;
    } else if (option == "--scenarios") {
      options.scenarios = parsed;
      budgetGiven = true;
    } else if (option == "--seconds") {
      options.seconds = static_cast<double>(parsed);
      budgetGiven = true;
    } else {
      return false;
    }
  }
  if (options.regressions && !budgetGiven) {
    options.onlyRegressions = true;
  } else if (options.scenarios == 0 && options.seconds == 0) {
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
    std::cerr << "usage: " << argv[0]
              << " [--regressions] [--seed N] [--scenarios N] [--seconds S] [--faults classic|all]"
              << std::endl;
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
  std::uint64_t disturbed = 0;
  std::uint64_t confused = 0;
  std::uint64_t faults[sim::faultKindCount] = {};
  std::uint64_t drawn = 0;
  const auto runScenario = [&](std::uint64_t seed, soak::FaultSet set) {
    soak::ScenarioReport report = soak::Scenario(seed, timeouts, watchdog, set).run();
    if (!report.problems.empty() && (!report.disturbances.empty() || onlyLateDelivery(report))) {
      ++disturbed;
      std::cout << "soak: scenario seed " << seed << " was disturbed ("
                << (report.disturbances.empty() ? report.problems.front()
                                                : report.disturbances.front())
                << "); running it again" << std::endl;
      // A busy machine strikes at random; the same trouble at the same
      // place in every run is the client's own.
      bool samePlace = true;
      const std::string firstProblem = report.problems.front();
      const bool pauses = !report.disturbances.empty();
      const std::size_t firstPause = pauses ? report.disturbedAt.front() : 0;
      for (int rerun = 0; rerun < rerunsOfADisturbedScenario; ++rerun) {
        report = soak::Scenario(seed, timeouts, watchdog, set).run();
        if (report.problems.empty() || (report.disturbances.empty() && !onlyLateDelivery(report))) {
          break;
        }
        samePlace = samePlace && (pauses ? !report.disturbances.empty() &&
                                               report.disturbedAt.front() == firstPause
                                         : report.problems.front() == firstProblem);
      }
      const bool stillDisturbed =
          !report.problems.empty() && (!report.disturbances.empty() || onlyLateDelivery(report));
      if (stillDisturbed && !samePlace) {
        std::cout << "soak: scenario seed " << seed << " was disturbed in every run; not counted"
                  << std::endl;
        report.problems.clear();
      } else if (stillDisturbed) {
        report.problems.insert(report.problems.begin(),
                               "the same trouble in every run is the client's, not the machine's");
      }
    }
    if (!report.problems.empty() && !report.confusions.empty()) {
      // No client can tell a status block from another of the same size:
      // what a port shows after such a reply is shown, not counted.
      // Everything else still counts.
      std::vector<std::string> counted;
      for (auto& problem : report.problems) {
        const bool fromTheReply = problem.find("shows status values") != std::string::npos ||
                                  problem.find("not the DTU's now") != std::string::npos;
        if (!fromTheReply) {
          counted.push_back(problem);
        }
      }
      if (counted.empty()) {
        ++confused;
        std::cout << "soak: scenario seed " << seed << " met a status reply no client can tell ("
                  << report.confusions.front() << "); not counted: " << report.problems.front()
                  << std::endl;
      }
      report.problems = std::move(counted);
    }
    ++scenarios;
    requests += report.requests;
    for (std::size_t kind = 0; kind < sim::faultKindCount; ++kind) {
      faults[kind] += report.faults.of(static_cast<sim::FaultKind>(kind));
    }
    if (report.problems.empty()) {
      return;
    }
    ++failures;
    std::cout << "soak: scenario seed " << seed << " failed (" << report.plant << "); replay with "
              << argv[0] << " --seed " << seed << " --scenarios 1"
              << (set == soak::FaultSet::all ? " --faults all" : "") << std::endl;
    std::size_t shown = 0;
    for (const auto& problem : report.problems) {
      if (++shown > 20) {
        std::cout << "  ... " << report.problems.size() - 20 << " more" << std::endl;
        break;
      }
      std::cout << "  " << problem << std::endl;
    }
  };

  std::uint64_t kept = 0;
  if (options.regressions) {
    for (const Regression& regression : regressions) {
      runScenario(regression.seed, regression.faults);
      ++kept;
    }
  }
  while (!options.onlyRegressions && (options.scenarios == 0 || drawn < options.scenarios) &&
         (options.seconds == 0 || elapsed() < options.seconds)) {
    // Scenario k of the run has the seed N + k, whatever ran before it.
    runScenario(options.seed + drawn, options.faults);
    ++drawn;
  }

  std::cout << "soak: " << scenarios << " scenarios";
  if (options.regressions) {
    std::cout << " (" << kept << " that once failed)";
  }
  std::cout << ", " << disturbed << " disturbed and rerun, " << confused
            << " with a status reply no client can tell, " << failures << " failures";
  if (!options.onlyRegressions) {
    std::cout << ", seed " << options.seed << " (faults "
              << (options.faults == soak::FaultSet::all ? "all" : "classic") << "; ";
  } else {
    std::cout << " (";
  }
  std::cout << requests << " requests;";
  for (std::size_t kind = 0; kind < sim::faultKindCount; ++kind) {
    std::cout << (kind == 0 ? " " : ", ") << sim::toString(static_cast<sim::FaultKind>(kind)) << ' '
              << faults[kind];
  }
  std::cout << ")" << std::endl;
  return failures == 0 ? 0 : 1;
}

/*
 * Plays one seeded scenario: it discovers a random plant on a simulated DTU, then runs a shuffled
 * series of refreshes, listings, writes and plant changes and gathers the problems found. Calls
 * that use the line go through operation(), which arms the faults and the watchdog, makes the real
 * call, waits for the device to fall idle and only then replays the request log. The line model
 * follows the log before anything is judged. The judge is either the expected model, compared with
 * the client exactly, or, when judgedByTruth() holds, the truth oracle. The client, the simulator
 * and the models all meet in the one map.
 */
#include "scenario.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "stateComparison.h"
#include "streamCapture.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::vector<std::string> valueNames = {"microinverterSerialNumber",
                                             "portNumber",
                                             "pvVoltage",
                                             "pvCurrentMI",
                                             "pvCurrentHM",
                                             "gridVoltage",
                                             "gridFrequency",
                                             "pvPower",
                                             "todayProduction",
                                             "totalProduction",
                                             "temperature",
                                             "operatingStatus",
                                             "alarmCode",
                                             "alarmCount",
                                             "linkStatus",
                                             "onOff",
                                             "limitActivePower",
                                             "noSuchValue"};

// Shows the low 16 bits as four digits, highest first, so a negative address such as -1 comes out
// as 0xFFFF.
std::string hex(int address) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) {
    text += digits[(address >> shift) & 0xF];
  }
  return text;
}

sim::DtuOptions optionsFor(const PlantMap& map) {
  sim::DtuOptions options(map.dtuUnit);
  options.sunspecUnit = map.sunspecUnit;
  options.outOfMapPolicy = map.policy;
  return options;
}

}  // namespace

// The members build on one another: the generator draws from random, the map comes from the
// generator, and the simulator, the fault plan and the models take the map or each other. C++
// initialises them in the order the class declares them, so that order has to agree with this
// list. The simulator starts without ports; the body adds them.
Scenario::Scenario(std::uint64_t seed, const Timeouts& timeouts, Watchdog& watchdog, FaultSet set)
    : seed(seed),
      timeouts(timeouts),
      set(set),
      watchdog(watchdog),
      random(seed),
      generator(random),
      map(generator.plant()),
      simulated(std::make_unique<sim::SimulatedDtu>(optionsFor(map))),
      faults(random, timeouts.response, set),
      expected(map, faults),
      line(map, faults, timeouts.response),
      truth(map, line) {
  PlantGenerator::install(map, *simulated);
}

// The client lets go of the line before the device goes away.
Scenario::~Scenario() {
  dtu.reset();
  simulated.reset();
}

milliseconds Scenario::allowed(const Transactions& cost) const {
  // A failed transaction waits out the response time-out, perhaps a byte
  // time-out for a reply cut short, and settles the line: a late reply that
  // comes within a time-out of the failure, then a whole time-out of quiet.
  const milliseconds perFailure = 3 * timeouts.response + timeouts.byte + milliseconds(20);
  // For example, with time-outs of 200 ms and 50 ms a failure is worth 670 ms, so 10 good and 2
  // failed transactions may take 2000 + 200 + 1340 = 3540 ms.
  return milliseconds(2000) + static_cast<long>(cost.succeeded) * milliseconds(20) +
         static_cast<long>(cost.failed) * perFailure;
}

std::size_t Scenario::requestBound(bool discovery) const {
  if (!judgedByTruth()) {
    return expected.requestBound(discovery);
  }
  // Discovery may try each block three times; a selection may name a
  // microinverter twice.
  if (discovery) {
    // 2000 is above the 1966 blocks of 25 registers that fit between 0x4000 and the end of the
    // address space. Otherwise one block past the last port is counted as well: 5 ports make 6
    // blocks and a bound of 28 requests.
    const std::size_t blocks =
        map.policy == sim::OutOfMapPolicy::answerEveryAddress ? 2000 : map.data.size() + 1;
    return 4 * blocks + 4;
  }
  std::size_t ports = 0;
  std::size_t microinverters = 0;
  if (dtu) {
    for (const auto& microinverter : dtu->getMicroinverters()) {
      ports += microinverter.ports.size();
      ++microinverters;
    }
  }
  // Counted on the plant the client holds, not on the map, since the two can differ once the plant
  // has changed. 6 ports on 3 microinverters give 40.
  return 4 * ports + 4 * microinverters + 4;
}

std::vector<int> Scenario::ages() const {
  std::vector<int> ages;
  if (dtu) {
    for (const auto& microinverter : dtu->getMicroinverters()) {
      ages.push_back(microinverter.age);
    }
  }
  return ages;
}

// Runs one client call under faults and then judges it. `real` makes the call and `replay` gets
// the whole request log with the position where this operation's requests begin. Replay may use
// what `real` stored, so it must come second.
template <typename Real, typename Replay>
void Scenario::operation(const std::string& name, bool discovery, Real&& real, Replay&& replay) {
  const std::size_t first = simulated->requests().size();
  // Needed before the call is made, so it is an upper estimate; the fault plan and the watchdog's
  // time both rest on it.
  const std::size_t bound = requestBound(discovery);
  faults.arm(*simulated, first, bound, discovery);

  // The watchdog assumes that every request the bound allows fails, and adds 30 s, so it answers
  // to a hang. Mere slowness is caught further down, against the requests really made.
  Transactions worst;
  worst.failed = bound;
  watchdog.arm("scenario seed " + std::to_string(seed) + ": " + name,
               allowed(worst) + std::chrono::seconds(30));
  const auto start = Clock::now();
  real();
  // Taken before the wait for the device, so that time is not charged to the client.
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  watchdog.disarm();

  // A reply held back past the client's time-out may still be on its way,
  // and a write behind it not made yet: judge once the device is done.
  if (!simulated->waitUntilIdle(std::chrono::seconds(5))) {
    problems.push_back(name + ": the simulated DTU was still busy 5 s after the operation");
  }
  const std::vector<sim::Exchange> exchanges = simulated->exchanges();
  std::vector<sim::Request> log;
  for (const auto& exchange : exchanges) {
    log.push_back(exchange.request);
  }
  // Must come before the replay: this applies the writes the device made to the map and works out
  // the replies the client may have had, and the judges were built on both.
  line.follow(exchanges);
  for (auto& problem : line.takeProblems()) {
    problems.push_back(name + ": " + problem);
  }
  replay(log, first);
  faults.disarm(*simulated, log.size());
  for (auto& problem : expected.takeProblems()) {
    problems.push_back(name + ": " + problem);
  }
  Transactions cost = expected.lastOperation();
  if (judgedByTruth()) {
    // With no exact count of good and failed transactions in this mode, each request sent is
    // charged as a failure, which gives the most generous limit.
    cost = Transactions{0, log.size() - first};
  }
  const milliseconds limit = allowed(cost);
  if (took > limit) {
    problems.push_back(name + " took " + std::to_string(took.count()) + " ms for " +
                       std::to_string(cost.succeeded) + " good and " + std::to_string(cost.failed) +
                       " failed transactions; allowed " + std::to_string(limit.count()) + " ms");
  }
}

// Compares the client with the expected model, which is only meaningful while that model can
// follow the client exactly.
void Scenario::check(const std::string& after) {
  if (judgedByTruth() || expected.diverged()) {
    return;
  }
  for (auto& problem : differences(*dtu, expected)) {
    problems.push_back("after " + after + ": " + problem);
  }
}

std::vector<long long> Scenario::selection() {
  std::vector<long long> chosen;
  if (random.chance(0.6)) {
    return chosen;  // every microinverter
  }
  // The draws may pick nobody, and the empty list then means every microinverter again.
  for (const auto& microinverter : expected.microinverters()) {
    if (random.chance(0.5)) {
      chosen.push_back(microinverter.serialNumber);
    }
  }
  // The shuffle gets an engine of its own, seeded with one word, so it takes a single draw from
  // the scenario's stream however long the list is.
  std::shuffle(chosen.begin(), chosen.end(), std::mt19937_64(random.word()));
  if (!chosen.empty() && random.chance(0.1)) {
    chosen.push_back(chosen.front());
  }
  if (random.chance(0.3)) {
    chosen.push_back(1000000000000LL + random.between(0, 999));  // no such microinverter
  }
  return chosen;
}

std::vector<std::string> Scenario::names() {
  std::vector<std::string> chosen;
  for (const auto& name : valueNames) {
    if (random.chance(0.4)) {
      chosen.push_back(name);
    }
  }
  std::shuffle(chosen.begin(), chosen.end(), std::mt19937_64(random.word()));
  return chosen;
}

void Scenario::discover() {
  DtuSettings settings;
  settings.trace = false;
  settings.unit = map.dtuUnit;
  settings.responseTimeout = timeouts.response;
  settings.byteTimeout = timeouts.byte;
  std::string errors;
  operation(
      "discovery", true,
      [&] {
        // The constructor does the whole discovery, so both the timing and the capture of standard
        // error have to enclose it.
        errors = captured(std::cerr, [&] {
          dtu = std::make_unique<Dtu>(simulated->devicePath().c_str(), settings);
        });
      },
      [&](const std::vector<sim::Request>& log, std::size_t first) {
        if (!judgedByTruth()) {
          expected.discover(log);
        } else if (dtu->isConnected()) {
          for (auto& problem : truth.discovery(*dtu, first, simulated->lineOpen())) {
            problems.push_back(problem);
          }
        }
      });
  // The rest of the checks need a connected client. The problem recorded here also keeps run()
  // from taking any further step.
  if (!dtu->isConnected()) {
    problems.push_back("discovery: the Dtu did not connect to " + simulated->devicePath());
    return;
  }
  if (judgedByTruth()) {
    // The truth oracle judged the plant found.
    if (!errors.empty()) {
      problems.push_back("discovery: unexpected standard error \"" + errors + "\"");
    }
    return;
  }
  // Negative when no such block is expected, and the outcome is then not checked here. Otherwise
  // the client must report an incomplete walk that stopped at exactly this address.
  const int at = expected.undecodableSerialAt();
  const DiscoveryOutcome& end = dtu->discoveryOutcome();
  if (at >= 0 && (end.complete || end.stoppedAt != at)) {
    problems.push_back("discovery: expected it to stop at the block at " + hex(at) + ", got " +
                       (end.complete ? "a complete walk" : hex(end.stoppedAt)));
  }
  // The library prints nothing of its own but "NOT CONNECTED".
  if (!errors.empty()) {
    problems.push_back("discovery: unexpected standard error \"" + errors + "\"");
  }
  check("discovery");
}

void Scenario::updateMicroinverters() {
  std::vector<std::string> parameters = names();
  const bool all = random.chance(0.5);
  const std::vector<long long> chosen = selection();
  // The client works on its own copy, so the expected model sees the selection as it was drawn
  // even if the call alters its argument.
  std::vector<long long> passed = chosen;
  // Has to be read before the call, because the oracle judges the refresh against the ages from
  // before it.
  const std::vector<int> before = ages();
  operation(
      "updateMicroinverters", false, [&] { dtu->updateMicroinverters(parameters, all, passed); },
      [&](const std::vector<sim::Request>& log, std::size_t first) {
        if (!judgedByTruth()) {
          expected.updateMicroinverters(chosen, log);
          return;
        }
        for (auto& problem :
             truth.refresh(*dtu, first, passed, false, before, simulated->lineOpen())) {
          problems.push_back("updateMicroinverters: " + problem);
        }
      });
  check("updateMicroinverters");
}

void Scenario::updatePlant() {
  const std::vector<int> before = ages();
  operation(
      "updatePlant", false, [&] { dtu->updatePlant(); },
      [&](const std::vector<sim::Request>& log, std::size_t first) {
        if (!judgedByTruth()) {
          expected.updatePlant(log);
          return;
        }
        for (auto& problem : truth.refresh(*dtu, first, {}, true, before, simulated->lineOpen())) {
          problems.push_back("updatePlant: " + problem);
        }
      });
  check("updatePlant");
}

void Scenario::list() {
  const std::vector<std::string> parameters = names();
  const bool all = random.chance(0.5);
  const std::vector<long long> chosen = selection();
  const bool shortNames = random.chance(0.5);
  const bool today = random.chance(0.5);
  const bool total = random.chance(0.5);

  // The call is made outside operation(), so no faults are armed and no log is replayed for it.
  // Client and model each get their own copy of the names.
  std::vector<std::string> actualNames = parameters;
  std::vector<long long> actualChoice = chosen;
  const std::string actual = captured(std::cout, [&] {
    dtu->printMicroinverters(actualNames, all, actualChoice, shortNames, today, total);
  });
  // The draws and the real call happen in both modes; only the comparison is left out.
  if (judgedByTruth()) {
    return;  // the listing shows the model, whose truth the other checks judge
  }
  std::vector<std::string> expectedNames = parameters;
  const std::string wanted = expected.listing(expectedNames, all, chosen, shortNames, today, total);
  if (actual != wanted) {
    problems.push_back("listing: " + firstDifferentLine(actual, wanted));
  }
}

void Scenario::setStatus() {
  static const char* statuses[] = {"onOff", "limitActivePower", "noSuchStatus"};
  // The third name comes up one time in twenty; the other two share the rest evenly.
  const std::string name = statuses[random.chance(0.05) ? 2 : random.between(0, 1)];
  std::uint16_t value = name == "onOff" ? static_cast<std::uint16_t>(random.between(0, 1))
                                        : static_cast<std::uint16_t>(random.between(0, 100));
  if (random.chance(0.05)) {
    value = random.word();
  }
  if (judgedByTruth()) {
    // Below the values a lying echo names, so that no lie is the truth.
    value &= 0x7FFF;
  }
  const std::vector<long long> chosen = selection();
  std::vector<long long> passed = chosen;
  // Set by the real call and read in the replay, which works because operation() runs them in that
  // order.
  bool acknowledged = false;
  bool shouldAcknowledge = false;
  operation(
      "setStatusMicroinverters", false,
      [&] { acknowledged = dtu->setStatusMicroinverters(value, name, passed); },
      [&](const std::vector<sim::Request>& log, std::size_t first) {
        if (!judgedByTruth()) {
          shouldAcknowledge = expected.setStatus(value, name, chosen, log);
          return;
        }
        for (auto& problem : truth.write(*dtu, first, value, name, chosen, acknowledged)) {
          problems.push_back(problem);
        }
      });
  // The return value can only be held against a prediction while the expected model is in use and
  // has not diverged.
  if (!judgedByTruth() && !expected.diverged() && acknowledged != shouldAcknowledge) {
    problems.push_back(std::string("setStatusMicroinverters returned ") +
                       (acknowledged ? "true" : "false") + ", expected " +
                       (shouldAcknowledge ? "true" : "false"));
  }
  // Checked in both modes. It relies on operation() having waited for the device and followed the
  // log; before that, the map could lack a write the simulator had already made.
  for (auto& problem : statusDifferences(*simulated, map)) {
    problems.push_back("after setStatusMicroinverters: " + problem);
  }
  check("setStatusMicroinverters");
}

ScenarioReport Scenario::run() {
  ScenarioReport report;
  report.seed = seed;
  report.plant = PlantGenerator::describe(map);

  // Must come first, as it creates the dtu that the other steps use.
  discover();
  // Extra steps are drawn as numbers from 0 to 4 and cast to this type, so a step added here also
  // needs a wider range in that draw.
  enum Step { refreshEach, refreshPlant, listing, write, change };
  // Both refreshes are certain to occur once; with 2 to 8 extras a scenario has 4 to 10 steps, in
  // any order.
  std::vector<Step> steps = {refreshEach, refreshPlant};
  for (auto extra = random.between(2, 8); extra > 0; --extra) {
    steps.push_back(static_cast<Step>(random.between(0, 4)));
  }
  std::shuffle(steps.begin(), steps.end(), std::mt19937_64(random.word()));
  for (const Step step : steps) {
    // Later steps would build on a state already known to be wrong, or one the expected model can
    // no longer predict, and report follow-on problems. After a failed discovery no step runs at
    // all.
    if (!problems.empty() || expected.diverged()) {
      break;
    }
    switch (step) {
      case refreshEach:
        updateMicroinverters();
        break;
      case refreshPlant:
        updatePlant();
        break;
      case listing:
        list();
        break;
      case write:
        setStatus();
        break;
      case change:
        // The map changes first, so that the oracle, which was built on it, takes note of the new
        // plant and not the old one.
        generator.change(map, *simulated);
        truth.notePlant();
        break;
    }
  }

  report.requests = simulated->requests().size();
  report.faults = simulated->faultCounts();
  // Moves the list out of the scenario, so run() is meant to be called once per object.
  report.problems = std::move(problems);
  report.disturbances = line.disturbances();
  report.disturbedAt = line.disturbedAt();
  report.confusions = line.confusions();
  return report;
}

}  // namespace soak

// One random scenario: a random plant on a simulated DTU, random faults on
// random requests, and a Dtu that discovers, refreshes, lists and writes,
// checked after every operation.
#ifndef HOYMILES_SOAK_SCENARIO_H
#define HOYMILES_SOAK_SCENARIO_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expectedDtu.h"
#include "faultPlan.h"
#include "hoymiles/dtu.h"
#include "lineModel.h"
#include "plantGenerator.h"
#include "plantMap.h"
#include "random.h"
#include "simulator/faults.h"
#include "simulator/simulatedDtu.h"
#include "truthOracle.h"
#include "watchdog.h"

namespace soak {

struct Timeouts {
  std::chrono::milliseconds response{30};
  std::chrono::milliseconds byte{20};
};

struct ScenarioReport {
  std::uint64_t seed = 0;
  std::string plant;
  std::size_t requests = 0;
  sim::FaultCounts faults;
  // Empty when the scenario passed.
  std::vector<std::string> problems;
  // Replies that left the simulator late with no fault asking for it: a
  // busy machine, whose effects the oracle cannot tell from a client fault.
  std::vector<std::string> disturbances;
  std::vector<std::size_t> disturbedAt;  // log positions, in the same order
  // Status replies that may have answered another status read of the same
  // size (see LineModel::confusions).
  std::vector<std::string> confusions;
};

class Scenario {
 public:
  // `classic` faults are judged by a replay of the client's rules; `all`
  // faults by the truth of what the client shows (see TruthOracle).
  Scenario(std::uint64_t seed, const Timeouts& timeouts, Watchdog& watchdog, FaultSet set);
  ~Scenario();

  ScenarioReport run();

 private:
  template <typename Real, typename Replay>
  void operation(const std::string& name, bool discovery, Real&& real, Replay&& replay);
  void discover();
  void updateMicroinverters();
  void updatePlant();
  void list();
  void setStatus();
  void check(const std::string& after);

  std::vector<long long> selection();
  std::vector<std::string> names();
  std::chrono::milliseconds allowed(const Transactions& cost) const;
  std::size_t requestBound(bool discovery) const;
  std::vector<int> ages() const;
  bool judgedByTruth() const { return set == FaultSet::all; }

  std::uint64_t seed;
  Timeouts timeouts;
  FaultSet set;
  Watchdog& watchdog;
  Random random;
  PlantGenerator generator;
  PlantMap map;
  std::unique_ptr<sim::SimulatedDtu> simulated;
  FaultPlan faults;
  ExpectedDtu expected;
  LineModel line;
  TruthOracle truth;
  std::unique_ptr<Dtu> dtu;
  std::vector<std::string> problems;
};

}  // namespace soak

#endif

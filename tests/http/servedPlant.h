// A plant served over HTTP as dtud serves it: a simulated DTU on a
// pseudo-terminal, the real service loop and command path on it, and the
// HTTP server in front, all in the test's process.
#ifndef HOYMILES_TESTS_HTTP_SERVED_PLANT_H
#define HOYMILES_TESTS_HTTP_SERVED_PLANT_H

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/httpServer.h"
#include "plantControlService/plantControlService.h"
#include "service/commandPath.h"
#include "service/plantState.h"
#include "service/serviceLog.h"
#include "service/serviceLoop.h"
#include "simulator/simulatedDtu.h"
#include "testPlant.h"

namespace served {

constexpr const char* token = "s3cret-token-for-tests";

struct Options {
  bool control = false;
  std::chrono::milliseconds interval{300};
  std::chrono::milliseconds limitInterval{0};
  std::size_t maxEventClients = 100;
  std::chrono::milliseconds commandWait{15000};
  std::string allowOrigin;
  // Set: the plant controller runs, and the server serves it.
  std::optional<PlantControlSettings> plantControl;
  plantControl::RatedPowers ratedPowers;
  PlantNames names;
  // Discovery never gets a reply at C's block: the plant is known only in part.
  bool discoveryCutAtC = false;
};

class ServedPlant {
 public:
  explicit ServedPlant(const Options& options = {});
  ~ServedPlant();

  sim::SimulatedDtu dtu;
  PlantState state;
  CommandPath commands;
  ServiceLog log;
  ServiceLoop loop;
  std::unique_ptr<PlantControlService> control;
  HttpServer server;

  // A client of the server; its own each time, so tests may use several.
  std::unique_ptr<httplib::Client> client() const;
  // Waits until a snapshot after a discovery with a sequence above
  // `sequence` is published; its sequence.
  std::uint64_t waitForRefreshAfter(std::uint64_t sequence,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The write requests (function 0x06) the simulated DTU received.
  std::vector<sim::Request> writes() const;
  // The port index of the simulated DTU of a microinverter's first port.
  static std::size_t firstPortOf(const std::string& serial);
  // Makes the second read of a refresh (C's block) go unanswered.
  void silenceMicroinverterC();
};

// The body of a request, or a description of the failure.
nlohmann::json getJson(httplib::Client& client, const std::string& path, int expectedStatus = 200);

}  // namespace served

#endif

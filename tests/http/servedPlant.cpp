/*
 * Builds a whole plant inside the test's process and gives tests the means to watch and disturb
 * it. The test's options become the settings of the loop, the command path and the server. A
 * client's command passes from the server into the command path, which the loop shares, and tests
 * follow the loop's progress through numbered snapshots in the shared state. The simulated DTU
 * gets its ports and any discovery fault before the loop starts, and on the way down the server
 * stops before the loop.
 */
#include "servedPlant.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace served {

namespace {

ServiceSettings serviceSettings(const std::string& device, const Options& options) {
  ServiceSettings settings;
  settings.device = device;
  settings.link.trace = false;
  settings.link.responseTimeout = std::chrono::milliseconds(100);
  settings.interval = options.interval;
  settings.reopenDelay = std::chrono::milliseconds(200);
  settings.ratedPowers = options.ratedPowers;
  settings.names = options.names;
  return settings;
}

CommandSettings commandSettings(const Options& options) {
  CommandSettings settings;
  settings.limitInterval = options.limitInterval;
  return settings;
}

HttpServerSettings httpSettings(const Options& options) {
  HttpServerSettings settings;
  // Port 0 lets the system pick a free one, which client() then asks the server for, so plants can
  // run side by side.
  settings.port = 0;
  settings.control = options.control;
  settings.token = options.control ? token : "";
  settings.identity = {"test-dtu", "1.2.3"};
  settings.maxEventClients = options.maxEventClients;
  settings.commandWait = options.commandWait;
  settings.allowOrigin = options.allowOrigin;
  settings.keepAlive = std::chrono::milliseconds(500);
  return settings;
}

sim::DtuOptions dtuOptions() { return sim::DtuOptions(101); }

}  // namespace

// Members are built in the order the header declares them: the DTU first, because the loop needs
// its device path, and the controller before the server, which is handed a plain pointer to it.
ServedPlant::ServedPlant(const Options& options)
    : dtu(dtuOptions()),
      commands(commandSettings(options)),
      log([](ServiceLog::Level, const std::string&) {}),
      loop(serviceSettings(dtu.devicePath(), options), state, commands, log),
      control(options.plantControl ? std::make_unique<PlantControlService>(*options.plantControl,
                                                                           state, commands, log)
                                   : nullptr),
      server(
          httpSettings(options), state,
          [this](const CommandRequest& request, ResultCallback onResult) {
            commands.submit(request, std::move(onResult));
          },
          control.get()) {
  if (control) {
    control->start({});
  }
  for (const auto& port : plantPorts()) {
    dtu.addPort(blockOf(port));
  }
  if (options.discoveryCutAtC) {
    // Data blocks lie 25 registers apart, so the one of port 2 begins at 0x4000 + 50 = 0x4032.
    const auto address = static_cast<std::uint16_t>(0x4000 + 25 * firstPortOf("116180000003"));
    // Every read of C's block, in whatever run: discovery stops there.
    dtu.addFault(sim::FaultMatch::anyRequest().unit(101).covering(address), sim::Fault::silence(),
                 0);
  }
  std::string error;
  if (!server.start(error)) {
    throw std::runtime_error(error);
  }
  loop.start();
}

ServedPlant::~ServedPlant() {
  // Both are stopped while every member still exists, the server first, so that no new request
  // arrives for a loop that has ended.
  server.stop();
  loop.stop();
}

std::unique_ptr<httplib::Client> ServedPlant::client() const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
  // Longer than the default `commandWait` of 15 s, so that the client does not give up while the
  // server may still be waiting for a command's result.
  client->set_read_timeout(std::chrono::seconds(30));
  client->set_connection_timeout(std::chrono::seconds(5));
  return client;
}

std::uint64_t ServedPlant::waitForRefreshAfter(std::uint64_t sequence,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto snapshot = state.waitNewer(sequence, std::chrono::milliseconds(200));
    if (snapshot->sequence > sequence && snapshot->discovered && snapshot->refreshedAt) {
      return snapshot->sequence;
    }
    if (snapshot->sequence > sequence) {
      // Moves past a snapshot that is newer but lacks discovery or a refresh; without this the
      // next wait would be met by the same snapshot again.
      sequence = snapshot->sequence;
    }
  }
  ADD_FAILURE() << "no refresh within " << timeout.count() << " ms";
  return sequence;
}

std::vector<sim::Request> ServedPlant::writes() const {
  std::vector<sim::Request> found;
  for (const auto& request : dtu.requests()) {
    if (request.function == 0x06) {
      found.push_back(request);
    }
  }
  return found;
}

std::size_t ServedPlant::firstPortOf(const std::string& serial) {
  const auto& ports = plantPorts();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (serial == ports[i].serial) {
      return i;
    }
  }
  throw std::out_of_range("no microinverter " + serial);
}

// Matches only reads that start at C's block, whereas `discoveryCutAtC` matches every read that
// covers it.
void ServedPlant::silenceMicroinverterC() {
  const auto address = static_cast<std::uint16_t>(0x4000 + 25 * firstPortOf("116180000003"));
  dtu.addFault(sim::FaultMatch::anyRequest().function(0x04).address(address), sim::Fault::silence(),
               0);
}

// Failures are recorded without ending the test: no answer gives null, and a body that is not JSON
// gives a discarded value.
nlohmann::json getJson(httplib::Client& client, const std::string& path, int expectedStatus) {
  const auto response = client.Get(path.c_str());
  if (!response) {
    ADD_FAILURE() << "GET " << path << " failed: " << httplib::to_string(response.error());
    return nullptr;
  }
  EXPECT_EQ(response->status, expectedStatus) << "GET " << path << ": " << response->body;
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  EXPECT_FALSE(body.is_discarded()) << "GET " << path << " is not JSON: " << response->body;
  return body;
}

}  // namespace served

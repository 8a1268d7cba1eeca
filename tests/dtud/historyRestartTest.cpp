// dtud's history across a restart, as the unit runs it: kept in the state
// folder that systemd names in STATE_DIRECTORY, and found again, power and
// daily energy alike, by the next run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "dtudFixture.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// /api/history once `done` holds for it, polled while dtud serves; the last
// answer either way.
Json historyWhen(int port, const std::function<bool(const Json&)>& done) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  client.set_read_timeout(5s);
  Json last;
  // dtud refreshes every 0.2 s here; a busy machine may take far longer.
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (auto reply = client.Get("/api/history"); reply && reply->status == 200) {
      last = Json::parse(reply->body);
      if (done(last)) {
        break;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

const Json* microinverterDays(const Json& history, const std::string& serial) {
  for (const auto& microinverter : history["microinverters"]) {
    if (microinverter["serialNumber"] == serial) {
      return &microinverter["days"];
    }
  }
  return nullptr;
}

TEST(DtudHistory, ThePowerAndTheDailyEnergySurviveARestart) {
  ScratchDirectory scratch;
  Broker broker;
  sim::SimulatedDtu dtu;
  plant::build(dtu);
  ASSERT_EQ(setenv("STATE_DIRECTORY", scratch.path().c_str(), 1), 0);
  const int port = freeLoopbackPort();
  auto arguments = quickDtudArguments(dtu.devicePath(), broker.port());
  arguments.insert(arguments.end(), {"--http", "--http-port", std::to_string(port)});

  std::set<double> before;
  Json today;
  {
    child::Background first(DTUD_PATH, arguments);
    const Json history = historyWhen(
        port, [](const Json& h) { return h["samples"].size() >= 5 && !h["days"].empty(); });
    ASSERT_GE(history["samples"].size(), 5U) << history.dump();
    for (const auto& sample : history["samples"]) {
      before.insert(sample[0].get<double>());
    }
    today = history["days"].back();
    first.signal(SIGTERM);
    const auto outcome = first.wait(30s);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
  }
  EXPECT_TRUE(std::filesystem::exists(scratch.path() + "/history.sqlite"));

  // Between the runs the MI produced 1 kWh.
  dtu.setDataBlock(2, plant::miBlock(4456));
  child::Background second(DTUD_PATH, arguments);
  const std::string day = today["day"];
  const Json history = historyWhen(port, [&](const Json& h) {
    const Json* days = microinverterDays(h, std::to_string(plant::mi));
    return days != nullptr && !days->empty() && days->back()["day"] == day &&
           days->back()["energy"] == 1000;
  });
  // Every sample of the first run is there again, before the new ones.
  std::set<double> after;
  for (const auto& sample : history["samples"]) {
    after.insert(sample[0].get<double>());
  }
  for (double wall : before) {
    EXPECT_EQ(after.count(wall), 1U) << "the sample of " << wall << " is lost";
  }
  EXPECT_GT(after.size(), before.size());
  EXPECT_EQ(history["first"].get<double>(), *before.begin());
  // The day goes on from the first run's first reading: the kilowatt-hour
  // made while dtud was stopped counts, and nothing is counted twice.
  const Json* miDays = microinverterDays(history, std::to_string(plant::mi));
  ASSERT_NE(miDays, nullptr) << history.dump();
  EXPECT_EQ(miDays->back()["day"], day);
  EXPECT_EQ(miDays->back()["energy"], 1000) << history.dump();
  EXPECT_EQ(history["days"].back()["day"], day);
  EXPECT_EQ(history["days"].back()["energy"], 1000) << history.dump();
  unsetenv("STATE_DIRECTORY");
}

}  // namespace

// dtud under attack by a local user or a network peer: floods and slow
// clients on its HTTP side, floods on its MQTT side, and what a peer may
// make it do, each against dtud as a real process with a private broker
// and a simulated DTU.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connectionFlood.h"
#include "dtudFixture.h"
#include "notifySocket.h"

namespace {

using namespace std::chrono_literals;

// dtud with HTTP on `httpPort`, allowed `files` descriptors, as a systemd
// unit's LimitNOFILE= allows them; `extra` options beside.
std::unique_ptr<child::Background> dtudWithHttp(const std::string& device, int mqttPort,
                                                int httpPort, int files,
                                                const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments = {"--nofile=" + std::to_string(files), "--", DTUD_PATH};
  for (const auto& argument : quickDtudArguments(device, mqttPort)) {
    arguments.push_back(argument);
  }
  for (const auto& argument : {"--http", "--http-port", std::to_string(httpPort).c_str()}) {
    arguments.emplace_back(argument);
  }
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return std::make_unique<child::Background>("/usr/bin/prlimit", arguments);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST_F(DtudTest, IdleConnectionsNeitherStopTheWatchdogNorKeepTheBrokerOut) {
  ScratchDirectory scratch;
  NotifySocket notify(scratch.path() + "/notify");
  ASSERT_TRUE(notify.ok());
  const int httpPort = freeLoopbackPort();
  setenv("NOTIFY_SOCKET", (scratch.path() + "/notify").c_str(), 1);
  dtud = dtudWithHttp(dtu.devicePath(), broker.port(), httpPort, 256);
  unsetenv("NOTIFY_SOCKET");
  waitUntilServed();

  // More idle connections than dtud may open files, held open: each one
  // the server closes is opened again.
  ConnectionFlood flood({httpPort, 400, "", "", 1000ms});
  ASSERT_TRUE(waitUntil([&] { return flood.opened() >= 400; }, 60s));
  // The server closes idle ones beyond its bound rather than running out.
  EXPECT_TRUE(waitUntil([&] { return flood.closedByServer() > 0; }, 20s));

  // The watchdog hears from the line thread all along.
  notify.drain();
  int pings = 0;
  notify.receiveUntil([&](const std::string& m) { return m == "WATCHDOG=1" && ++pings == 3; }, 20s);
  EXPECT_EQ(pings, 3) << "the watchdog went unpinged under the flood";

  // A broker that went away is connected to again: its descriptor is there.
  broker.restart();
  MqttProbe after(broker.port());
  EXPECT_TRUE(after.waitForValue("dtu/test/status", "online", 30s));
  EXPECT_TRUE(after.waitForValue("dtu/test/116100000001/available", "online", 30s));
  // And a new client is served.
  EXPECT_EQ(httpGet(httpPort, "/metrics", 20s), 200);
}

TEST_F(DtudTest, SlowClientsAndEventStreamsLeaveTheMetricsAndThePlantAnswering) {
  const int httpPort = freeLoopbackPort();
  dtud = dtudWithHttp(dtu.devicePath(), broker.port(), httpPort, 512);
  waitUntilServed();

  // Clients that send a header line now and then and never finish, and
  // more event-stream clients than are served, none of them reading.
  ConnectionFlood slow({httpPort, 150, "GET /api/plant HTTP/1.1\r\n", "X-Slow: 1\r\n", 1000ms});
  ConnectionFlood streams(
      {httpPort, 600, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", 1000ms});
  ASSERT_TRUE(waitUntil([&] { return slow.opened() >= 150 && streams.opened() >= 600; }, 60s));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(httpGet(httpPort, "/metrics", 20s), 200);
    EXPECT_EQ(httpGet(httpPort, "/api/plant", 20s), 200);
  }
  // Streams are served up to their bound, the others told to come back
  // (at once: a refusal holds no worker); the slow ones are closed once
  // their time is up.
  EXPECT_TRUE(waitUntil([&] { return streams.statuses()["503"] > 0; }, 20s));
  const auto served = streams.statuses()["200"];
  EXPECT_GT(served, 0U);
  EXPECT_LE(served, 100U);
  EXPECT_TRUE(waitUntil([&] { return slow.closedByServer() >= 150; }, 30s))
      << slow.closedByServer() << " slow clients closed";
  EXPECT_EQ(httpGet(httpPort, "/api/plant", 20s), 200);
}

}  // namespace

// dtud under attack by a local user or a network peer: floods and slow
// clients on its HTTP side, floods on its MQTT side, and what a peer may
// make it do, each against dtud as a real process with a private broker
// and a simulated DTU.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "connectionFlood.h"
#include "dtudFixture.h"
#include "notifySocket.h"

namespace {

using namespace std::chrono_literals;

// dtud with HTTP on `httpPort`, allowed `files` descriptors, as a systemd
// unit's LimitNOFILE= allows them; `extra` options beside.
std::unique_ptr<child::Background> dtudWithHttp(const std::string& device, int mqttPort,
                                                int httpPort, int files,
                                                const std::vector<std::string>& extra = {},
                                                const std::string& memoryBytes = {}) {
  std::vector<std::string> arguments = {"--nofile=" + std::to_string(files)};
  if (!memoryBytes.empty()) {
    arguments.push_back("--as=" + memoryBytes);
  }
  arguments.insert(arguments.end(), {"--", DTUD_PATH});
  for (const auto& argument : quickDtudArguments(device, mqttPort)) {
    arguments.push_back(argument);
  }
  arguments.insert(arguments.end(), {"--http", "--http-port", std::to_string(httpPort)});
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return std::make_unique<child::Background>("/usr/bin/prlimit", arguments);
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
  ASSERT_TRUE(eventually([&] { return flood.opened() >= 400; }, 60s));
  // The server closes idle ones beyond its bound rather than running out.
  EXPECT_TRUE(eventually([&] { return flood.closedByServer() > 0; }, 20s));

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

// AddressSanitizer reserves terabytes of address space for its shadow, so
// a dtud built with it cannot start under a limit on address space at all.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSpaceIsOurs = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSpaceIsOurs = false;
#else
constexpr bool addressSpaceIsOurs = true;
#endif
#else
constexpr bool addressSpaceIsOurs = true;
#endif

TEST_F(DtudTest, UnderAMemoryLimitFewerWorkersServeAndSaySo) {
  if (!addressSpaceIsOurs) {
    GTEST_SKIP() << "a sanitized dtud cannot run under a limit on address space";
  }
  for (const char* memory : {"200000000", "400000000"}) {
    SCOPED_TRACE(memory);
    const int httpPort = freeLoopbackPort();
    dtud = dtudWithHttp(dtu.devicePath(), broker.port(), httpPort, 1024, {}, memory);
    waitUntilServed();
    // More event streams than the workers that the limit left.
    ConnectionFlood streams(
        {httpPort, 60, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", 1000ms});
    ASSERT_TRUE(eventually([&] { return streams.opened() >= 60; }, 30s));
    EXPECT_TRUE(eventually([&] { return streams.statuses()["503"] > 0; }, 20s));
    EXPECT_EQ(httpGet(httpPort, "/metrics", 20s), 200);
    dtud->signal(SIGTERM);
    const auto outcome = dtud->wait(30s);
    dtud.reset();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("worker threads"), std::string::npos) << outcome.err;
    probe = std::make_unique<MqttProbe>(broker.port());
  }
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
  ASSERT_TRUE(eventually([&] { return slow.opened() >= 150 && streams.opened() >= 600; }, 60s));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(httpGet(httpPort, "/metrics", 20s), 200);
    EXPECT_EQ(httpGet(httpPort, "/api/plant", 20s), 200);
  }
  // Streams are served up to their bound, the others told to come back
  // (at once: a refusal holds no worker); the slow ones are closed once
  // their time is up.
  EXPECT_TRUE(eventually([&] { return streams.statuses()["503"] > 0; }, 20s));
  const auto served = streams.statuses()["200"];
  EXPECT_GT(served, 0U);
  EXPECT_LE(served, 100U);
  EXPECT_TRUE(eventually([&] { return slow.closedByServer() >= 150; }, 30s))
      << slow.closedByServer() << " slow clients closed";
  EXPECT_EQ(httpGet(httpPort, "/api/plant", 20s), 200);
}

long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// dtud with a broker that holds every message for its clients (a burst of
// a few thousand must reach dtud whole, and its answers the test), a
// simulated DTU, and a probe of the plant's topics.
class DtudUnderFlood : public testing::Test {
 protected:
  DtudUnderFlood() : broker("allow_anonymous true\nmax_queued_messages 0\n") {
    plant::build(dtu);
    probe = std::make_unique<MqttProbe>(broker.port());
  }
  void start(const std::vector<std::string>& extra = {}) {
    auto arguments = quickDtudArguments(dtu.devicePath(), broker.port());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    dtud = std::make_unique<child::Background>(DTUD_PATH, arguments);
    ASSERT_TRUE(probe->waitForValue("dtu/test/116100000001/available", "online"));
    ASSERT_TRUE(probe->waitForValue("dtu/test/116200000002/available", "online"));
  }
  // Stops dtud; its log.
  std::string stop() {
    dtud->signal(SIGTERM);
    const auto outcome = dtud->wait(30s);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    dtud.reset();
    return outcome.err;
  }
  ~DtudUnderFlood() override {
    if (dtud) {
      const std::string log = stop();
      if (HasFailure()) {
        std::cerr << "dtud's log:\n" << log;
      }
    }
  }

  Broker broker;
  sim::SimulatedDtu dtu;
  std::unique_ptr<MqttProbe> probe;
  std::unique_ptr<child::Background> dtud;
};

TEST_F(DtudUnderFlood, HomeAssistantSayingOnlineAgainAndAgainGetsFewRepublishesAndHoldsUpNoAnswer) {
  start();
  std::string configTopic;
  for (const auto& seen : probe->all()) {
    if (seen.topic.rfind("homeassistant/", 0) == 0 &&
        seen.topic.find("/config") != std::string::npos) {
      configTopic = seen.topic;
      break;
    }
  }
  ASSERT_FALSE(configTopic.empty());
  const long before = residentKib(dtud->pid());
  const std::size_t floodFrom = probe->size();

  // "online" 200 times a second for eight seconds.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    MqttProbe homeAssistant(broker.port(), "nothing/here");
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < end) {
      homeAssistant.publish("homeassistant/status", "online");
      std::this_thread::sleep_for(5ms);
    }
    flooding = false;
  });
  std::this_thread::sleep_for(2s);
  const auto sent = std::chrono::steady_clock::now();
  probe->publish("dtu/test/116100000001/cmd/limit", "55", false, "answers/limit", "c1");
  const bool answered = probe->waitForCount("answers/limit", 1, 0, 60s);
  const auto latency = std::chrono::steady_clock::now() - sent;
  const bool answeredDuringFlood = flooding;
  flood.join();

  ASSERT_TRUE(answered);
  EXPECT_TRUE(answeredDuringFlood) << "the answer came only after the flood";
  EXPECT_LT(latency, 10s) << "the answer took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()
                          << " ms";
  EXPECT_NE(probe->on("answers/limit").front().payload.find("\"result\":\"ok\""),
            std::string::npos);
  // A republish at most every few seconds, and the memory flat.
  std::size_t republished = 0;
  for (const auto& seen : probe->all()) {
    republished += seen.index >= floodFrom && seen.topic == configTopic ? 1 : 0;
  }
  EXPECT_LE(republished, 4U);
  EXPECT_GE(republished, 1U) << "Home Assistant's online was not answered at all";
  const long after = residentKib(dtud->pid());
  EXPECT_LT(after - before, 16 * 1024) << "KiB of growth: " << before << " -> " << after;
}

TEST_F(DtudUnderFlood, ABurstOfCommandsIsAnsweredOnceEachWhileTheBrokerIsThere) {
  start();
  MqttProbe answers(broker.port(), "answers/#");
  MqttProbe sender(broker.port(), "nothing/here");
  constexpr int burst = 3000;
  for (int i = 0; i < burst; ++i) {
    sender.publish("dtu/test/116100000001/cmd/limit", "x", false, "answers/burst",
                   "c" + std::to_string(i));
  }
  EXPECT_TRUE(answers.waitForCount("answers/burst", burst, 0, 90s))
      << answers.on("answers/burst").size() << " answers";
  // Each once, none lost while the broker was there.
  std::this_thread::sleep_for(500ms);
  std::multiset<std::string> correlations;
  for (const auto& seen : answers.on("answers/burst")) {
    correlations.insert(seen.correlationData);
  }
  EXPECT_EQ(correlations.size(), static_cast<std::size_t>(burst));
  EXPECT_EQ(std::set<std::string>(correlations.begin(), correlations.end()).size(),
            static_cast<std::size_t>(burst));
  const std::string log = stop();
  EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
}

}  // namespace

namespace {

// The last computation among `seen` that dtud published live.
nlohmann::json lastComputation(const std::vector<Seen>& seen) {
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    if (it->topic == "dtu/test/plant/control/computation" && !it->retained) {
      const auto computation = nlohmann::json::parse(it->payload, nullptr, false);
      return computation.is_object() ? computation : nlohmann::json::object();
    }
  }
  return nlohmann::json::object();
}

std::string isoUtc(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&seconds));
  return text;
}

// A meter that retained its last reading and died: what the broker kept
// comes again at every subscription, and is no reading of now.
TEST_F(DtudUnderFlood, ARetainedReadingOfADeadMeterCountsOnlyWithItsTime) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    std::string stored;
    // Taken: the basis of the computation on it, and the least age it
    // shows for it. Not taken: no computation ever shows it.
    bool taken;
    const char* basis;
    double leastAge;
  };
  const std::vector<Case> cases = {
      {"a reading without a time", R"({"power": 3000})", false, "", 0},
      {"a reading an hour old by its time",
       R"({"power": 3000, "time": ")" + isoUtc(now - std::chrono::hours(1)) + "\"}", true,
       "fallback", 3500.0},
      {"a reading of a few seconds ago by its time",
       R"({"power": 3000, "time": ")" + isoUtc(now - std::chrono::seconds(3)) + "\"}", true,
       "meter", 2.0},
  };
  const auto onStored = [](const nlohmann::json& computation) {
    return computation.value("grid_power", 0.0) == 3000.0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    probe->publish("house/meter", c.stored, true);
    start({"--rated-power-per-port", "400", "--limit-interval", "0", "--zero-export",
           "--meter-topic", "house/meter", "--meter-field", "power", "--meter-time-field", "time",
           "--meter-timeout", "30", "--fallback", "10%"});
    if (c.taken) {
      ASSERT_TRUE(probe->waitFor(
          [&](const std::vector<Seen>& seen) { return onStored(lastComputation(seen)); }, 30s));
      const auto computation = lastComputation(probe->all());
      EXPECT_EQ(computation.value("basis", ""), c.basis) << computation.dump();
      EXPECT_GE(computation.value("meter_age", 0.0), c.leastAge) << computation.dump();
    } else {
      // A few refreshes' computations, long after the stored reading came
      // with the subscription.
      ASSERT_TRUE(probe->waitForCount("dtu/test/plant/control/computation", 1, 0, 30s));
      std::this_thread::sleep_for(2s);
    }
    // A live reading is taken as of now.
    probe->publish("house/meter", R"({"power": -500})");
    EXPECT_TRUE(probe->waitFor(
        [](const std::vector<Seen>& seen) {
          const auto latest = lastComputation(seen);
          return latest.value("basis", "") == "meter" && latest.value("meter_age", 99.0) < 20 &&
                 latest.value("grid_power", 0.0) == -500;
        },
        30s))
        << lastComputation(probe->all()).dump();
    if (!c.taken) {
      for (const auto& seen : probe->on("dtu/test/plant/control/computation")) {
        EXPECT_EQ(seen.payload.find("\"grid_power\":3000"), std::string::npos) << seen.payload;
      }
    }
    stop();
    // A broker of its own for the next case: nothing retained from this one.
    probe.reset();
    broker.restart();
    probe = std::make_unique<MqttProbe>(broker.port());
  }
}

}  // namespace

namespace {

std::size_t writesOn(const sim::SimulatedDtu& dtu) {
  std::size_t writes = 0;
  for (const auto& request : dtu.requests()) {
    writes += request.function == plant::writeFunction ? 1 : 0;
  }
  return writes;
}

TEST_F(DtudUnderFlood, ACommandThatWaitedWhileDtudWasStoppedIsAnsweredExpiredAndNotWritten) {
  start({"--command-max-age", "3"});
  // Sent while dtud is stopped, and there for it when it goes on six
  // seconds later: as old as that, however soon dtud reads it then.
  ASSERT_EQ(kill(dtud->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(1s);
  probe->publish("dtu/test/116100000001/cmd/limit", "33", false, "answers/late", "late");
  std::this_thread::sleep_for(5s);
  ASSERT_EQ(kill(dtud->pid(), SIGCONT), 0);
  ASSERT_TRUE(probe->waitForCount("answers/late", 1, 0, 30s));
  const std::string late = probe->on("answers/late").front().payload;
  EXPECT_NE(late.find("\"result\":\"expired\""), std::string::npos) << late;
  EXPECT_NE(late.find("not written"), std::string::npos) << late;

  // One sent now is written.
  probe->publish("dtu/test/116100000001/cmd/limit", "34", false, "answers/fresh", "fresh");
  ASSERT_TRUE(probe->waitForCount("answers/fresh", 1, 0, 30s));
  const std::string fresh = probe->on("answers/fresh").front().payload;
  EXPECT_NE(fresh.find("\"result\":\"ok\""), std::string::npos) << fresh;
  EXPECT_EQ(writesOn(dtu), 1u) << "the expired limit reached the line";
}

}  // namespace

namespace {

// What a mistyped or hostile configuration may hold: each is refused by
// --check-config with its key, at once, and none hangs dtud.
TEST(DtudConfigAttack, CheckConfigRefusesWhatWouldBreakATopicAHeaderOrTheStart) {
  ScratchDirectory scratch;
  const std::string fifo = scratch.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string toml;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"an id with a NUL", "id = \"roof\\u0000x\"\n", "id"},
      {"an id with a line end", "id = \"roof\\nx\"\n", "id"},
      {"a base with a tab", "id = \"roof\"\n[mqtt]\nbase = \"dtu\\t\"\n", "mqtt.base"},
      {"a token of spaces", "id = \"roof\"\n[http]\ntoken = \"    \"\n", "http.token"},
      {"a token with a line end", "id = \"roof\"\n[http]\ntoken = \"abc\\r\\nX-Injected: 1\"\n",
       "http.token"},
      {"an origin with CR LF",
       "id = \"roof\"\n[http]\nallow_origin = \"https://a.example\\r\\nSet-Cookie: x=1\"\n",
       "http.allow_origin"},
      {"a FIFO as the token file", "id = \"roof\"\n[http]\ntoken_file = \"" + fifo + "\"\n",
       "http.token_file"},
      {"a FIFO as the password file",
       "id = \"roof\"\n[mqtt]\nusername = \"u\"\npassword_file = \"" + fifo + "\"\n",
       "mqtt.password_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = scratch.write("case.toml", c.toml);
    const auto outcome = child::run(DTUD_PATH, {"--check-config", file}, {10s, std::nullopt});
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_NE(outcome.err.find(std::string(c.key) + ":"), std::string::npos) << outcome.err;
    EXPECT_EQ(child::lines(outcome.err).size(), 1u) << outcome.err;
  }
  // A FIFO as the file itself, and as a token file given on the command line.
  const auto asFile = child::run(DTUD_PATH, {"--check-config", fifo}, {10s, std::nullopt});
  EXPECT_FALSE(asFile.timedOut);
  EXPECT_EQ(asFile.status, 2) << asFile.err;
  const auto asOption = child::run(DTUD_PATH, {"--id", "roof", "--http", "--http-token-file", fifo},
                                   {10s, std::nullopt});
  EXPECT_FALSE(asOption.timedOut);
  EXPECT_EQ(asOption.status, 2) << asOption.err;
}

}  // namespace

namespace {

TEST_F(DtudUnderFlood, CommandsOnMalformedTopicsAreAnsweredInvalid) {
  start();
  const std::vector<std::string> targets = {"abc",   "-1",  "1234567890123456789",
                                            "PLANT", "1e5", "116100000001/cmd/colour"};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string command = targets[i].find('/') == std::string::npos
                                    ? "dtu/test/" + targets[i] + "/cmd/limit"
                                    : "dtu/test/" + targets[i];
    SCOPED_TRACE(command);
    probe->publish(command, "50", false, "answers/" + std::to_string(i), "c" + std::to_string(i));
    ASSERT_TRUE(probe->waitForCount(command + "/result", 1));
    const auto answer = nlohmann::json::parse(probe->on(command + "/result").front().payload);
    EXPECT_EQ(answer["result"], "invalid") << answer.dump();
    EXPECT_FALSE(answer.value("reason", "").empty());
    ASSERT_TRUE(probe->waitForCount("answers/" + std::to_string(i), 1));
    EXPECT_EQ(probe->on("answers/" + std::to_string(i)).front().correlationData,
              "c" + std::to_string(i));
  }
  EXPECT_EQ(writesOn(dtu), 0u);
}

TEST_F(DtudUnderFlood, AResponseTopicAmongDtudsOwnTopicsIsNotAnsweredOn) {
  start();
  const std::string command = "dtu/test/116100000001/cmd/power";
  const std::vector<std::string> refused = {command, "dtu/test/116100000001/cmd/limit",
                                            "dtu/test/status",
                                            "homeassistant/switch/dtud_test/x/config"};
  std::size_t sent = 0;
  for (const auto& responseTopic : refused) {
    SCOPED_TRACE(responseTopic);
    const std::size_t from = probe->size();
    probe->publish(command, "ON", false, responseTopic, "c");
    ++sent;
    ASSERT_TRUE(probe->waitForCount(command + "/result", sent));
    // A command answered elsewhere since shows the answer to this one is out.
    probe->publish(command, "ON", false, "elsewhere/answers", "probe");
    ++sent;
    ASSERT_TRUE(probe->waitForCount("elsewhere/answers", sent / 2, 0));
    for (const auto& seen : probe->all()) {
      EXPECT_FALSE(seen.index >= from && seen.topic == responseTopic && seen.topic != command)
          << "dtud published on " << seen.topic << ": " << seen.payload;
    }
  }
  // Only the test's own commands are on the command topic.
  EXPECT_EQ(probe->on(command).size(), sent);
  const std::string log = stop();
  EXPECT_NE(log.find("not on its response topic"), std::string::npos) << log;
}

}  // namespace

namespace {

TEST_F(DtudUnderFlood, TwoServicesWithOneIdSayItAndStopTakingTheSessionFromEachOther) {
  start();
  // A second dtud with the same id, on the same DTU (the line lock lets
  // them take turns): the broker gives each the session in turn.
  child::Background twin(DTUD_PATH, quickDtudArguments(dtu.devicePath(), broker.port()));
  // A few seconds to see it, then a while without the flipping.
  std::this_thread::sleep_for(6s);
  const std::size_t from = probe->size();
  std::this_thread::sleep_for(8s);
  std::size_t flips = 0;
  for (const auto& seen : probe->on("dtu/test/status")) {
    flips += seen.index >= from ? 1 : 0;
  }
  // Without the pause, a flip a second or more.
  EXPECT_LE(flips, 2u) << "the status flipped " << flips << " times in 8 s";
  twin.signal(SIGTERM);
  const auto twinOutcome = twin.wait(30s);
  const std::string log = stop() + twinOutcome.err;
  EXPECT_NE(log.find("client id dtud-test"), std::string::npos) << log;
}

}  // namespace

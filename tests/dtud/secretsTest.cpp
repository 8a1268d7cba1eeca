// dtud's secrets under systemd's LoadCredential=: the MQTT password and the
// HTTP token come from $CREDENTIALS_DIRECTORY, the service is used over
// both protocols, with commands, right and wrong tokens, and then every
// output it made is searched for either secret.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dtudFixture.h"

namespace {

using namespace std::chrono_literals;

std::string contentsOf(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A loopback port free at the moment of asking.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Waits until the log holds `pattern`; its first group, or empty.
std::string waitInLog(const std::string& log, const std::regex& pattern) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::smatch match;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = contentsOf(log);
    if (std::regex_search(text, match, pattern)) {
      return match.size() > 1 ? match[1].str() : match[0].str();
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

TEST(DtudSecrets, ComeFromSystemdCredentialsAndShowInNoOutput) {
  ScratchDirectory scratch;
  const std::string password = "mqtt-Pa55-7f3a9c";
  const std::string token = "http-T0ken-51be02";
  const std::string passwords = scratch.path() + "/passwords";
  ASSERT_EQ(child::run(MOSQUITTO_PASSWD_PATH, {"-b", "-c", passwords, "dtud", password}).status, 0);
  // The broker drops root's rights before it reads the file.
  chmod(scratch.path().c_str(), 0755);
  chmod(passwords.c_str(), 0644);
  Broker broker("allow_anonymous false\npassword_file " + passwords + "\n");

  // What systemd makes of LoadCredential=: a folder of files only the
  // service may read.
  const std::string credentials = scratch.path() + "/credentials";
  ASSERT_EQ(mkdir(credentials.c_str(), 0700), 0);
  for (const auto& [name, secret] :
       {std::pair{"mqtt-password", password}, std::pair{"http-token", token}}) {
    const std::string path = credentials + "/" + name;
    std::ofstream(path) << secret << "\n";
    chmod(path.c_str(), 0600);
  }
  const std::string config = scratch.write(
      "dtud.toml",
      "id = \"test\"\n[mqtt]\nusername = \"dtud\"\npassword_file = \"%d/mqtt-password\"\n"
      "[http]\nenabled = true\nport = " +
          std::to_string(freePort()) +
          "\ncontrol = true\n"
          "token_file = \"%d/http-token\"\n");

  sim::SimulatedDtu dtu;
  plant::build(dtu);
  MqttProbe probe(broker.port(), "#", "dtud", password);
  const std::string log = scratch.path() + "/dtud.log";
  const std::string command =
      "CREDENTIALS_DIRECTORY='" + credentials + "' exec '" DTUD_PATH "' -c '" + config +
      "' --device '" + dtu.devicePath() + "' --mqtt-port " + std::to_string(broker.port()) +
      " --interval 0.2 --timeout 0.05 --byte-timeout 0.05 --verbose 2>'" + log + "'";
  child::Background dtud("/bin/sh", {"-c", command});

  ASSERT_TRUE(probe.waitForValue("dtu/test/116100000001/available", "online")) << contentsOf(log);
  const std::string port = waitInLog(log, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/"));
  ASSERT_FALSE(port.empty()) << contentsOf(log);

  // Commands over MQTT, a good one and bad ones, one of them the secret.
  const std::string limit = "dtu/test/116100000001/cmd/limit";
  probe.publish(limit, "40");
  probe.publish(limit, password);
  probe.publish(limit, token);
  EXPECT_TRUE(probe.waitForCount(limit + "/result", 3));

  // HTTP: everything it serves, and commands with the right token, a
  // wrong one and the MQTT password in its place.
  httplib::Client http("127.0.0.1", std::stoi(port));
  http.set_read_timeout(10, 0);
  std::string served;
  for (const char* path : {"/", "/metrics", "/api/plant", "/api/history"}) {
    const auto response = http.Get(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, 200) << path;
    served += response->body;
    for (const auto& [name, value] : response->headers) {
      served += name + ": " + value + "\n";
    }
  }
  struct Attempt {
    std::string authorization;
    int status;
  };
  const std::vector<Attempt> attempts = {{"Bearer " + token, 200},
                                         {"Bearer " + token + "x", 401},
                                         {"Bearer " + password, 401},
                                         {"Basic " + token, 401},
                                         {"", 401}};
  for (const auto& attempt : attempts) {
    httplib::Headers headers;
    if (!attempt.authorization.empty()) {
      headers.emplace("Authorization", attempt.authorization);
    }
    const auto response = http.Post("/api/microinverters/116100000001/limit", headers,
                                    "{\"value\": 55}", "application/json");
    ASSERT_TRUE(response) << attempt.authorization;
    EXPECT_EQ(response->status, attempt.status) << attempt.authorization << response->body;
    served += response->body;
  }
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::powerLimit), 55);
  // The served metrics again, after the commands.
  const auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  served += metrics->body;

  dtud.signal(SIGTERM);
  const auto outcome = dtud.wait(30s);
  EXPECT_EQ(outcome.status, 0);
  const std::string err = contentsOf(log);
  // What dtud said was not nothing: the search below looks at real output.
  EXPECT_NE(err.find("connected to the MQTT broker"), std::string::npos) << err;
  EXPECT_NE(served.find("# TYPE "), std::string::npos);

  std::string mqtt;
  for (const auto& message : probe.all()) {
    // The test's own commands carry the secrets on purpose; what dtud
    // published must not.
    if (message.topic == limit) {
      continue;
    }
    mqtt += message.topic + " " + message.payload + " " + message.correlationData + "\n";
  }
  EXPECT_GT(probe.size(), 10u);
  for (const std::string& secret : {password, token}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    EXPECT_EQ(outcome.out.find(secret), std::string::npos);
    EXPECT_EQ(outcome.err.find(secret), std::string::npos);
    EXPECT_EQ(served.find(secret), std::string::npos);
    EXPECT_EQ(mqtt.find(secret), std::string::npos);
  }
}

TEST(DtudSecrets, ACredentialWithoutSystemdOrAnOpenSecretFileIsSaid) {
  ScratchDirectory scratch;
  const std::string config = scratch.write("dtud.toml",
                                           "id = \"test\"\ndevice = \"/nonexistent/tty\"\n[mqtt]\n"
                                           "port = 1\nusername = \"dtud\"\n"
                                           "password_file = \"%d/mqtt-password\"\n");
  // No LoadCredential=: one line, the key, and the usage status.
  const auto outcome = child::run(
      "/usr/bin/env", {"-u", "CREDENTIALS_DIRECTORY", DTUD_PATH, "--check-config", config});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.err.find("mqtt.password_file"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("CREDENTIALS_DIRECTORY is not set"), std::string::npos) << outcome.err;

  // A password file that every user may read: said once, without the secret.
  const std::string open = scratch.write("password", "open-S3cret\n");
  chmod(open.c_str(), 0644);
  child::Background dtud(DTUD_PATH, {"--id", "test", "--device", "/nonexistent/tty", "--mqtt-port",
                                     "1", "--mqtt-username", "dtud", "--mqtt-password-file", open});
  std::this_thread::sleep_for(1s);
  dtud.signal(SIGTERM);
  const auto ended = dtud.wait(30s);
  EXPECT_NE(ended.err.find("the MQTT password file " + open + " may be read by other users"),
            std::string::npos)
      << ended.err;
  EXPECT_EQ(ended.err.find("open-S3cret"), std::string::npos) << ended.err;
}

}  // namespace

// Commands over HTTP: what reaches the line for a good request, and the
// status codes of bad ones, which write nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servedPlant.h"

namespace {

using nlohmann::json;
using served::ServedPlant;

// Sends HTTP requests to a service that polls a simulated plant, then compares the answers with
// the writes that reached the simulator. A good command is answered after its write, so the log
// can be read at once; after a refusal the tests let two more refreshes pass before they expect an
// empty log. Tests wait for a first refresh before sending, so that the microinverters are known.
// The fixture turns control on, while the tests outside it choose their own options.
constexpr std::uint16_t statusBase = 0xD006;

std::uint16_t limitRegisterOf(const std::string& serial) {
  // A status block has 6 registers, with the power switch in word 0 and the limit in word 1; a
  // microinverter's limit is written at its first port. If that port is block 0, the register is
  // 0xD006 + 1 = 0xD007.
  return static_cast<std::uint16_t>(statusBase + 6 * ServedPlant::firstPortOf(serial) + 1);
}

httplib::Headers withToken(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// One request and the status it must get. The host names that are accepted use it too, with status
// 200.
struct BadRequest {
  const char* what;
  const char* method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  int status;
};

// GET and DELETE send no body, and a method without a branch of its own goes out as POST, so a new
// one needs a branch here.
httplib::Result send(httplib::Client& client, const BadRequest& request) {
  const std::string method = request.method;
  if (method == "GET") {
    return client.Get(request.path.c_str(), request.headers);
  }
  if (method == "PUT") {
    return client.Put(request.path.c_str(), request.headers, request.body, "application/json");
  }
  if (method == "DELETE") {
    return client.Delete(request.path.c_str(), request.headers);
  }
  return client.Post(request.path.c_str(), request.headers, request.body, "application/json");
}

// The options are built by a static function because the plant needs them in its constructor, and
// control is off unless they say otherwise.
class Commands : public testing::Test {
 protected:
  Commands() : plant(options()) { plant.waitForRefreshAfter(0); }
  static served::Options options() {
    served::Options options;
    options.control = true;
    return options;
  }
  ServedPlant plant;
};

// Runs all requests against one plant and checks for writes once at the end, so a single stray
// write by any of them fails the test.
TEST_F(Commands, BadRequestsGetTheirStatusAndWriteNothing) {
  const std::string limitA = "/api/microinverters/116190000001/limit";
  const auto token = withToken(served::token);
  // The POST, PUT and DELETE cases that are not about the token carry the right one, so their
  // status comes from the path, method, body or host and not from a 401. The case with a foreign
  // Host has a good token and a good value as well, and still gets 403.
  std::vector<BadRequest> cases = {
      {"unknown path", "GET", "/api/nothing", "", {}, 404},
      {"unknown path under a known one", "GET", "/metrics/more", "", {}, 404},
      {"POST on a page", "POST", "/", "{}", token, 405},
      {"POST on the metrics", "POST", "/metrics", "{}", token, 405},
      {"GET on a command", "GET", limitA, "", token, 405},
      {"PUT on a command", "PUT", limitA, "{\"value\": 50}", token, 405},
      {"DELETE on the plant", "DELETE", "/api/plant", "", token, 405},
      {"no token", "POST", limitA, "{\"value\": 50}", {}, 401},
      {"wrong token", "POST", limitA, "{\"value\": 50}", withToken("s3cret-token-for-test"), 401},
      {"token with another scheme",
       "POST",
       limitA,
       "{\"value\": 50}",
       {{"Authorization", std::string("Basic ") + served::token}},
       401},
      {"a huge body", "POST", limitA, "{\"value\": \"" + std::string(100000, '5') + "\"}", token,
       413},
      {"not JSON", "POST", limitA, "{value: 50", token, 400},
      {"no value", "POST", limitA, "{\"limit\": 50}", token, 400},
      {"a limit above 100", "POST", limitA, "{\"value\": 150}", token, 400},
      {"a limit in words", "POST", limitA, "{\"value\": \"half\"}", token, 400},
      {"a fractional limit", "POST", limitA, "{\"value\": 50.5}", token, 400},
      {"a power value that is neither", "POST", "/api/microinverters/116190000001/power",
       "{\"value\": \"maybe\"}", token, 400},
      {"a plant-wide limit out of range", "POST", "/api/plant/limit", "{\"value\": -1}", token,
       400},
      {"an unknown serial", "POST", "/api/microinverters/116199999999/limit", "{\"value\": 50}",
       token, 404},
      {"a serial that is not a number", "POST", "/api/microinverters/abc/limit", "{\"value\": 50}",
       token, 404},
      {"an unknown setting", "POST", "/api/microinverters/116190000001/colour", "{\"value\": 50}",
       token, 404},
      {"a page of another site under a name that resolves here",
       "POST",
       limitA,
       "{\"value\": 50}",
       {{"Authorization", std::string("Bearer ") + served::token}, {"Host", "plant.example:8080"}},
       403},
      {"another site's name reading the plant",
       "GET",
       "/api/plant",
       "",
       {{"Host", "plant.example"}},
       403},
  };
  // The names a page of another site may come under, beside those of
  // this machine's loopback.
  const std::vector<std::pair<const char*, int>> hosts = {
      {"127.evil.example", 403},
      {"127.0.0.1.nip.io", 403},
      {"localhost.evil.example", 403},
      {"127.0.0.1.", 403},
      {"127.1", 403},
      {"0x7f000001", 403},
      {"[::1", 403},
      {"[127.0.0.1]", 403},
      {"127.0.0.1:80x", 403},
      {"127.0.0.1:", 403},
      {"", 403},
      {"localhost", 200},
      {"LocalHost.:8080", 200},
      {"127.0.0.1", 200},
      {"127.255.3.4:8080", 200},
      {"[::1]", 200},
      {"[::1]:8080", 200},
      {"[0:0:0:0:0:0:0:1]:80", 200},
  };
  // Reading the plant needs no token, so the Host header alone decides here. Accepted are
  // localhost in any case, also with a final dot, a full dotted address starting with 127, and the
  // IPv6 loopback in brackets, each with or without a port. Short or hexadecimal forms such as
  // 127.1, and longer names that merely begin like a loopback, are refused.
  for (const auto& [host, status] : hosts) {
    cases.push_back({host, "GET", "/api/plant", "", {{"Host", host}}, status});
  }
  auto client = plant.client();
  for (const auto& request : cases) {
    SCOPED_TRACE(request.what);
    const auto response = send(*client, request);
    // An empty result means that no HTTP answer came at all, and reading a status from it would be
    // invalid.
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, request.status) << response->body;
    if (request.status == 401) {
      EXPECT_EQ(response->get_header_value("WWW-Authenticate"), "Bearer");
    }
    if (request.status == 405) {
      EXPECT_FALSE(response->get_header_value("Allow").empty());
    }
    // Every refusal says what went wrong, and never repeats the secret.
    const auto body = json::parse(response->body, nullptr, false);
    // Parsing runs without exceptions, so a body that is not JSON comes out as a discarded value
    // and fails here; the lookups below need an object.
    ASSERT_TRUE(body.is_object()) << response->body;
    // A refusal may explain itself under either key, "error" or "reason".
    EXPECT_TRUE(request.status == 200 || body.contains("error") ||
                !body.value("reason", "").empty())
        << response->body;
    EXPECT_EQ(response->body.find(served::token), std::string::npos);
  }
  // Two more refreshes: any write a bad request had queued would be made by now.
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(plant.state.latest()->sequence));
  EXPECT_TRUE(plant.writes().empty());
}

// Follows one limit from the request to the register: the answer, the write log and the
// simulator's status block must agree on 40.
TEST_F(Commands, ALimitIsWrittenOnceAndAnsweredWithItsResult) {
  auto client = plant.client();
  const auto response =
      client->Post("/api/microinverters/116190000002/limit", withToken(served::token),
                   "{\"value\": 40}", "application/json");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200) << response->body;
  const json result = json::parse(response->body);
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["command"], "limit");
  EXPECT_EQ(result["serialNumber"], "116190000002");
  EXPECT_EQ(result["value"], 40);
  ASSERT_EQ(result["microinverters"].size(), 1U);
  EXPECT_EQ(result["microinverters"][0]["written"], true);

  const auto writes = plant.writes();
  // Exactly one write, although the answer and the log are read with no refresh in between.
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes[0].address, limitRegisterOf("116190000002"));
  EXPECT_EQ(writes[0].value, 40);
  EXPECT_EQ(plant.dtu.statusBlock(ServedPlant::firstPortOf("116190000002")).word(1), 40);

  // The same value again is in force already: answered, not written.
  plant.waitForRefreshAfter(plant.state.latest()->sequence);
  // A refresh has passed since the write, so the plant has been read again with its limit at 40.
  const auto again = client->Post("/api/microinverters/116190000002/limit",
                                  withToken(served::token), "{\"value\": 40}", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(json::parse(again->body)["microinverters"][0]["written"], false);
  // The total is still the one write of the first request.
  EXPECT_EQ(plant.writes().size(), 1U);
}

// One request fans out into one write for each of the 3 microinverters, and the answer lists them
// all.
TEST_F(Commands, APlantWideSwitchReachesEveryMicroinverter) {
  auto client = plant.client();
  const auto response = client->Post("/api/plant/power", withToken(served::token),
                                     "{\"value\": false}", "application/json");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200) << response->body;
  const json result = json::parse(response->body);
  EXPECT_EQ(result["plant"], true);
  EXPECT_EQ(result["microinverters"].size(), 3U);
  for (const char* serial : {"116190000001", "116190000002", "116180000003"}) {
    SCOPED_TRACE(serial);
    // False is stored as 0 in word 0 of the first port's status block.
    EXPECT_EQ(plant.dtu.statusBlock(ServedPlant::firstPortOf(serial)).word(0), 0);
  }
  EXPECT_EQ(plant.writes().size(), 3U);
}

// The request has the right token and a valid value, so the 403 can only come from control being
// off, the default.
TEST(CommandsOff, AreRefusedWithoutATokenBeingLookedAt) {
  ServedPlant plant;
  plant.waitForRefreshAfter(0);
  auto client = plant.client();
  const auto response =
      client->Post("/api/microinverters/116190000001/limit", withToken(served::token),
                   "{\"value\": 50}", "application/json");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 403) << response->body;
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(plant.state.latest()->sequence));
  EXPECT_TRUE(plant.writes().empty());
  // No cross-origin header unless one is set.
  EXPECT_FALSE(response->has_header("Access-Control-Allow-Origin"));
}

// Sets one allowed origin and checks both halves of what a browser needs: the header on a plain
// read, and the answer to its preflight.
TEST(CrossOrigin, IsOpenOnlyToTheOriginThatIsSet) {
  served::Options options;
  options.control = true;
  options.allowOrigin = "https://grafana.example.net";
  ServedPlant plant(options);
  plant.waitForRefreshAfter(0);
  auto client = plant.client();
  const auto plantDocument = client->Get("/api/plant");
  ASSERT_TRUE(plantDocument);
  EXPECT_EQ(plantDocument->get_header_value("Access-Control-Allow-Origin"),
            "https://grafana.example.net");
  // A browser asks before it sends a command with a token from that site.
  const auto preflight = client->Options(
      "/api/microinverters/116190000001/limit",
      {{"Origin", "https://grafana.example.net"}, {"Access-Control-Request-Method", "POST"}});
  // A preflight carries no token, so it must be answered with 204 and not 401, or the browser
  // would never send the command itself.
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  // Browsers send the Authorization header across origins only if the preflight answer names it.
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("Authorization"),
            std::string::npos);
  // The preflight names a command's path but must not carry out anything.
  EXPECT_TRUE(plant.writes().empty());
}

}  // namespace

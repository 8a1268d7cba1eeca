// The plant controller over HTTP: a cap for the whole plant by command, with
// the rules of every command, and the controller's state as it decided.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "servedPlant.h"

namespace {

using nlohmann::json;
using served::ServedPlant;

constexpr std::uint16_t statusBase = 0xD006;
const std::vector<std::string> serials = {"116190000001", "116190000002", "116180000003"};

// The limit is the second of a port's six status registers, so port 1 has it at 0xD006 + 6 + 1 =
// 0xD00D. The tests expect a microinverter's limit to be written once, at its first port.
std::uint16_t limitRegisterOf(const std::string& serial) {
  return static_cast<std::uint16_t>(statusBase + 6 * ServedPlant::firstPortOf(serial) + 1);
}

httplib::Headers withToken(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// The test plant at 400 W a port (A 1200 W, B 800 W, C 400 W), controlled.
served::Options controlled(bool control) {
  // A default PlantControlSettings is enough to make ServedPlant create a controller; `control`
  // decides separately whether the server is set to take commands.
  served::Options options;
  options.control = control;
  options.ratedPowers.setPerPort(400);
  options.plantControl = PlantControlSettings{};
  return options;
}

// The limit in force on each microinverter's first port, in `serials` order.
std::vector<int> limitsInForce(ServedPlant& plant) {
  std::vector<int> limits;
  for (const auto& serial : serials) {
    // Word 1 of the status block is the register that limitRegisterOf() addresses, so this reads
    // back what a write left in the simulated DTU.
    limits.push_back(plant.dtu.statusBlock(ServedPlant::firstPortOf(serial)).word(1));
  }
  return limits;
}

// /api/plant/control once `count` of its writes were answered ok, or as it
// is at the end. Only ok counts: a decision made again before its writes
// went out supersedes them, and those answers come before anything is
// written.
json controlWithOkWrites(httplib::Client& client, std::uint64_t count) {
  // The count adds up over all caps and does not restart with a new one. The loop gives up after
  // 200 polls 100 ms apart, about 20 s plus the requests themselves, and returns the last state
  // without failing, so callers have to check the result themselves.
  json state;
  for (int i = 0; i < 200; ++i) {
    state = served::getJson(client, "/api/plant/control");
    if (state["writeResults"].value("ok", std::uint64_t{0}) >= count) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return state;
}

// GoogleTest builds a new fixture for each test, so the cap, the counts and the writes of one test
// do not reach the next. The constructor returns only after discovery and a refresh, so that
// commands meet a plant whose microinverters are known.
class PlantControlApi : public testing::Test {
 protected:
  PlantControlApi() : plant(controlled(true)) { plant.waitForRefreshAfter(0); }
  ServedPlant plant;
};

// Sends every bad request to one plant in turn and checks only afterwards that nothing was
// written, so a single refusal that still let a cap through would show at the end.
TEST_F(PlantControlApi, BadCapsAreRefusedWithTheirStatusAndWriteNothing) {
  const std::string path = "/api/plant/max_power";
  const auto token = withToken(served::token);
  struct Case {
    const char* what;
    std::string body;
    httplib::Headers headers;
    int status;
    const char* reason;
  };
  // Several rows lie just past a bound. The wrong token is the right one without its last letter,
  // 101% is one over the full share, and 2401 W is one over 1200 + 800 + 400 = 2400 W. With 200
  // digits the body is still accepted and the value is refused for its length with 400; with
  // 100000 digits the body itself is refused with 413.
  const std::vector<Case> cases = {
      {"no token", "{\"value\": \"800W\"}", {}, 401, "bearer token"},
      {"a wrong token", "{\"value\": \"800W\"}", withToken("s3cret-token-for-test"), 401,
       "bearer token"},
      {"not JSON", "800W", token, 400, "not JSON"},
      {"no value", "{\"cap\": \"800W\"}", token, 400, "no \"value\""},
      {"garbage", "{\"value\": \"lots\"}", token, 400, "'lots'"},
      {"no unit", "{\"value\": 800}", token, 400, "no unit"},
      {"nothing", "{\"value\": \"0W\"}", token, 400, "'0W'"},
      {"negative", "{\"value\": \"-5W\"}", token, 400, "negative"},
      {"above every share", "{\"value\": \"101%\"}", token, 400, "above 100 %"},
      {"above the plant's rating", "{\"value\": \"2401W\"}", token, 400,
       "above the plant's rated power of 2400 W"},
      {"letters", "{\"value\": \"\\u00ff\\u00feW\"}", token, 400, "W or %"},
      {"a long one", "{\"value\": \"" + std::string(200, '8') + "W\"}", token, 400, "longer"},
      {"a huge body", "{\"value\": \"" + std::string(100000, '8') + "W\"}", token, 413, "large"},
  };
  auto client = plant.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto response = client->Post(path.c_str(), c.headers, c.body, "application/json");
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, c.status) << response->body;
    const auto body = json::parse(response->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << response->body;
    // The explanation may stand under "reason" or, failing that, under "error"; with neither, the
    // empty text fails the search below.
    const std::string reason = body.value("reason", body.value("error", ""));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << response->body;
    EXPECT_EQ(response->body.find(served::token), std::string::npos);
  }
  const auto get = client->Get(path.c_str());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST");

  // Waits for two refreshes: the first may have been under way when the last request was refused,
  // the second leaves time for an unwanted write to reach the DTU.
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(plant.state.latest()->sequence));
  EXPECT_TRUE(plant.writes().empty());
  const auto state = served::getJson(*client, "/api/plant/control");
  EXPECT_EQ(state["target"], "none");
  EXPECT_EQ(state["cap"], nullptr);
  EXPECT_EQ(state["computation"], nullptr);
}

// Follows one cap from the command to the registers and back. The percentage is the same for all
// three: 600 / 2400 = 25 %, which is 300 W for A, 200 W for B and 100 W for C.
TEST_F(PlantControlApi, ACapIsSharedOutWrittenAndShownThenLifted) {
  auto client = plant.client();
  const auto response = client->Post("/api/plant/max_power", withToken(served::token),
                                     "{\"value\": \"600W\"}", "application/json");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200) << response->body;
  const json answer = json::parse(response->body);
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["target"], "600 W");

  // 600 W of 2400 W: a quarter each, whatever the sun.
  auto state = controlWithOkWrites(*client, 3);
  EXPECT_EQ(state["target"], "600 W");
  EXPECT_EQ(state["cap"], (json{{"value", 600.0}, {"unit", "W"}}));
  EXPECT_EQ(state["mode"], "strict");
  EXPECT_EQ(state["zeroExport"], false);
  // This refers into `state`, so it must not be used once `state` is assigned again for the lifted
  // cap.
  const json& computation = state["computation"];
  EXPECT_EQ(computation["basis"], "cap");
  EXPECT_EQ(computation["allowedTotal"], 600.0);
  EXPECT_EQ(computation["fallback"], false);
  EXPECT_EQ(computation["gridPower"], nullptr);
  ASSERT_EQ(computation["limits"].size(), serials.size()) << computation.dump();
  for (std::size_t i = 0; i < serials.size(); ++i) {
    EXPECT_EQ(computation["limits"][i]["serialNumber"], serials[i]);
    EXPECT_EQ(computation["limits"][i]["percent"], 25);
  }
  ASSERT_EQ(state["writes"].size(), serials.size()) << state.dump();
  for (const auto& write : state["writes"]) {
    EXPECT_EQ(write["percent"], 25);
    EXPECT_EQ(write["result"], "ok") << write.dump();
  }
  EXPECT_EQ(state["writeResults"]["ok"], 3);
  EXPECT_EQ(limitsInForce(plant), (std::vector<int>{25, 25, 25}));
  // Both lists are sorted because the order in which the microinverters are written does not
  // matter here. Comparing whole lists also catches a second write to a register, or one to a port
  // that is not the first.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> written;
  for (const auto& write : plant.writes()) {
    written.emplace_back(write.address, write.value);
  }
  std::sort(written.begin(), written.end());
  std::vector<std::pair<std::uint16_t, std::uint16_t>> expected;
  for (const auto& serial : serials) {
    expected.emplace_back(limitRegisterOf(serial), 25);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written, expected);

  // Lifting the cap sets every limit back to 100 %.
  const auto lifted = client->Post("/api/plant/max_power", withToken(served::token),
                                   "{\"value\": \"none\"}", "application/json");
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->status, 200) << lifted->body;
  EXPECT_EQ(json::parse(lifted->body)["target"], "none");
  // Six is the three writes of the cap plus the three that lift it.
  state = controlWithOkWrites(*client, 6);
  EXPECT_EQ(state["target"], "none");
  EXPECT_EQ(state["computation"], nullptr);
  EXPECT_EQ(state["writeResults"]["ok"], 6);
  for (const auto& write : state["writes"]) {
    EXPECT_EQ(write["percent"], 100);
  }
  EXPECT_EQ(limitsInForce(plant), (std::vector<int>{100, 100, 100}));
  const auto writes = plant.writes();
  ASSERT_EQ(writes.size(), 6U);
  for (std::size_t i = 3; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].value, 100);
  }
}

// The ratings come from 400 W a port, so 1200, 800 and 400 W stand for three ports, two and one.
TEST_F(PlantControlApi, ThePlantDocumentCarriesEachRatedPower) {
  auto client = plant.client();
  const auto document = served::getJson(*client, "/api/plant");
  ASSERT_EQ(document["microinverters"].size(), serials.size());
  std::vector<json> rated;
  for (const auto& microinverter : document["microinverters"]) {
    rated.push_back(microinverter.value("ratedPower", json()));
  }
  EXPECT_EQ(rated, (std::vector<json>{1200.0, 800.0, 400.0}));
  EXPECT_EQ(document["units"]["ratedPower"], "W");
}

// A cap in watts becomes a percentage only against the rated total, so the refusal has to name
// each microinverter without a rating. A share needs no ratings: 60 % goes to each one as 60.
TEST(PlantControlApiUnrated, AWattCapNeedsEveryRatedPowerAndAShareNone) {
  served::Options options = controlled(true);
  options.ratedPowers = {};
  ServedPlant plant(options);
  plant.waitForRefreshAfter(0);
  auto client = plant.client();
  auto response = client->Post("/api/plant/max_power", withToken(served::token),
                               "{\"value\": \"800W\"}", "application/json");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400) << response->body;
  const std::string reason = json::parse(response->body)["reason"];
  for (const auto& serial : serials) {
    EXPECT_NE(reason.find(serial), std::string::npos) << reason;
  }
  EXPECT_EQ(served::getJson(*client, "/api/plant/control")["target"], "none");

  response = client->Post("/api/plant/max_power", withToken(served::token), "{\"value\": \"60%\"}",
                          "application/json");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200) << response->body;
  const auto state = controlWithOkWrites(*client, 3);
  EXPECT_EQ(state["target"], "60 %");
  EXPECT_EQ(state["computation"]["allowedTotal"], nullptr);
  EXPECT_EQ(limitsInForce(plant), (std::vector<int>{60, 60, 60}));
}

// Here the controller exists but the server has commands switched off: its state can still be
// read, while a cap gets 403 even with the token in the header.
TEST(PlantControlApiOff, ServesTheStateButTakesNoCap) {
  ServedPlant plant(controlled(false));
  plant.waitForRefreshAfter(0);
  auto client = plant.client();
  const auto response = client->Post("/api/plant/max_power", withToken(served::token),
                                     "{\"value\": \"600W\"}", "application/json");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 403) << response->body;
  EXPECT_EQ(served::getJson(*client, "/api/plant/control")["target"], "none");
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(plant.state.latest()->sequence));
  EXPECT_TRUE(plant.writes().empty());
}

// `control` is on and the token is the right one, so neither can be the reason for the 404: what
// this plant lacks is the controller.
TEST(PlantControlApiAbsent, IsNotFoundWithoutAController) {
  served::Options options;
  options.control = true;
  ServedPlant plant(options);
  plant.waitForRefreshAfter(0);
  auto client = plant.client();
  served::getJson(*client, "/api/plant/control", 404);
  const auto response = client->Post("/api/plant/max_power", withToken(served::token),
                                     "{\"value\": \"600W\"}", "application/json");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404) << response->body;
  // No rated power configured: none in the document.
  const auto document = served::getJson(*client, "/api/plant");
  EXPECT_FALSE(document["microinverters"][0].contains("ratedPower"));
  EXPECT_FALSE(document["units"].contains("ratedPower"));
}

}  // namespace

namespace {

// One command over HTTP: its status and its JSON answer.
std::pair<int, json> post(httplib::Client& client, const std::string& path,
                          const std::string& value) {
  // `value` goes into the JSON text as it stands, so it must hold no quote or backslash.
  const auto response = client.Post(path.c_str(), withToken(served::token),
                                    "{\"value\": \"" + value + "\"}", "application/json");
  if (!response) {
    // Zero is no HTTP status, so a request without an answer fails the caller's comparison and
    // nothing reads a response that is not there.
    return {0, json()};
  }
  return {response->status, json::parse(response->body, nullptr, false)};
}

}  // namespace

// While the controller holds the limits no consumer may set one: it would
// break the cap or be undone at the next decision. The mode and zero export
// change by command like the cap.
TEST_F(PlantControlApi, UnderACapLimitsAreRefusedAndModeAndZeroExportChangeByCommand) {
  auto client = plant.client();
  ASSERT_EQ(post(*client, "/api/plant/max_power", "600W").first, 200);
  // Waits for the cap's writes first; otherwise the check for 25 % below could still read the
  // limits from before the cap.
  controlWithOkWrites(*client, 3);
  for (const std::string& path : std::vector<std::string>{
           "/api/plant/limit", "/api/microinverters/" + serials[0] + "/limit"}) {
    SCOPED_TRACE(path);
    const auto [status, answer] = post(*client, path, "100");
    EXPECT_EQ(status, 409) << answer.dump();
    EXPECT_EQ(answer["status"], "refused");
    EXPECT_NE(answer["reason"].get<std::string>().find("cap of 600 W is in force"),
              std::string::npos)
        << answer.dump();
  }
  EXPECT_EQ(limitsInForce(plant), (std::vector<int>{25, 25, 25}));
  // Switching still works under the cap.
  EXPECT_EQ(post(*client, "/api/plant/power", "ON").first, 200);

  auto [status, answer] = post(*client, "/api/plant/mode", "adaptive");
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["mode"], "adaptive");
  // An unknown mode is refused and must leave the earlier one standing, which the state below
  // shows as still adaptive.
  std::tie(status, answer) = post(*client, "/api/plant/mode", "fast");
  EXPECT_EQ(status, 400) << answer.dump();
  // This plant is set up without a grid meter and zero export is refused for that reason, so both
  // zero export fields are false below.
  std::tie(status, answer) = post(*client, "/api/plant/zero_export", "ON");
  EXPECT_EQ(status, 400) << answer.dump();
  EXPECT_NE(answer["reason"].get<std::string>().find("grid meter"), std::string::npos);
  auto state = served::getJson(*client, "/api/plant/control");
  EXPECT_EQ(state["mode"], "adaptive");
  EXPECT_EQ(state["from"]["mode"], "command");
  EXPECT_EQ(state["from"]["cap"], "command");
  EXPECT_EQ(state["zeroExport"], false);
  EXPECT_EQ(state["zeroExportConfigured"], false);
  EXPECT_TRUE(state["problems"].is_array());

  // Without a cap, a limit is the consumer's again.
  ASSERT_EQ(post(*client, "/api/plant/max_power", "none").first, 200);
  std::tie(status, answer) = post(*client, "/api/microinverters/" + serials[0] + "/limit", "50");
  EXPECT_EQ(status, 200) << answer.dump();
}

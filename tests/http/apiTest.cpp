// /api/plant and /api/history: the plant document that dtuctl prints, with
// the service's own fields beside it, and the history of the plant's power.
#include <gtest/gtest.h>

#include <string>

#include "childProcess.h"
#include "servedPlant.h"

namespace {

using nlohmann::json;
using served::ServedPlant;

// Every key of `expected` is in `actual` with a value of the same JSON
// type, arrays element by element: `actual` has dtuctl's schema, perhaps
// with more keys.
void expectSameSchema(const json& expected, const json& actual, const std::string& where) {
  ASSERT_EQ(expected.type_name(), std::string(actual.type_name())) << where;
  if (expected.is_object()) {
    for (const auto& item : expected.items()) {
      ASSERT_TRUE(actual.contains(item.key())) << where << "." << item.key() << " is missing";
      expectSameSchema(item.value(), actual.at(item.key()), where + "." + item.key());
    }
  } else if (expected.is_array()) {
    ASSERT_EQ(expected.size(), actual.size()) << where;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      expectSameSchema(expected[i], actual[i], where + "[" + std::to_string(i) + "]");
    }
  }
}

TEST(PlantApi, IsDtuctlsDocumentWithTheRefreshBesideIt) {
  ServedPlant plant;
  const auto sequence = plant.waitForRefreshAfter(0);
  plant.loop.stop();
  auto client = plant.client();
  const json served = served::getJson(*client, "/api/plant");

  // dtuctl may open the line once the service has let it go.
  const auto listing = child::run(
      DTUCTL_PATH, {"--device", plant.dtu.devicePath(), "--timeout", "0.2", "list", "--json"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  const json printed = json::parse(listing.out);

  expectSameSchema(printed, served, "plant");
  for (std::size_t i = 0; i < printed["microinverters"].size(); ++i) {
    const auto& mine = served["microinverters"][i];
    const auto& theirs = printed["microinverters"][i];
    EXPECT_EQ(mine["serialNumber"], theirs["serialNumber"]);
    EXPECT_EQ(mine["ports"], theirs["ports"]);
    EXPECT_EQ(mine["totalProduction"], theirs["totalProduction"]);
    EXPECT_EQ(mine["available"], true);
    EXPECT_TRUE(mine["lastUpdate"].is_string());
  }
  EXPECT_EQ(served["units"], printed["units"]);
  EXPECT_GE(served["sequence"].get<std::uint64_t>(), sequence);
  EXPECT_TRUE(served["refreshedAt"].is_string());
  EXPECT_EQ(served["linkUp"], true);
  EXPECT_DOUBLE_EQ(served["plant"]["power"].get<double>(), 1091.3);
}

TEST(PlantApi, ShowsASilentMicroinverterAsUnavailableSinceItsLastRead) {
  ServedPlant plant;
  plant.waitForRefreshAfter(0);
  plant.silenceMicroinverterC();
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(plant.state.latest()->sequence));
  auto client = plant.client();
  const json served = served::getJson(*client, "/api/plant");
  const auto& microinverters = served["microinverters"];
  ASSERT_EQ(microinverters.size(), 3U);
  EXPECT_EQ(microinverters[0]["available"], true);
  EXPECT_EQ(microinverters[2]["available"], false);
  EXPECT_GE(microinverters[2]["dataAge"].get<int>(), 1);
  // Its last whole read is older than the others'.
  EXPECT_LT(microinverters[2]["lastUpdate"].get<std::string>(),
            microinverters[0]["lastUpdate"].get<std::string>());
  // No plant total that leaves a microinverter out.
  EXPECT_FALSE(served["plant"].contains("power"));
}

TEST(PlantApi, ANamedMicroinverterHasItsNameBesideItsSerialNumber) {
  served::Options options;
  options.names.set(116190000002, "Garage roof");
  ServedPlant plant(options);
  plant.waitForRefreshAfter(0);
  auto client = plant.client();
  const json served = served::getJson(*client, "/api/plant");
  const auto& microinverters = served["microinverters"];
  ASSERT_EQ(microinverters.size(), 3U);
  EXPECT_FALSE(microinverters[0].contains("name"));
  EXPECT_EQ(microinverters[1]["serialNumber"], "116190000002");
  EXPECT_EQ(microinverters[1]["name"], "Garage roof");
  EXPECT_FALSE(microinverters[2].contains("name"));
}

TEST(HistoryApi, HoldsOneSampleOfThePlantsPowerPerRefresh) {
  ServedPlant plant;
  const auto first = plant.waitForRefreshAfter(0);
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(first));
  plant.loop.stop();
  auto client = plant.client();
  const json history = served::getJson(*client, "/api/history");
  EXPECT_EQ(history["span"], 86400);
  const auto& samples = history["samples"];
  // One per refresh: every snapshot but the first, made before the
  // discovery, comes from one.
  EXPECT_EQ(samples.size(), plant.state.latest()->sequence - 1);
  ASSERT_GE(samples.size(), 3U);
  double previous = 0;
  for (const auto& sample : samples) {
    EXPECT_GT(sample[0].get<double>(), previous);
    previous = sample[0].get<double>();
    EXPECT_DOUBLE_EQ(sample[1].get<double>(), 1091.3);
    // Its age by the monotonic clock, which the page places it by.
    EXPECT_GE(sample[2].get<double>(), 0.0);
  }
  EXPECT_EQ(history["first"], samples[0][0]);
  // Today's energy, per microinverter and for the plant: counted from the
  // first reading of this run, so not the whole day.
  ASSERT_EQ(history["days"].size(), 1U) << history.dump();
  EXPECT_EQ(history["days"][0]["complete"], false);
  EXPECT_EQ(history["microinverters"].size(), 3U);
  EXPECT_EQ(history["units"]["energy"], "Wh");
}

TEST(HistoryApi, TakesARangeOfWallTimeAndRefusesOneItCannotRead) {
  ServedPlant plant;
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(plant.waitForRefreshAfter(0)));
  plant.loop.stop();
  auto client = plant.client();
  const json all = served::getJson(*client, "/api/history");
  const auto& samples = all["samples"];
  ASSERT_GE(samples.size(), 3U);
  const long long first = static_cast<long long>(samples[0][0].get<double>());
  const long long last = static_cast<long long>(samples.back()[0].get<double>()) + 1;
  struct Case {
    std::string query;
    int status;
    std::size_t samples;  // with status 200
    std::string says;     // otherwise, in the error
  };
  const std::vector<Case> cases = {
      {"?from=" + std::to_string(first) + "&to=" + std::to_string(last), 200, samples.size(), ""},
      {"?to=" + std::to_string(first - 100), 200, 0, ""},
      {"?from=" + std::to_string(last + 100), 200, 0, ""},
      {"?from=2000-01-01&to=2099-12-31", 200, samples.size(), ""},
      {"?from=2000-01-01T00:00:00Z", 200, samples.size(), ""},
      {"?from=2000-01-01T01:00:00%2B01:00", 200, samples.size(), ""},
      {"?from=yesterday", 400, 0, "from must be seconds since 1970, a date (2027-01-02) or a time"},
      {"?to=2027-13-01", 400, 0, "to must be"},
      {"?from=2027-01-02T25:00:00Z", 400, 0, "from must be"},
      {"?from=2027-01-02&to=2027-01-01", 400, 0, "from must not be later than to"},
  };
  for (const auto& [query, status, count, says] : cases) {
    SCOPED_TRACE(query);
    const json answer = served::getJson(*client, "/api/history" + query, status);
    if (status == 200) {
      EXPECT_EQ(answer["samples"].size(), count) << answer.dump();
    } else {
      EXPECT_NE(answer["error"].get<std::string>().find(says), std::string::npos) << answer.dump();
    }
  }
}

}  // namespace

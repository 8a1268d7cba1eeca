// The plant document of /api/plant: dtuctl's listing, byte for byte, with
// what the service knows beside it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/plantDocument.h"
#include "plantJson/plantJson.h"
#include "servedDtu.h"

namespace {

using Json = nlohmann::ordered_json;

// Compares two renderings of one Dtu: the service's document, made from a snapshot, and the
// listing that plantToJson makes straight from the Dtu.
class PlantDocumentTest : public ServedDtu {
 protected:
  // dtuctl's document of the same plant at the same time.
  Json dtuctlDocument(WallClock::time_point at) {
    // The lookups use the fixture's own rated powers and names, which the builder was also given,
    // so a difference between the two texts comes from the rendering and not from the input.
    PlantJsonOptions options;
    options.ratedPowerOf = [this](const Microinverter& microinverter) {
      // The port count matters where a power is set per port: 2 ports at 400 W make 800 W.
      return ratedPowers.of(microinverter.serialNumber,
                            static_cast<int>(microinverter.ports.size()));
    };
    options.nameOf = [this](const Microinverter& microinverter) {
      return names.find(microinverter.serialNumber);
    };
    return plantToJson(*dtu, at, options);
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(PlantDocumentTest, CarriesDtuctlsListingByteForByte) {
  // The second microinverter is not read in the second refresh.
  const WallClock::time_point at = WallClock::now();
  // This earlier refresh gives the second microinverter its last update, five seconds before the
  // one that misses it.
  refreshed(at - std::chrono::seconds(5));
  simulated.setDataBlock(2, sim::DataBlock().serial("106100000099").portNumber(1));
  const auto snapshot = refreshed(at);
  const std::string document = plantDocument(*snapshot);
  // Taken after the second refresh and for the same time, so the listing shows the state the
  // snapshot was made from.
  const Json listing = dtuctlDocument(at);

  // The dumped text is compared, not the parsed value. The ordered Json type keeps keys in the
  // order they were added, so a changed key order fails too.
  EXPECT_TRUE(contains(document, "\"time\":" + listing.at("time").dump())) << document;
  EXPECT_TRUE(contains(document, "\"totals\":" + listing.at("totals").dump())) << document;
  EXPECT_TRUE(contains(document, "\"units\":" + listing.at("units").dump())) << document;
  // Each microinverter as dtuctl shows it, then the service's two fields.
  const std::vector<std::string> after = {
      ",\"available\":true,\"lastUpdate\":\"" + isoTime(at, TimeForm::utc, true) + "\"}",
      ",\"available\":false,\"lastUpdate\":\"" +
          isoTime(at - std::chrono::seconds(5), TimeForm::utc, true) + "\"}"};
  const Json& microinverters = listing.at("microinverters");
  // Stops here on another count, since the loop indexes the two entries of after.
  ASSERT_EQ(microinverters.size(), 2u);
  for (std::size_t i = 0; i < microinverters.size(); ++i) {
    std::string shown = microinverters[i].dump();
    // Without the brace the object runs straight on into after[i], which starts with a comma and
    // brings its own closing brace.
    shown.pop_back();  // its closing brace
    EXPECT_TRUE(contains(document, shown + after[i])) << shown << after[i] << "\nin " << document;
  }
  // Makes sure the comparison above covered an escaped name; a name missing from both texts would
  // have matched as well.
  EXPECT_TRUE(contains(listing.dump(), "\"name\":\"Garage \\\"roof\\\"\""));

  const Json parsed = Json::parse(document);
  EXPECT_EQ(parsed.at("sequence"), snapshot->sequence);
  EXPECT_EQ(parsed.at("refreshedAt"), isoTime(at, TimeForm::utc, true));
  // Not every microinverter answered: no plant total.
  EXPECT_EQ(parsed.at("plant"), Json::object());
  EXPECT_EQ(parsed.at("discovery").at("complete"), true);
}

TEST_F(PlantDocumentTest, APartialPlantHasNoTotalsAndAnUndiscoveredOneNoMicroinverters) {
  const RefreshOutcome refresh = dtu->updatePlant();
  // Calls the builder directly, because refreshed() passes no problem text. Both microinverters
  // are still listed, yet the problem alone takes the totals away.
  const auto changed = builder->make(dtu.get(), &refresh, WallClock::now(), LineCounters{},
                                     std::chrono::steady_clock::now(), "a known block refused");
  const Json partial = Json::parse(plantDocument(*changed));
  EXPECT_FALSE(partial.contains("totals")) << partial;
  EXPECT_EQ(partial.at("plant"), Json::object());
  EXPECT_EQ(partial.at("discovery").at("problem"), "a known block refused");
  EXPECT_EQ(partial.at("microinverters").size(), 2u);

  SnapshotBuilder fresh("/dev/null");
  // No Dtu and no refresh: the snapshot of a service that has not reached its plant.
  const Json none = Json::parse(plantDocument(*fresh.make(nullptr, nullptr, WallClock::now(), {})));
  EXPECT_EQ(none.at("microinverters"), Json::array());
  EXPECT_EQ(none.at("units"), Json::object());
  // The key is there with a null value, as at() throws on a missing key; discovery and time below
  // are left out altogether.
  EXPECT_EQ(none.at("refreshedAt"), nullptr);
  EXPECT_FALSE(none.contains("discovery"));
  EXPECT_FALSE(none.contains("time"));
}

TEST(TimeTextTest, WritesBothFormsAtTheSecondAndTheMillisecond) {
  // 45 ms has to be padded to .045, and the short form drops it.
  const auto at = WallClock::from_time_t(1798267597) + std::chrono::milliseconds(45);
  EXPECT_EQ(isoTime(at, TimeForm::utc), "2026-12-26T06:46:37Z");
  EXPECT_EQ(isoTime(at, TimeForm::utc, true), "2026-12-26T06:46:37.045Z");
  // Before 1970 the millisecond still counts forward within its second.
  EXPECT_EQ(isoTime(WallClock::from_time_t(0) - std::chrono::milliseconds(1), TimeForm::utc, true),
            "1969-12-31T23:59:59.999Z");
}

}  // namespace

// dtu-sim's plant files: what is taken and what is refused with a reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "plantDescription.h"

namespace {

// Parses plant descriptions from JSON text and checks either the fields that come back or the
// words of the std::runtime_error that refuses them. Small inline documents cover defaults, types
// and ranges, while plantOfPorts generates documents large enough to reach the limit on ports.
// Refusals are matched by a fragment of the message, so the wording around that fragment may
// change freely. The last test goes through loadPlantFile instead, to check that a failure to open
// the file is reported too.
TEST(PlantDescriptionTest, ReadsEveryFieldOfAGoodFile) {
  const auto plant = parsePlantDescription(R"({"microinverters": [
      {"serialNumber": "116112345678", "ports": 4, "series": "HM", "ratedPowerPerPort": 410,
       "totalProduction": 2000},
      {"serialNumber": "106100000001", "ports": 1, "series": "MI", "ratedPowerPerPort": 250.5,
       "limits": "ignores", "lagSeconds": 7.5, "restarts": 2},
      {"serialNumber": "106100000002", "ports": 1, "series": "MI", "ratedPowerPerPort": 250,
       "limits": "keepsStatus"}]})");
  ASSERT_EQ(plant.microinverters.size(), 3u);
  const auto& hm = plant.microinverters[0];
  EXPECT_EQ(hm.serialNumber, "116112345678");
  EXPECT_EQ(hm.ports, 4);
  EXPECT_EQ(hm.scale, CurrentScale::hm);
  EXPECT_EQ(hm.ratedPowerPerPort, 410.0);
  EXPECT_EQ(hm.totalProduction, 2000.0);
  EXPECT_EQ(hm.limitResponse, LimitResponse::obeys);
  // lagSeconds is optional: without the key it stays empty, while restarts falls back to 0 and the
  // limit response to obeys.
  EXPECT_FALSE(hm.lagSeconds);
  EXPECT_EQ(hm.restarts, 0);
  const auto& mi = plant.microinverters[1];
  EXPECT_EQ(mi.scale, CurrentScale::mi);
  EXPECT_EQ(mi.ratedPowerPerPort, 250.5);
  EXPECT_EQ(mi.totalProduction, 0.0);
  EXPECT_EQ(mi.limitResponse, LimitResponse::ignores);
  EXPECT_EQ(mi.lagSeconds, 7.5);
  EXPECT_EQ(mi.restarts, 2);
  EXPECT_EQ(plant.microinverters[2].limitResponse, LimitResponse::keepsStatus);
}

TEST(PlantDescriptionTest, RefusesWhatNoDtuCouldServeWithAReason) {
  // The fields without their braces, valid as they stand, so a case can append one more field and
  // be refused for that field alone.
  const std::string good =
      R"("serialNumber": "116100000001", "ports": 2, "series": "HM", "ratedPowerPerPort": 300)";
  auto one = [](const std::string& fields) { return R"({"microinverters": [{)" + fields + "}]}"; };
  // Each pair is a document and a fragment its refusal must contain. The two huge port counts
  // catch narrowing before the range check: 4294967297 is 2^32 + 1 and would pass as 1 in 32 bits,
  // and 18446744073709551615 would turn into -1 as a signed 64-bit number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "not valid JSON"},
      {"[]", "\"microinverters\""},
      {R"({"microinverters": []})", "non-empty"},
      {one(R"("serialNumber": "1161", "ports": 2, "series": "HM", "ratedPowerPerPort": 300)"),
       "twelve decimal digits"},
      {one(R"("serialNumber": 116100000001, "ports": 2, "series": "HM", "ratedPowerPerPort": 300)"),
       "twelve decimal digits"},
      {one(R"("serialNumber": "11610000000A", "ports": 2, "series": "HM", "ratedPowerPerPort": 300)"),
       "twelve decimal digits"},
      {one(R"("serialNumber": "116100000001", "ports": 0, "series": "HM", "ratedPowerPerPort": 300)"),
       "\"ports\""},
      {one(R"("serialNumber": "116100000001", "ports": 2.5, "series": "HM", "ratedPowerPerPort": 300)"),
       "\"ports\""},
      {one(R"("serialNumber": "116100000001", "ports": 2, "series": "HMS", "ratedPowerPerPort": 300)"),
       "\"series\""},
      {one(R"("serialNumber": "116100000001", "ports": 2, "series": "HM", "ratedPowerPerPort": 0)"),
       "\"ratedPowerPerPort\""},
      {one(R"("serialNumber": "116100000001", "ports": 2, "series": "HM", "ratedPowerPerPort": 5000)"),
       "\"ratedPowerPerPort\""},
      {one(R"("serialNumber": "116100000001", "ports": 4294967297, "series": "HM", "ratedPowerPerPort": 300)"),
       "\"ports\" must be a whole number from 1 to 8"},
      {one(R"("serialNumber": "116100000001", "ports": 18446744073709551615, "series": "HM", "ratedPowerPerPort": 300)"),
       "\"ports\""},
      {one(good + R"(, "totalProduction": -1)"), "\"totalProduction\""},
      {one(good + R"(, "port": 3)"), "unknown key \"port\""},
      {one(good + R"(, "limits": "sometimes")"), "\"limits\" must be"},
      {one(good + R"(, "lagSeconds": -1)"), "\"lagSeconds\""},
      {one(good + R"(, "lagSeconds": "8")"), "\"lagSeconds\""},
      {one(good + R"(, "restarts": -1)"), "\"restarts\""},
      {R"({"microinverters": [{)" + good + "}, {" + good + "}]}",
       "microinverter 2: serial number 116100000001 is already used"},
  };
  for (const auto& [text, reason] : cases) {
    try {
      parsePlantDescription(text);
      // Records the failure without throwing, so the catch below does not see it and the remaining
      // cases still run.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos)
          << text << "\n  gave: " << error.what();
    }
  }
}

// A plant of `ports` ports, eight to a microinverter.
std::string plantOfPorts(int ports) {
  std::string list;
  // `ports` counts down while `index` numbers the microinverters: 1474 ports give 184 full ones
  // and a last one with 2, 185 in all.
  for (int index = 0; ports > 0; ++index) {
    const int these = std::min(ports, 8);
    ports -= these;
    // Adding 100000 and dropping the leading 1 pads the index to five digits: 7 becomes "00007".
    // With the seven digits of the prefix that makes the required twelve, different for each
    // microinverter, since a repeated serial number is refused.
    const std::string number = std::to_string(100000 + index).substr(1);
    list += std::string(list.empty() ? "" : ",") + R"({"serialNumber": "1161000)" + number +
            R"(", "ports": )" + std::to_string(these) +
            R"(, "series": "HM", "ratedPowerPerPort": 300})";
  }
  return R"({"microinverters": [)" + list + "]}";
}

// With 1474 ports the last data block ends at 0x4000 + 25 * 1474 - 1 = 0xCFF1, which still fits.
// One more port moves the end to 0xD00A.
TEST(PlantDescriptionTest, DataBlocksMustEndBeforeTheStatusBlocksBegin) {
  // Port 1474's data block would end at 0x4000 + 25 * 1475 - 1, past 0xD006.
  EXPECT_EQ(parsePlantDescription(plantOfPorts(1474)).microinverters.size(), 185u);
  // 1475 ports also make 185 microinverters, the last with 3 ports instead of 2, so it is the
  // number of ports that decides.
  try {
    parsePlantDescription(plantOfPorts(1475));
    ADD_FAILURE() << "1475 ports were accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("1475 ports do not fit"), std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("after 1474 ports"), std::string::npos)
        << error.what();
  }
}

TEST(PlantDescriptionTest, AMissingFileSaysWhy) {
  try {
    loadPlantFile("/nonexistent/plant.json");
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const std::runtime_error& error) {
    // The system's own text for a missing path, so the message must carry the cause and not merely
    // say that loading failed.
    EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos) << error.what();
  }
}

}  // namespace

/*
 * Pins down how a meter message becomes a power in watts. parseMeterPayload gets the raw text and
 * a dotted field path, and an empty path means that the whole text is the number. One table holds
 * texts that must give a value, the other texts that must give none and a problem with certain
 * words in it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plantControl/meterPayload.h"

namespace {

using plantControl::parseMeterPayload;

TEST(MeterPayloadTest, ReadsPlainNumbersAndFields) {
  struct Case {
    std::string payload;
    std::string path;
    double watts;
  };
  // The path takes one step per dot, and a number steps into an array from zero: phases.1.power is
  // the second phase, 20 W. Blanks around a plain number are dropped, and a number inside a JSON
  // string counts as well.
  const std::vector<Case> cases = {
      {"-312.5", "", -312.5},
      {" 42\n", "", 42.0},
      {"+17", "", 17.0},
      {"1.5e3", "", 1500.0},
      {R"({"power": {"total": -120.5}})", "power.total", -120.5},
      {R"({"ENERGY": {"Power": 640, "Today": 3.1}})", "ENERGY.Power", 640.0},
      {R"({"power": "88.25"})", "power", 88.25},
      {R"({"phases": [{"power": 10}, {"power": 20}]})", "phases.1.power", 20.0},
      {R"(1234)", "", 1234.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload + " / " + c.path);
    const auto parsed = parseMeterPayload(c.payload, c.path);
    ASSERT_TRUE(parsed.value) << parsed.problem;
    EXPECT_DOUBLE_EQ(*parsed.value, c.watts);
  }
}

TEST(MeterPayloadTest, RefusesGarbage) {
  struct Case {
    std::string payload;
    std::string path;
    std::string words;
  };
  // The problem names the path up to the step that failed: energy.total stops at 'energy',
  // power.sum at 'power.sum'.
  const std::vector<Case> cases = {
      {"", "", "empty"},
      {"  \n", "", "empty"},
      {"abc", "", "not a number"},
      {"12 W", "", "not a number"},
      {"12,5", "", "not a number"},
      {"+-3", "", "not a number"},
      {"nan", "", "finite"},
      {"inf", "", "finite"},
      {"2e6", "", "beyond 1 MW"},
      {R"({"power": 5})", "", "not a number"},
      {"not json", "power", "not JSON"},
      {R"({"power": {"total": 5}})", "power.sum", "no field 'power.sum'"},
      {R"({"power": {"total": 5}})", "energy.total", "no field 'energy'"},
      {R"({"power": true})", "power", "not a number"},
      {R"({"power": null})", "power", "not a number"},
      {R"({"power": {"total": 5}})", "power", "not a number"},
      {R"({"power": "lots"})", "power", "not a number"},
      {R"({"power": -5e7})", "power", "beyond 1 MW"},
      {R"({"phases": [1, 2]})", "phases.2", "no field 'phases.2'"},
      {R"({"power": 5})", "power..x", "empty step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload + " / " + c.path);
    const auto parsed = parseMeterPayload(c.payload, c.path);
    EXPECT_FALSE(parsed.value);
    EXPECT_NE(parsed.problem.find(c.words), std::string::npos) << parsed.problem;
  }
}

}  // namespace

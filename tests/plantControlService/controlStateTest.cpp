// The plant control's state file: what a command set, kept across restarts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "broker.h"
#include "plantControlService/controlStateFile.h"

namespace {

// Sets each entry the tests below rely on, with the two halves of every pair different, so that a
// mix-up of the commanded and the configured value shows in a comparison.
ControlState aState() {
  ControlState state;
  state.cap = ControlState::Commanded{"800 W", "none"};
  state.mode = ControlState::Commanded{"adaptive", "strict"};
  state.zeroExport = ControlState::Commanded{"off", "on"};
  // For a 4-port microinverter, 1500 W is 375 W a port and 1200 W is 300 W a port.
  state.ratedPowers[116190000001] = {1500.0, 1200.0};
  return state;
}

TEST(ControlStateTest, WhatIsWrittenIsReadBackAndNothingHalfIsLeft) {
  ScratchDirectory scratch;
  const std::string path = scratch.path() + "/plant-control.json";
  // No file yet: nothing kept, and no problem.
  const auto none = readControlState(path);
  EXPECT_TRUE(none.problem.empty());
  EXPECT_EQ(none.state, ControlState{});

  // An empty string means success; otherwise the returned text is the reason.
  ASSERT_EQ(writeControlState(path, aState()), "");
  const auto read = readControlState(path);
  EXPECT_TRUE(read.problem.empty()) << read.problem;
  EXPECT_EQ(read.state, aState());
  // Replaced whole, readable by the service alone, no temporary file left.
  ControlState other;
  // Only the cap is set here: had the second write merged into the first, the mode, zero export
  // and rated powers of aState() would still be read back.
  other.cap = ControlState::Commanded{"none", "800 W"};
  ASSERT_EQ(writeControlState(path, other), "");
  EXPECT_EQ(readControlState(path).state, other);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // The mask drops the file type bits from st_mode; 0600 is read and write for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);

  // A folder that cannot be written says why.
  const std::string why = writeControlState(scratch.path() + "/missing/plant-control.json", other);
  // The missing parent folder is not created; the system's own error text reaches the caller.
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

TEST(ControlStateTest, ADamagedFileIsReportedAndGivesNothing) {
  // Each text is paired with a fragment its problem must contain. The first three fail as a whole,
  // the others at a single entry, such as a JSON true where "on" or "off" belongs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not a JSON object"},
      {"{\"cap\": {\"value\": \"800 W\"", "not a JSON object"},
      {"[1, 2]", "not a JSON object"},
      {"{\"cap\": \"800 W\"}", "\"cap\" is damaged"},
      {"{\"cap\": {\"value\": \"\", \"configured\": \"none\"}}", "\"cap\" is damaged"},
      {"{\"mode\": {\"value\": \"fast\", \"configured\": \"strict\"}}", "\"mode\" is damaged"},
      {"{\"zero_export\": {\"value\": true, \"configured\": \"off\"}}",
       "\"zero_export\" is damaged"},
      {"{\"rated_powers\": {\"12x\": {\"learned\": 1, \"configured\": 1}}}", "no serial number"},
      {"{\"rated_powers\": {\"116190000001\": {\"learned\": -1, \"configured\": 1}}}",
       "rated power of 116190000001 is damaged"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const auto read = parseControlState(text);
    EXPECT_NE(read.problem.find(reason), std::string::npos) << read.problem;
    // A problem comes with a default state, never a partly filled one.
    EXPECT_EQ(read.state, ControlState{});
  }
  // The same round trip without a file, through the text alone.
  EXPECT_EQ(parseControlState(controlStateText(aState())).state, aState());
}

}  // namespace

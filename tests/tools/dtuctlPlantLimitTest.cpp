// dtuctl limit --plant run as a child process against a simulated DTU in
// this process: the shares it writes, what it says, and what it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "childProcess.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"
#include "toolPaths.h"

namespace {

// Two 2-port HM microinverters and a 1-port MI: ports 0-1, 2-3 and 4.
const std::vector<std::pair<std::string, std::size_t>> microinverters = {
    {"116100000011", 2}, {"116100000012", 2}, {"106100000013", 1}};
// Index of each microinverter's first port in the simulated DTU, the running sum of the port
// counts above: 0, 0 + 2, 2 + 2. Change both lists together, or limits() reads the wrong blocks.
const std::vector<std::size_t> firstPorts = {0, 2, 4};
// Address from which the last test works out the limit register of a port: six registers per port,
// with the limit at offset 1.
constexpr std::uint16_t statusBase = 0xD006;

// Each test gets a fresh fixture and so a fresh DTU, but the cases looped over inside one test
// share it: what one case writes is still there for the next.
class DtuctlPlantLimitTest : public testing::Test {
 protected:
  // The order of adding sets the port numbers that firstPorts counts on. The values given here,
  // such as pvPower 30.0, come back in the text listing test.
  void SetUp() override {
    for (const auto& [serial, ports] : microinverters) {
      dtu.addMicroinverter(sim::DataBlock()
                               .serial(serial)
                               .pvVoltage(30.0)
                               .currentRegister(100)
                               .pvPower(30.0)
                               .operatingStatus(3)
                               .linkStatus(1),
                           ports);
    }
  }

  // Takes the arguments by value, so putting the connection options in front leaves the caller's
  // list as it was, and a case's trace shows just its own arguments.
  child::Outcome dtuctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--device", dtu.devicePath(), "--timeout", "1"});
    return child::run(toolPath::dtuctl, arguments);
  }

  // Reads the limits out of the simulator rather than through dtuctl, so a test sees what really
  // reached the registers and not what the tool claims. One value per microinverter, taken from
  // its first port.
  std::vector<int> limits() {
    std::vector<int> result;
    for (std::size_t port : firstPorts) {
      result.push_back(dtu.statusBlock(port).word(sim::statusWord::powerLimit));
    }
    return result;
  }

  sim::SimulatedDtu dtu;
};

// The per-port rating is multiplied by the port count: 400 gives 800, 800 and 400 W, 2000 W in
// all. A --rated-power for a serial goes before it, so in the second case only 116100000012 falls
// back to 2 x 400 W, and 37 % of that is 296 W. A cap in percent needs no rating, and its output
// then names no watts.
TEST_F(DtuctlPlantLimitTest, SharesTheCapByRatedPowerAndSaysWhatEachMayDeliver) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<int> limits;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      // 800 W of 2000 W is 40 % each, exactly.
      {{"limit", "--plant", "800W", "--rated-power-per-port", "400"},
       {40, 40, 40},
       {"116100000011: limitActivePower 40 %, at most 320 W",
        "116100000012: limitActivePower 40 %, at most 320 W",
        "106100000013: limitActivePower 40 %, at most 160 W",
        "plant: at most 800 W in all, for a cap of 800 W"}},
      // 700 W of 1900 W is 36.8 %: 36 % each (684 W), then one more where
      // it still fits: 6 W and 8 W do, 5 W more would not.
      {{"limit", "--plant", "0.7kW", "--rated-power", "116100000011=600", "--rated-power",
        "106100000013=500", "--rated-power-per-port", "400"},
       {37, 37, 36},
       {"116100000011: limitActivePower 37 %, at most 222 W",
        "116100000012: limitActivePower 37 %, at most 296 W",
        "106100000013: limitActivePower 36 %, at most 180 W",
        "plant: at most 698 W in all, for a cap of 700 W"}},
      {{"limit", "--plant", "60%"},
       {60, 60, 60},
       {"116100000011: limitActivePower 60 %", "116100000012: limitActivePower 60 %",
        "106100000013: limitActivePower 60 %",
        "plant: every microinverter at 60 % of its rated power"}},
  };
  // The cases run on one DTU without a reset between them. Each expects other limits than the case
  // before, so values left over from an earlier case cannot pass for a new write.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto result = dtuctl(c.arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(child::lines(result.out), c.out);
    EXPECT_EQ(limits(), c.limits);
  }
}

// Nearly all refusals end with status 2; a rating for a serial that is not behind the DTU ends
// with 3. The cap of 2001 W is one watt over 800 + 800 + 400, the smallest whole number that is
// too much.
TEST_F(DtuctlPlantLimitTest, RefusesTargetsItCannotShareOutAndWritesNothing) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    // Fragments that must all occur in the single error line; the wording around them is free to
    // change.
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {{"limit", "--plant", "800W"},
       2,
       {"116100000011, 116100000012 and 106100000013 have none", "--rated-power SERIAL=W",
        "--rated-power-per-port"}},
      {{"limit", "--plant", "800W", "--rated-power", "116100000011=600", "--rated-power",
        "116100000012=600"},
       2,
       {"106100000013 has none"}},
      {{"limit", "--plant", "0W", "--rated-power-per-port", "400"}, 2, {"'0W'", "off"}},
      {{"limit", "--plant", "-5W", "--rated-power-per-port", "400"}, 2, {"negative"}},
      {{"limit", "--plant", "2001W", "--rated-power-per-port", "400"},
       2,
       {"above the plant's rated power of 2000 W", "lower cap"}},
      {{"limit", "--plant", "lots", "--rated-power-per-port", "400"}, 2, {"'lots'", "W or %"}},
      {{"limit", "--plant", "800", "--rated-power-per-port", "400"}, 2, {"no unit"}},
      {{"limit", "--plant", "120%"}, 2, {"above 100 %"}},
      {{"limit", "--plant", "800W", "--rated-power-per-port", "0"}, 2, {"--rated-power-per-port"}},
      {{"limit", "--plant", "800W", "--rated-power", "116100000011:600"}, 2, {"SERIAL=WATTS"}},
      {{"limit", "--plant", "800W", "--rated-power", "123456789012=600", "--rated-power-per-port",
        "400"},
       3,
       {"123456789012 of --rated-power is not behind the DTU"}},
      {{"limit", "--plant", "800W", "--serial", "116100000011"}, 2, {"--serial"}},
      {{"limit", "50", "--plant", "800W"}, 2, {"not both"}},
      {{"limit", "--rated-power-per-port", "400"}, 2, {"--plant"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto result = dtuctl(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    const auto errors = child::lines(result.err);
    // Has to be fatal: the checks below index errors[0], which does not exist if nothing was
    // printed.
    ASSERT_EQ(errors.size(), 1u) << result.err;
    EXPECT_EQ(errors[0].rfind("dtuctl: ", 0), 0u) << errors[0];
    for (const auto& piece : c.message) {
      EXPECT_NE(errors[0].find(piece), std::string::npos) << errors[0];
    }
    // 100 is the limit each microinverter starts with here, so a case that wrote a share before
    // refusing would show up.
    EXPECT_EQ(limits(), (std::vector<int>{100, 100, 100}));
  }
  // A limit still at 100 cannot tell a write of 100 from no write at all, so the requests the DTU
  // received are searched for a register write too.
  const auto writes = dtu.requests();
  EXPECT_TRUE(std::none_of(writes.begin(), writes.end(), [](const sim::Request& request) {
    return request.function == sim::functionCode::writeSingleRegister;
  }));
}

TEST_F(DtuctlPlantLimitTest, TheJsonListingShowsRatedPowerWhereItIsKnown) {
  auto result = dtuctl({"list", "--json", "--rated-power", "116100000012=700"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto document = nlohmann::json::parse(result.out);
  std::vector<nlohmann::json> rated;
  for (const auto& microinverter : document["microinverters"]) {
    // A missing key becomes a JSON null, which keeps the list in step with the microinverters and
    // lets the expectation say nullptr. The key is looked up only after contains(), since
    // operator[] on a const object must not be given an absent one.
    rated.push_back(microinverter.contains("ratedPower") ? microinverter["ratedPower"]
                                                         : nlohmann::json());
  }
  EXPECT_EQ(rated, (std::vector<nlohmann::json>{nullptr, 700.0, nullptr}));
  EXPECT_EQ(document["units"]["ratedPower"], "W");

  // With no command named, dtuctl still gives the listing. The rating by serial wins over the one
  // per port: 2 x 400, then 700 instead of 800, then 1 x 400.
  result = dtuctl({"--json", "--rated-power-per-port", "400", "--rated-power", "116100000012=700"});
  ASSERT_EQ(result.status, 0) << result.err;
  document = nlohmann::json::parse(result.out);
  rated.clear();
  for (const auto& microinverter : document["microinverters"]) {
    rated.push_back(microinverter["ratedPower"]);
  }
  EXPECT_EQ(rated, (std::vector<nlohmann::json>{800.0, 700.0, 400.0}));

  // Without a rating option the key is left out altogether, from the units as well, rather than
  // given as null.
  result = dtuctl({"list", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  document = nlohmann::json::parse(result.out);
  EXPECT_FALSE(document["microinverters"][0].contains("ratedPower"));
  EXPECT_FALSE(document["units"].contains("ratedPower"));

  // Commands that have no use for a rating refuse the option instead of ignoring it, and so does
  // limit with a plain percentage.
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"on", "--rated-power-per-port", "400"},
                                             {"limit", "50", "--rated-power-per-port", "400"}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    result = dtuctl(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("only apply to limit --plant, list and watch"), std::string::npos)
        << result.err;
  }
}

TEST_F(DtuctlPlantLimitTest, TheTextListingShowsRatedPowerOnlyWhenOneIsGiven) {
  // The line that follows each "Microinverter Data Age" line.
  const auto afterDataAge = [](const std::string& out) {
    std::vector<std::string> found;
    const auto lines = child::lines(out);
    // Stops one short of the end because lines[i + 1] is read; written as i + 1 < size() so that
    // an empty output does not wrap around below zero.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind("  Microinverter Data Age: ", 0) == 0) {
        found.push_back(lines[i + 1]);
      }
    }
    return found;
  };
  // One rating is enough to bring the line up for all three, with "unknown" for the two that have
  // none.
  auto result = dtuctl({"list", "--today", "--rated-power", "116100000012=700.5"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(afterDataAge(result.out),
            (std::vector<std::string>{"  Microinverter Rated Power: unknown",
                                      "  Microinverter Rated Power: 700.5W",
                                      "  Microinverter Rated Power: unknown"}))
      << result.out;

  // The chosen ones only, in the order asked for, each with its port lines.
  result = dtuctl({"list", "--serial", "106100000013", "--serial", "116100000011",
                   "--rated-power-per-port", "400", "--params", "pvPower"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto lines = child::lines(result.out);
  // Skips whatever the listing prints ahead of the first microinverter, then compares everything
  // to the end, so an extra microinverter or a wrong order fails.
  const auto from = std::find(lines.begin(), lines.end(), "  Microinverter: 106100000013");
  ASSERT_NE(from, lines.end()) << result.out;
  EXPECT_EQ(
      std::vector<std::string>(from, lines.end()),
      (std::vector<std::string>{
          "  Microinverter: 106100000013", "  Microinverter Data Age: 0",
          "  Microinverter Rated Power: 400W", "  OnOff: 1", "  LimitActivePower: 100%",
          "    | pvPower: 30.0W |", "", "  Microinverter: 116100000011",
          "  Microinverter Data Age: 0", "  Microinverter Rated Power: 800W", "  OnOff: 1",
          "  LimitActivePower: 100%", "    | pvPower: 30.0W |", "    | pvPower: 30.0W |", ""}))
      << result.out;

  result = dtuctl({"list"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("Rated Power"), std::string::npos) << result.out;
  // Three data age lines prove that the listing was complete, so the missing rated power is not
  // just a sign of empty output.
  EXPECT_EQ(afterDataAge(result.out).size(), 3u);
}

TEST_F(DtuctlPlantLimitTest, ARefusedWriteIsNamedAndTheOthersStillShown) {
  // Makes the DTU refuse the limit of the second microinverter alone: 0xD006 + 6 x 2 + 1 = 0xD013.
  // The sum is a std::size_t, hence the cast to a register address.
  dtu.addFault(sim::FaultMatch::anyRequest()
                   .function(sim::functionCode::writeSingleRegister)
                   .address(static_cast<std::uint16_t>(statusBase + 6 * firstPorts[1] + 1)),
               sim::Fault::exception(sim::exceptionCode::serverDeviceFailure), 0);
  const auto result = dtuctl({"limit", "--plant", "800W", "--rated-power-per-port", "400"});
  EXPECT_EQ(result.status, 4);
  // The refused microinverter has no line here, and the "plant:" total is absent too, as the plan
  // was not carried out in full.
  EXPECT_EQ(child::lines(result.out),
            (std::vector<std::string>{"116100000011: limitActivePower 40 %, at most 320 W",
                                      "106100000013: limitActivePower 40 %, at most 160 W"}));
  const auto errors = child::lines(result.err);
  ASSERT_EQ(errors.size(), 1u) << result.err;
  EXPECT_NE(errors[0].find("116100000012 refused the write of limitActivePower = 40"),
            std::string::npos)
      << errors[0];
  // The first share is not taken back and the third is still written; only the refused one keeps
  // its old 100.
  EXPECT_EQ(limits(), (std::vector<int>{40, 100, 40}));
}

}  // namespace

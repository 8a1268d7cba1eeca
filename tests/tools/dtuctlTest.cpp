// dtuctl run as a child process against a simulated DTU in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "childProcess.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"
#include "toolPaths.h"

namespace {

using namespace std::chrono_literals;

// One port of the plant below, in the units dtuctl shows.
struct PortValues {
  double pvVoltage;
  // Raw register value, scaled by series: 150 on an HM port is expected as 1.50 A, 12 on the MI
  // port as 1.2 A. The tests derive the shown current from it, so a change here must keep it near
  // power / voltage at the right scale.
  std::uint16_t currentRegister;
  double gridVoltage;
  double gridFrequency;
  double pvPower;
  std::uint16_t todayProduction;
  // The two words are joined as decimal digits, not as a 32-bit number: 3 and 4567 read as 34567,
  // and 12 and 5 read as 125, with no zero padding of the low word. totalProduction has to be kept
  // in step by hand.
  std::uint16_t totalHigh;
  std::uint16_t totalLow;
  long long totalProduction;  // what the two words read as
  double temperature;
};

// One microinverter of the simulated plant. The position of a port in the vector gives its port
// number (index + 1), and hmSeries decides which of the two current names, pvCurrentHM or
// pvCurrentMI, the JSON test expects.
struct MicroinverterValues {
  std::string serial;
  bool hmSeries;
  std::vector<PortValues> ports;
};

// An HM microinverter with two ports and an MI one with one port. Each
// port's power is near U x I at its own scale, so the client keeps the
// right current reading; the total production words test the decimal join.
const std::vector<MicroinverterValues> plantValues = {
    {"116100000011",
     true,
     {{30.0, 150, 230.1, 50.01, 45.0, 120, 3, 4567, 34567, 25.3},
      {31.5, 200, 229.8, 49.98, 63.0, 130, 12, 5, 125, 26.0}}},
    {"106100000022", false, {{32.0, 12, 231.0, 50.02, 40.0, 55, 1, 2345, 12345, 18.5}}},
};
// Copied from plantValues during static initialisation, which runs in order of definition within a
// file, so these two lines have to stay below the table.
const std::string hmSerial = plantValues[0].serial;
const std::string miSerial = plantValues[1].serial;
// Port indices in the DTU's map, which fix the status block addresses.
constexpr std::size_t hmFirstPort = 0;
// The HM microinverter takes port indices 0 and 1, so the MI one starts at 2. Adding a port to the
// HM entry moves this index and the addresses built on it.
constexpr std::size_t miFirstPort = 2;
// A status block is six registers long here, so port index i starts at statusBase + 6 * i; for the
// MI port that is 0xD006 + 12 = 0xD012.
constexpr std::uint16_t statusBase = 0xD006;

// Builds the registers that the simulated DTU serves for one port. The index counts from 0 and is
// not checked, so it must be below ports.size(); the port number written to the block counts from
// 1. Operating status 3 and link status 1 are the same for the whole plant, and the listing tests
// expect exactly those.
sim::DataBlock blockOf(const MicroinverterValues& microinverter, std::size_t index) {
  const PortValues& port = microinverter.ports[index];
  return sim::DataBlock()
      .serial(microinverter.serial)
      .portNumber(static_cast<std::uint16_t>(index + 1))
      .pvVoltage(port.pvVoltage)
      .currentRegister(port.currentRegister)
      .gridVoltage(port.gridVoltage)
      .gridFrequency(port.gridFrequency)
      .pvPower(port.pvPower)
      .todayProduction(port.todayProduction)
      .totalProductionWords(port.totalHigh, port.totalLow)
      .temperature(port.temperature)
      .operatingStatus(3)
      .linkStatus(1);
}

std::size_t countOf(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa". The pieces used in these tests cannot overlap themselves, so there the
  // count is the number of occurrences.
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// The tool's own lines on standard error; the library may add "NOT CONNECTED".
std::vector<std::string> toolErrorLines(const std::string& err) {
  std::vector<std::string> own;
  for (const auto& line : child::lines(err)) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test:
    // a line that merely mentions "dtuctl: " further on is not taken.
    if (line.rfind("dtuctl: ", 0) == 0) {
      own.push_back(line);
    }
  }
  return own;
}

// A text listing without its first line, which must be the time of the
// refresh, local and with its offset.
std::string afterTimeLine(const std::string& listing) {
  // Without a newline, end is npos: the whole text is then checked as the time line and the
  // function returns an empty string.
  const auto end = listing.find('\n');
  const std::string first = listing.substr(0, end);
  // EXPECT rather than ASSERT, because the fatal macros return without a value and so cannot be
  // used in a function that returns a string. A wrong first line fails the test, but the rest is
  // still handed back to be compared.
  EXPECT_TRUE(
      std::regex_match(first, std::regex(R"(Time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << first;
  return end == std::string::npos ? std::string() : listing.substr(end + 1);
}

// Gives each test its own simulated DTU, loaded with plantValues, and a helper that runs dtuctl
// against it. The DTU lives in the test process while dtuctl is a child, so a test can change
// blocks, add faults or read the recorded requests between runs and even during one. GoogleTest
// builds a new fixture for each test, so writes made in one do not reach the next.
class DtuctlTest : public testing::Test {
 protected:
  void SetUp() override {
    // The order of the calls fixes the port indices: HM port 1 gets 0, HM port 2 gets 1 and the MI
    // port gets 2, which is what hmFirstPort and miFirstPort rely on.
    for (const auto& microinverter : plantValues) {
      for (std::size_t p = 0; p < microinverter.ports.size(); ++p) {
        dtu.addPort(blockOf(microinverter, p));
      }
    }
    // The HM blocks keep their default limit of 100, so a different value here shows that a
    // listing took the limit from the right status block and did not repeat the first one.
    dtu.setStatusBlock(miFirstPort, sim::StatusBlock().powerLimit(80));
  }

  // On the simulated DTU, unless the arguments name another device. The
  // time-out leaves room for a loaded test machine; cases that wait for a
  // DTU that never answers give a short one themselves.
  child::Outcome dtuctl(std::vector<std::string> arguments) {
    // Compares whole arguments, so an option counts as given only when it is an element of its
    // own; "--timeout=1" would not be recognised and the default would be added as well. The
    // capture by reference makes the second check look at the list as it stands after the first
    // insertion.
    auto given = [&arguments](const char* option) {
      return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
    };
    if (!given("--device")) {
      // Defaults go in front, so they stand before any subcommand as top-level options: {"list"}
      // becomes --timeout 1 --device PATH list.
      arguments.insert(arguments.begin(), {"--device", dtu.devicePath()});
    }
    if (!given("--timeout")) {
      arguments.insert(arguments.begin(), {"--timeout", "1"});
    }
    return child::run(toolPath::dtuctl, arguments);
  }

  // Shared by all runs within one test: what one dtuctl run writes, the next one reads.
  sim::SimulatedDtu dtu;
};

TEST_F(DtuctlTest, ListShowsEveryValueOfTheChosenMicroinverter) {
  const auto result = dtuctl({"list", "--serial", hmSerial, "--today", "--total"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Comparing the text as a whole pins order, spacing and decimals. The plant lines add up the
  // chosen microinverter alone: 45.0 + 63.0 = 108.0 W, 120 + 130 = 250 Wh and 34567 + 125 = 34692
  // Wh, with the MI port's 40.0 W left out.
  EXPECT_EQ(afterTimeLine(result.out),
            "Plant Power: 108.0W\n"
            "Plant Today Production: 250Wh\n"
            "Plant Total Production: 34692Wh\n"
            "\n"
            "  Microinverter: 116100000011\n"
            "  Microinverter Data Age: 0\n"
            "  OnOff: 1\n"
            "  LimitActivePower: 100%\n"
            "  TodayProduction: 250Wh\n"
            "  TotalProduction: 34692Wh\n"
            "    | portNumber: 1 | pvVoltage: 30.0V | pvCurrentHM: 1.50A | gridVoltage: 230.1V |"
            " gridFrequency: 50.01Hz | pvPower: 45.0W | todayProduction: 120Wh |"
            " totalProduction: 34567Wh | temperature: 25.3C | operatingStatus: 3 | alarmCode: 0 |"
            " alarmCount: 0 | linkStatus: 1 |\n"
            "    | portNumber: 2 | pvVoltage: 31.5V | pvCurrentHM: 2.00A | gridVoltage: 229.8V |"
            " gridFrequency: 49.98Hz | pvPower: 63.0W | todayProduction: 130Wh |"
            " totalProduction: 125Wh | temperature: 26.0C | operatingStatus: 3 | alarmCode: 0 |"
            " alarmCount: 0 | linkStatus: 1 |\n"
            "\n");
}

// Names from a file of dtud's configuration: a line after the serial number
// and "name" in the JSON document; a file that is no such file is said.
TEST_F(DtuctlTest, ANamesFileNamesTheMicroinvertersOfTheListings) {
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps test processes that run at the same time from sharing a file. An empty
  // TMPDIR is treated like an unset one, otherwise the path would start at the root directory.
  const std::string file = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                           "/dtuctl-names-" + std::to_string(getpid()) + ".toml";
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before
  // dtuctl opens the file. The id and the [mqtt] table show that settings which have nothing to do
  // with names are accepted.
  std::ofstream(file) << "id = \"site\"\n[mqtt]\nhost = \"broker\"\n[microinverters.\"" << hmSerial
                      << "\"]\nname = \"Garage roof\"\n";
  auto result = dtuctl({"--names", file, "list"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("  Microinverter: " + hmSerial +
                            "\n  Microinverter Name: Garage roof\n  Microinverter Data Age: 0\n"),
            std::string::npos)
      << result.out;
  // The file names only the HM microinverter, so the MI one must get no name line at all, not an
  // empty one.
  EXPECT_EQ(countOf(result.out, "Microinverter Name:"), 1u) << result.out;
  result = dtuctl({"--names", file, "list", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["microinverters"][0]["name"], "Garage roof");
  EXPECT_FALSE(document["microinverters"][1].contains("name"));
  // Writes take their names from the same file: the name follows the serial number in parentheses.
  result = dtuctl({"--names", file, "limit", "60", "--serial", hmSerial});
  EXPECT_EQ(result.out, hmSerial + " (Garage roof): limitActivePower 60 %\n") << result.err;

  // Opening the stream again truncates the file, so this text replaces the first. The number
  // stands on the second line, which is where the ":2:" in the expected message comes from.
  std::ofstream(file) << "[microinverters.\"" << hmSerial << "\"]\nname = 7\n";
  result = dtuctl({"--names", file, "list"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("bad names file " + file + ":2: microinverters." + hmSerial +
                            ".name: must be a text"),
            std::string::npos)
      << result.err;
  // With the file gone the same path tests the unreadable case. It ends with status 2 like the bad
  // file, but with a message of its own.
  std::remove(file.c_str());
  result = dtuctl({"--names", file, "list"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("cannot read the names file " + file), std::string::npos) << result.err;
}

TEST_F(DtuctlTest, ListIsTheDefaultCommandAndShowsTheWholePlant) {
  // The helper adds only the device and the time-out, so dtuctl gets no subcommand here.
  const auto result = dtuctl({});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(countOf(result.out, "  Microinverter: "), 2u);
  EXPECT_NE(result.out.find("  Microinverter: " + miSerial + "\n"), std::string::npos);
  // The MI port keeps the 0.1 A reading; the MI its own status values.
  EXPECT_NE(result.out.find("pvCurrentMI: 1.2A"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  LimitActivePower: 80%\n"), std::string::npos) << result.out;
  // Production lines only when asked for.
  EXPECT_EQ(result.out.find("TodayProduction"), std::string::npos);
  // The search is case-sensitive and has no space, so neither the ports' "totalProduction" nor the
  // header's "Plant Total Production" matches; only the microinverter's own line would. The same
  // holds for the check above.
  EXPECT_EQ(result.out.find("TotalProduction"), std::string::npos);
}

TEST_F(DtuctlTest, SelectionOptionsChooseMicroinvertersValuesAndNames) {
  // One command line, with pieces of text that must and must not appear in its standard output.
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {{"--serial", miSerial}, {"Microinverter: " + miSerial}, {"Microinverter: " + hmSerial}},
      // Repeated and comma-separated serial numbers, listed in the order given.
      {{"list", "--serial", miSerial + "," + hmSerial, "--params", "pvPower"},
       {"Microinverter: " + miSerial, "  LimitActivePower: 80%\n    | pvPower: 40.0W |\n"},
       {"pvVoltage"}},
      {{"list", "--serial", hmSerial, "--serial", miSerial, "--params", "pvVoltage,gridFrequency"},
       {"    | pvVoltage: 30.0V | gridFrequency: 50.01Hz |\n"},
       {"pvPower", "temperature"}},
      // Short names, also accepted in --params.
      {{"list", "--short", "--serial", hmSerial, "--params", "pvP,gU"},
       {"    | pvP: 45.0W | gU: 230.1V |\n"},
       {"pvPower"}},
      {{"--today", "--serial", miSerial}, {"  TodayProduction: 55Wh\n"}, {"TotalProduction"}},
      {{"list", "--total", "--serial", miSerial},
       {"  TotalProduction: 12345Wh\n"},
       {"TodayProduction"}},
  };
  // The commands only read, so all cases can share one simulated DTU and their order does not
  // matter.
  for (const auto& testCase : cases) {
    const auto result = dtuctl(testCase.arguments);
    const std::string context =
        "dtuctl " + testing::PrintToString(testCase.arguments) + "\n" + result.out + result.err;
    ASSERT_EQ(result.status, 0) << context;
    for (const auto& piece : testCase.present) {
      EXPECT_NE(result.out.find(piece), std::string::npos) << piece << "\n" << context;
    }
    for (const auto& piece : testCase.absent) {
      EXPECT_EQ(result.out.find(piece), std::string::npos) << piece << "\n" << context;
    }
  }
  // The order of --serial is the order of the listing.
  const auto result = dtuctl({"--serial", miSerial, "--serial", hmSerial});
  // Compares where each serial number first appears. The MI one comes second in the plant, so
  // finding it first shows that the options, not the DTU's order, decide.
  EXPECT_LT(result.out.find(miSerial), result.out.find(hmSerial));
}

TEST_F(DtuctlTest, JsonDocumentHoldsThePlantAsNumbersInTheirUnits) {
  const auto result = dtuctl({"list", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto document = nlohmann::json::parse(result.out);

  // Local time with its offset, to the second.
  EXPECT_TRUE(std::regex_match(document.at("time").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << document.at("time");
  // The expected sums are built up from plantValues as the loop goes, so a changed or added port
  // needs no new totals here.
  double plantPower = 0;
  long long plantToday = 0;
  long long plantTotal = 0;

  const auto& microinverters = document.at("microinverters");
  // Fatal on purpose: the loop indexes both lists with the same m, and going on with a shorter one
  // would read past its end.
  ASSERT_EQ(microinverters.size(), plantValues.size());
  for (std::size_t m = 0; m < plantValues.size(); ++m) {
    const auto& expected = plantValues[m];
    const auto& shown = microinverters[m];
    SCOPED_TRACE(expected.serial);
    EXPECT_EQ(shown.at("serialNumber"), expected.serial);
    EXPECT_EQ(shown.at("dataAge"), 0);
    long long today = 0;
    long long total = 0;
    ASSERT_EQ(shown.at("ports").size(), expected.ports.size());
    for (std::size_t p = 0; p < expected.ports.size(); ++p) {
      const PortValues& port = expected.ports[p];
      const auto& values = shown["ports"][p];
      today += port.todayProduction;
      total += port.totalProduction;
      plantPower += port.pvPower;
      EXPECT_EQ(values.at("portNumber"), p + 1);
      // Exact comparison of doubles works because a short decimal such as 30.0 or 25.3 is parsed
      // to the same double as the literal in the table.
      EXPECT_EQ(values.at("pvVoltage"), port.pvVoltage);
      EXPECT_EQ(values.at("gridVoltage"), port.gridVoltage);
      EXPECT_EQ(values.at("gridFrequency"), port.gridFrequency);
      EXPECT_EQ(values.at("pvPower"), port.pvPower);
      EXPECT_EQ(values.at("temperature"), port.temperature);
      EXPECT_EQ(values.at("todayProduction"), port.todayProduction);
      EXPECT_EQ(values.at("totalProduction"), port.totalProduction);
      EXPECT_EQ(values.at("operatingStatus"), 3);
      EXPECT_EQ(values.at("linkStatus"), 1);
      // Exactly one current, at the series' scale, with its decimal places.
      if (expected.hmSeries) {
        // The scale is the series' own: 150 / 100.0 gives 1.5 for HM, while 12 / 10.0 gives 1.2
        // for MI.
        EXPECT_EQ(values.at("pvCurrentHM"), port.currentRegister / 100.0);
        EXPECT_FALSE(values.contains("pvCurrentMI"));
      } else {
        EXPECT_EQ(values.at("pvCurrentMI"), port.currentRegister / 10.0);
        EXPECT_FALSE(values.contains("pvCurrentHM"));
      }
      EXPECT_EQ(values.at("onOff"), 1);
      // Index 1 is the MI microinverter, whose limit SetUp put at 80. On/off and limit are
      // repeated in each port's object, so they are checked within the port loop.
      EXPECT_EQ(values.at("limitActivePower"), m == 1 ? 80 : 100);
      EXPECT_FALSE(values.contains("microinverterSerialNumber"));
    }
    EXPECT_EQ(shown.at("todayProduction"), today);
    EXPECT_EQ(shown.at("totalProduction"), total);
    plantToday += today;
    plantTotal += total;
  }
  const auto& totals = document.at("totals");
  // The power is a sum of doubles, which may differ in the last bits with the order of adding, so
  // it is compared with a small tolerance: 45.0 + 63.0 + 40.0 = 148.0 W. The two productions are
  // integers and have to match exactly, 305 and 47037 Wh.
  EXPECT_DOUBLE_EQ(totals.at("pvPower").get<double>(), plantPower);
  EXPECT_EQ(totals.at("todayProduction"), plantToday);
  EXPECT_EQ(totals.at("totalProduction"), plantTotal);

  const auto& units = document.at("units");
  // Values without a unit must still have an entry, holding an empty text: at() throws when a name
  // is missing, which fails the test.
  const std::vector<std::pair<std::string, std::string>> expectedUnits = {
      {"pvVoltage", "V"},        {"pvCurrentHM", "A"},      {"pvCurrentMI", "A"},
      {"gridVoltage", "V"},      {"gridFrequency", "Hz"},   {"pvPower", "W"},
      {"todayProduction", "Wh"}, {"totalProduction", "Wh"}, {"temperature", "C"},
      {"limitActivePower", "%"}, {"portNumber", ""},        {"onOff", ""}};
  for (const auto& [name, unit] : expectedUnits) {
    EXPECT_EQ(units.at(name), unit) << name;
  }
  // Floats are written with their register's decimals, not as float noise.
  EXPECT_NE(result.out.find("\"pvVoltage\": 31.5"), std::string::npos);
  EXPECT_EQ(result.out.find("31.500"), std::string::npos) << result.out;
}

TEST_F(DtuctlTest, JsonFollowsTheSelectionAndStaysCleanWithTheTrace) {
  const auto result = dtuctl({"--json", "--trace", "--serial", miSerial, "--params", "pvPower"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The library's frame trace goes to standard error, so the document parses.
  const auto document = nlohmann::json::parse(result.out);
  ASSERT_EQ(document["microinverters"].size(), 1u);
  const auto& port = document["microinverters"][0]["ports"][0];
  // Compares the whole object, so an extra value would fail too. --params narrows the measured
  // values to pvPower, while on/off and the limit come along without being asked for.
  EXPECT_EQ(port, (nlohmann::json{{"pvPower", 40.0}, {"onOff", 1}, {"limitActivePower", 80}}));
  // The request that reads the first data blocks: unit 101 (0x65), 0x04, 0x4000.
  EXPECT_NE(result.err.find("[65][04][40][00]"), std::string::npos) << result.err;
}

TEST_F(DtuctlTest, EachRefreshReadsOnlyTheChosenMicroinvertersAndStatusAtEveryNthRefresh) {
  // The three ports' blocks are consecutive, so a refresh of the plant is one
  // read of the three data blocks and one of the three status blocks; a
  // chosen microinverter's refresh reads its own blocks alone. The runs
  // start from the plant kept in the cache, as every run after the first
  // does: a first run's discovery reads the whole plant as its refresh.
  const char* tmp = std::getenv("TMPDIR");
  // Not const, because mkdtemp replaces the six X characters in place with the name it chose.
  std::string cacheHome =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dtuctl-cache-XXXXXX";
  ASSERT_NE(mkdtemp(cacheHome.data()), nullptr);
  // Used in place of the fixture's helper so that each run gets the same cache folder; what the
  // first run keeps there is what the later ones start from.
  const auto warm = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--device", dtu.devicePath(), "--timeout", "1"});
    return child::run(toolPath::dtuctl, arguments, {}, cacheHome);
  };
  ASSERT_EQ(warm({"list"}).status, 0);
  // A data block is 25 registers and a status block 6. The plant is therefore 75 registers from
  // 0x4000 and 18 from statusBase, and the MI port alone is 25 from 0x4032 and 6 from 0xD012.
  const sim::Request dataRead{101, sim::functionCode::readInputRegisters, 0x4000, 3 * 25};
  const sim::Request statusRead{101, sim::functionCode::readInputRegisters, statusBase, 3 * 6};
  const sim::Request hmData{101, sim::functionCode::readInputRegisters, 0x4000, 2 * 25};
  const sim::Request hmStatus{101, sim::functionCode::readInputRegisters, statusBase, 2 * 6};
  const sim::Request miData{101, sim::functionCode::readInputRegisters, 0x4000 + 2 * 25, 25};
  const sim::Request miStatus{101, sim::functionCode::readInputRegisters, statusBase + 2 * 6, 6};
  struct Case {
    std::vector<std::string> arguments;
    std::vector<sim::Request> refreshes;
  };
  // Counting refreshes from 1, the status is read at 1 and 7 with the default of six, at 1 and 3
  // with --status-every 2, and each time with 1. Within a refresh the data blocks come before the
  // status blocks.
  const std::vector<Case> cases = {
      {{"list"}, {dataRead, statusRead}},
      {{"list", "--serial", miSerial, "--params", "pvPower"}, {miData, miStatus}},
      {{"list", "--serial", hmSerial}, {hmData, hmStatus}},
      {{"list", "--serial", hmSerial + "," + miSerial}, {dataRead, statusRead}},
      // Status at the first refresh and then every sixth by default.
      {{"watch", "--interval", "0.01", "--count", "7", "--json"},
       {dataRead, statusRead, dataRead, dataRead, dataRead, dataRead, dataRead, dataRead,
        statusRead}},
      {{"watch", "--interval", "0.01", "--count", "4", "--status-every", "2", "--serial", miSerial},
       {miData, miStatus, miData, miData, miStatus, miData}},
      {{"watch", "--interval", "0.01", "--count", "2", "--status-every", "1"},
       {dataRead, statusRead, dataRead, statusRead}},
  };
  for (const auto& testCase : cases) {
    // The DTU records requests across runs, so the list is emptied before each case; otherwise the
    // warming run and earlier cases would be counted.
    dtu.clearRequests();
    const auto result = warm(testCase.arguments);
    ASSERT_EQ(result.status, 0) << testing::PrintToString(testCase.arguments) << result.err;
    std::vector<sim::Request> refreshes;
    for (const auto& request : dtu.requests()) {
      // Requests with other function codes are left out, so the comparison covers just the
      // register reads, in the order they arrived.
      if (request.function == sim::functionCode::readInputRegisters) {
        refreshes.push_back(request);
      }
    }
    EXPECT_EQ(refreshes, testCase.refreshes) << testing::PrintToString(testCase.arguments);
    // Between status reads the data age stays 0 while the data is read.
    if (testCase.arguments.front() == "watch") {
      // If as many ages start with 0 as there are ages in total, no refresh showed another value.
      // Text and JSON spellings are added together, so one check serves either output; the
      // spelling that is not in use adds 0.
      EXPECT_EQ(countOf(result.out, "Data Age: 0") + countOf(result.out, "\"dataAge\": 0") +
                    countOf(result.out, "\"dataAge\":0"),
                countOf(result.out, "Data Age: ") + countOf(result.out, "\"dataAge\""))
          << result.out;
    }
  }
  // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(cacheHome, ignored);
}

TEST_F(DtuctlTest, WritesChangeWhatTheNextListingShows) {
  // A write command and the state of both microinverters once it is done. The numbers are the full
  // state, not the change, so each step depends on the ones before it.
  struct Step {
    std::vector<std::string> arguments;
    std::uint16_t hmOnOff;
    std::uint16_t hmLimit;
    std::uint16_t miOnOff;
    std::uint16_t miLimit;
    // What the command says it wrote, a line per microinverter.
    std::string says;
  };
  // The steps build on each other and cannot be reordered. HM starts at 1/100 and MI at 1/80;
  // after HM is switched off, "limit 50" without a serial number sets both limits but leaves HM
  // off, and the next step raises only the MI limit to 100.
  const std::vector<Step> steps = {
      {{"off", "--serial", hmSerial}, 0, 100, 1, 80, hmSerial + ": onOff 0 (off)\n"},
      {{"limit", "50"},
       0,
       50,
       1,
       50,
       hmSerial + ": limitActivePower 50 %\n" + miSerial + ": limitActivePower 50 %\n"},
      {{"limit", "--serial", miSerial, "100"},
       0,
       50,
       1,
       100,
       miSerial + ": limitActivePower 100 %\n"},
      {{"on"}, 1, 50, 1, 100, hmSerial + ": onOff 1 (on)\n" + miSerial + ": onOff 1 (on)\n"},
      {{"off", "--serial", miSerial}, 1, 50, 0, 100, miSerial + ": onOff 0 (off)\n"},
  };
  for (const auto& step : steps) {
    const auto write = dtuctl(step.arguments);
    ASSERT_EQ(write.status, 0) << testing::PrintToString(step.arguments) << write.err;
    EXPECT_EQ(write.out, step.says);
    // Looks at the registers in the DTU itself, so a listing that merely repeated the command's
    // intention would not be enough. The two values not checked here are covered by the listing
    // below.
    EXPECT_EQ(dtu.statusBlock(hmFirstPort).word(sim::statusWord::onOff), step.hmOnOff);
    EXPECT_EQ(dtu.statusBlock(miFirstPort).word(sim::statusWord::powerLimit), step.miLimit);

    const auto listing = dtuctl({"--json"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    const auto document = nlohmann::json::parse(listing.out);
    // Port 0 is the one that writes reach; the second HM port would still show its defaults.
    const auto& hm = document["microinverters"][0]["ports"][0];
    const auto& mi = document["microinverters"][1]["ports"][0];
    EXPECT_EQ(hm["onOff"], step.hmOnOff) << testing::PrintToString(step.arguments);
    EXPECT_EQ(hm["limitActivePower"], step.hmLimit) << testing::PrintToString(step.arguments);
    EXPECT_EQ(mi["onOff"], step.miOnOff) << testing::PrintToString(step.arguments);
    EXPECT_EQ(mi["limitActivePower"], step.miLimit) << testing::PrintToString(step.arguments);
  }
  // A fleet write goes to each microinverter's first port only.
  EXPECT_EQ(dtu.statusBlock(hmFirstPort + 1), sim::StatusBlock());
}

TEST_F(DtuctlTest, RefusedWritesAreNamedOneByOne) {
  // Only the MI microinverter's status block refuses.
  dtu.addFault(sim::FaultMatch::anyRequest()
                   .function(sim::functionCode::writeSingleRegister)
                   .address(static_cast<std::uint16_t>(statusBase + 6 * miFirstPort + 1)),
               sim::Fault::exception(sim::exceptionCode::serverDeviceFailure), 0);
  // The fault sits at 0xD006 + 6 * 2 + 1 = 0xD013, the MI microinverter's limit register. The HM
  // one is written at 0xD007 and is not affected.
  auto result = dtuctl({"limit", "30"});
  EXPECT_EQ(result.status, 4);
  auto errors = toolErrorLines(result.err);
  // One refusal gives one line, even though two microinverters were written. The size check is
  // fatal because errors[0] is read next.
  ASSERT_EQ(errors.size(), 1u) << result.err;
  EXPECT_NE(errors[0].find("microinverter " + miSerial + " refused the write of limitActivePower"),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("try again"), std::string::npos) << errors[0];
  // The other microinverter's write still landed.
  EXPECT_EQ(dtu.statusBlock(hmFirstPort).word(sim::statusWord::powerLimit), 30);
  EXPECT_EQ(dtu.statusBlock(miFirstPort).word(sim::statusWord::powerLimit), 80);

  // A DTU that refuses every write: both are named.
  dtu.clearFaults();
  // No address in the match this time, so the on/off writes to both microinverters are refused.
  dtu.addFault(sim::FaultMatch::anyRequest().function(sim::functionCode::writeSingleRegister),
               sim::Fault::exception(sim::exceptionCode::illegalDataAddress), 0);
  result = dtuctl({"off"});
  EXPECT_EQ(result.status, 4);
  errors = toolErrorLines(result.err);
  ASSERT_EQ(errors.size(), 2u) << result.err;
  // The lines follow the order of the plant, HM first.
  EXPECT_NE(errors[0].find(hmSerial), std::string::npos);
  EXPECT_NE(errors[1].find(miSerial), std::string::npos);
}

TEST_F(DtuctlTest, EachFailureHasItsExitStatusAndOneLineThatSaysWhatToTry) {
  const char* tmp = std::getenv("TMPDIR");
  std::string scratchPath =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dtuctl-test-XXXXXX";
  ASSERT_NE(mkdtemp(scratchPath.data()), nullptr);
  const char* scratch = scratchPath.c_str();
  const std::string regularFile = std::string(scratch) + "/plain-file";
  std::ofstream(regularFile) << "not a tty\n";

  // All pieces of a message must be found in the same single line.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> message;
  };
  // The statuses fall into groups: 1 when the device cannot be used or the DTU does not answer, 2
  // when the command line is wrong, 3 when a serial number is not behind the DTU. Status 4, for
  // refused writes, has its own test above.
  const std::vector<Case> cases = {
      {{"--device", "/dev/no-such-adapter"},
       1,
       {"/dev/no-such-adapter", "no such device", "--device"}},
      {{"--device", regularFile}, 1, {"not a serial device"}},
      {{"--device", "/dev/null"}, 1, {"/dev/null", "it is not a serial device"}},
      {{"--unit", "7", "--timeout", "0.1"},
       1,
       {"did not answer", "no microinverter found", "--unit", "wiring"}},
      {{"--serial", "123456789012"}, 3, {"123456789012 is not behind the DTU", "dtuctl list"}},
      {{"on", "--serial", "42"}, 3, {"42 is not behind the DTU"}},
      {{"limit", "101"}, 2, {"bad limit '101'", "whole number from 0 to 100", "--help"}},
      {{"limit", "abc"}, 2, {"bad limit 'abc'", "--help"}},
      {{"limit", "-5"}, 2, {"--help"}},
      {{"limit"}, 2, {"PERCENT", "--help"}},
      {{"--unit", "300"}, 2, {"--unit", "1 to 247"}},
      {{"--baud", "1234"}, 2, {"baud rate 1234"}},
      {{"--parity", "X"}, 2, {"--parity"}},
      {{"--timeout", "soon"}, 2, {"--timeout"}},
      {{"--timeout", "0"}, 2, {"--timeout"}},
      {{"--serial", "12ab"}, 2, {"--serial"}},
      {{"--params", "voltage"}, 2, {"unknown value name 'voltage'", "pvVoltage"}},
      {{"watch"}, 2, {"--interval"}},
      {{"watch", "--interval", "0"}, 2, {"--interval"}},
      {{"off", "--json"}, 2, {"--json only applies to list and watch"}},
      {{"frobnicate"},
       2,
       {"unknown command 'frobnicate'; the commands are list, watch, on, off and limit", "--help"}},
      {{"lsit"}, 2, {"unknown command 'lsit' (did you mean 'list'?)", "--help"}},
      {{"--today", "wacth"}, 2, {"unknown command 'wacth' (did you mean 'watch'?)"}},
  };
  for (const auto& testCase : cases) {
    const auto result = dtuctl(testCase.arguments);
    const std::string context =
        "dtuctl " + testing::PrintToString(testCase.arguments) + "\n" + result.err;
    EXPECT_EQ(result.status, testCase.status) << context;
    const auto errors = toolErrorLines(result.err);
    // Exactly one line of the tool's own; anything the library prints has been filtered out.
    ASSERT_EQ(errors.size(), 1u) << context;
    for (const auto& piece : testCase.message) {
      EXPECT_NE(errors[0].find(piece), std::string::npos) << piece << "\n" << context;
    }
    // Standard output stays empty on failure, so a script that reads it does not get half a
    // listing.
    EXPECT_EQ(result.out, "") << context;
  }
  // Nothing was written by a refused command line.
  EXPECT_EQ(dtu.statusBlock(hmFirstPort), sim::StatusBlock());
  // rmdir removes only an empty folder, so the file has to go first.
  std::remove(regularFile.c_str());
  rmdir(scratch);
}

TEST_F(DtuctlTest, ADeviceWithoutPermissionPointsToTheDialoutGroup) {
  ASSERT_EQ(chmod(dtu.devicePath().c_str(), 0600), 0);
  child::RunOptions options;
  // Two ways to the same refusal. Root keeps the device at mode 0600 for itself and runs dtuctl as
  // another user; an ordinary user owns the device, so its mode is taken down to 0, which shuts
  // out the owner as well.
  if (geteuid() == 0) {
    // Root may open anything; the user that owns nothing may not. The
    // program is opened before that user takes over, so it need not reach
    // the build folder.
    options.user = 65534;
  } else {
    ASSERT_EQ(chmod(dtu.devicePath().c_str(), 0), 0);
  }
  // Runs the child directly, since the fixture's helper has no way to pass run options.
  const auto result = child::run(toolPath::dtuctl, {"--device", dtu.devicePath()}, options);
  // 126 is not among the statuses dtuctl is expected to give in these tests; here it means that
  // the change of user did not work, so the case is skipped and not failed.
  if (result.status == 126) {
    GTEST_SKIP() << "this machine does not let the test give up root's rights";
  }
  EXPECT_EQ(result.status, 1) << result.err;
  const auto errors = toolErrorLines(result.err);
  ASSERT_EQ(errors.size(), 1u) << result.err;
  EXPECT_NE(errors[0].find("permission denied"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("dialout"), std::string::npos) << errors[0];
}

TEST_F(DtuctlTest, WatchRefreshesEveryIntervalAndStopsAfterCount) {
  // Two refreshes as text, with a change in between that the second one shows.
  child::Background watch(
      toolPath::dtuctl, {"--device", dtu.devicePath(), "--timeout", "1", "watch", "--interval", "1",
                         "--count", "2", "--params", "pvPower", "--serial", miSerial});
  // The header (time and totals) and the microinverter each end with an empty line.
  std::vector<std::string> first;
  std::size_t emptyLines = 0;
  // The loop also ends when readLine gives no line, so a silent child leads to the failed size
  // check below and not to a hang.
  while (auto line = watch.readLine(5s)) {
    first.push_back(*line);
    // The counter goes up only for empty lines, because && skips the increment otherwise. The
    // second empty line closes the first refresh.
    if (line->empty() && ++emptyLines == 2) {
      break;
    }
  }
  // Time, three plant lines and an empty line make 5; serial number, data age, on/off, limit, port
  // and an empty line make 6. Hence the port's line is at index 9.
  ASSERT_EQ(first.size(), 11u) << testing::PrintToString(first);
  EXPECT_EQ(first[1], "Plant Power: 40.0W");
  EXPECT_EQ(first[9], "    | pvPower: 40.0W |");
  auto changed = blockOf(plantValues[1], 0);
  changed.pvPower(12.5);
  // This has to happen within the one-second interval, after the first refresh has been read and
  // before the second one asks for the data.
  dtu.setDataBlock(miFirstPort, changed);

  const auto rest = watch.wait(10s);
  EXPECT_FALSE(rest.timedOut);
  EXPECT_EQ(rest.status, 0) << rest.err;
  // Only what readLine has not taken is left in the output, which is the second refresh. Power
  // drops to 12.5 W in both places while the productions, which were not changed, stay as they
  // were.
  EXPECT_EQ(afterTimeLine(rest.out),
            "Plant Power: 12.5W\nPlant Today Production: 55Wh\nPlant Total Production: 12345Wh\n\n"
            "  Microinverter: " +
                miSerial +
                "\n  Microinverter Data Age: 0\n  OnOff: 1\n  LimitActivePower: 80%\n"
                "    | pvPower: 12.5W |\n\n");
}

TEST_F(DtuctlTest, WatchJsonPrintsOneDocumentPerLine) {
  const auto result = dtuctl({"watch", "--interval", "0.05", "--count", "2", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto lines = child::lines(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  for (const auto& line : lines) {
    // parse throws on an incomplete document, so one spread over several lines would fail here.
    const auto document = nlohmann::json::parse(line);
    EXPECT_EQ(document["microinverters"].size(), 2u);
    EXPECT_EQ(document["microinverters"][1]["ports"][0]["pvPower"], 40.0);
  }
}

TEST_F(DtuctlTest, WatchEndsCleanlyOnInterruptAndTerminate) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // Without --count the watch has no end of its own; only the signal stops it.
    child::Background watch(toolPath::dtuctl, {"--device", dtu.devicePath(), "--timeout", "1",
                                               "watch", "--interval", "0.2", "--json"});
    // Waiting for a line makes sure that the child is up and refreshing. A signal sent right after
    // the start could arrive before the program handles it and end it the default way.
    const auto firstLine = watch.readLine(5s);
    ASSERT_TRUE(firstLine.has_value());
    watch.signal(signal);
    const auto outcome = watch.wait(5s);
    EXPECT_FALSE(outcome.timedOut);
    // Left to its default action either signal would kill the process, so status 0 shows that
    // dtuctl caught it and returned normally.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // It stopped between refreshes: whatever else it printed is whole lines of JSON.
    for (const auto& line : child::lines(outcome.out)) {
      // accept only reports whether the text is valid JSON and does not throw, so each bad line is
      // named.
      EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
    // A final newline shows that the last document was not cut off; no further output at all is
    // fine too, if the signal came before the next refresh.
    EXPECT_TRUE(outcome.out.empty() || outcome.out.back() == '\n');
  }
}

// Needs no fixture: help and version are printed without a device being named.
TEST(DtuctlInfoTest, HelpAndVersionExitWithZero) {
  const auto help = child::run(toolPath::dtuctl, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const auto* piece : {"--device", "watch", "limit", "Exit status", "4  a microinverter",
                            "a reminder after 10, 100, 1000", "slowest answer"}) {
    EXPECT_NE(help.out.find(piece), std::string::npos) << piece;
  }
  // Each subcommand's help shows the options it takes from the top level,
  // and the one limit of keeping replies in step with requests.
  struct HelpCase {
    std::string subcommand;
    bool listingOptions;
  };
  for (const auto& [subcommand, listingOptions] :
       std::vector<HelpCase>{{"list", true}, {"watch", true}, {"on", false}, {"limit", false}}) {
    const auto subHelp = child::run(toolPath::dtuctl, {subcommand, "--help"});
    EXPECT_EQ(subHelp.status, 0) << subcommand;
    for (const auto* piece : {"--device", "--unit", "--timeout", "--lock-wait", "--allow-partial",
                              "--serial", "slowest answer", "next request"}) {
      EXPECT_NE(subHelp.out.find(piece), std::string::npos) << subcommand << ": " << piece;
    }
    // Comparing two booleans checks both directions: the section must be there for list and watch,
    // and must be absent for on and limit, which print no listing.
    EXPECT_EQ(subHelp.out.find("Listing options") != std::string::npos, listingOptions)
        << subcommand;
  }
  const auto version = child::run(toolPath::dtuctl, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("dtuctl ") + toolPath::version + "\n");
}

}  // namespace

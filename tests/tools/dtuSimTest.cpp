// dtu-sim run as a real program: read by mbpoll, a Modbus client that is
// not ours, and by dtuctl; its link, its clean stop and its refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "childProcess.h"
#include "toolPaths.h"

namespace {

using namespace std::chrono_literals;

// The plant dtu-sim serves when no --plant is given, in the order it lists them: the tests below
// count on four ports for each HM and two for the MI.
const std::string firstHm = "116190000001";
const std::string secondHm = "116190000002";
const std::string defaultMi = "106190000003";

// A new folder for one test, removed with all it holds when the object goes. Declare it before a
// simulator that uses it: objects go in reverse order, so the simulator then ends before its files
// vanish.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dtu-sim-test-XXXXXX";
    // mkdtemp writes the real name over the X's in place, so the pattern is the path from here on.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
  }
  ~ScratchFolder() {
    const std::string command = "rm -rf '" + path + "'";
    // A destructor must not throw, so a folder that cannot be removed is reported and does not
    // fail the test.
    if (std::system(command.c_str()) != 0) {
      std::perror("rm");
    }
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string path;
};

// A running dtu-sim and the device path it printed.
class RunningSimulator {
 public:
  // Waits up to 10 s for the first line of output. When none comes devicePath stays empty, which a
  // test sees only if it checks the path or runs a client on it.
  explicit RunningSimulator(std::vector<std::string> arguments)
      : process(toolPath::dtuSim, arguments) {
    auto line = process.readLine(10s);
    if (line) {
      devicePath = *line;
    }
  }

  // A short time-out is for a unit that is not expected to answer.
  child::Outcome dtuctl(std::vector<std::string> arguments, const std::string& unit = "101",
                        const std::string& timeout = "1") {
    // The connection options go in front of the caller's arguments: {"off", "--serial", s} becomes
    // --device, --unit and --timeout with their values, then off --serial s.
    arguments.insert(arguments.begin(),
                     {"--device", devicePath, "--unit", unit, "--timeout", timeout});
    return child::run(toolPath::dtuctl, arguments);
  }

  // A failed dtuctl run marks the test as failed but does not stop it: the caller goes on with a
  // null value.
  nlohmann::json plant() {
    const auto result = dtuctl({"--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.status == 0 ? nlohmann::json::parse(result.out) : nlohmann::json();
  }

  // Open to the tests, which signal it and wait for its end. When a failed ASSERT leaves a test
  // early, its destructor still kills the simulator.
  child::Background process;
  std::string devicePath;
};

// The pointer leads into `plant`, so it must not outlive that value; null when the serial number
// is not listed. Most callers follow it unchecked and rely on the plant holding the number.
const nlohmann::json* microinverter(const nlohmann::json& plant, const std::string& serial) {
  for (const auto& entry : plant["microinverters"]) {
    if (entry["serialNumber"] == serial) {
      return &entry;
    }
  }
  return nullptr;
}

// "[16385]: \t12" -> {16385, 12}; mbpoll adds "(-28672)" to words above 32767.
std::map<int, long> mbpollRegisters(const std::string& out) {
  std::map<int, long> registers;
  // Only lines that begin with a reference match, so the other text mbpoll prints is passed over.
  // The second group stops at the first character that is no digit: "[16387]: \t36864 (-28672)"
  // gives 36864, which is 0x9000.
  const std::regex line(R"(^\[(\d+)\]:\s+(\d+))");
  for (const auto& text : child::lines(out)) {
    std::smatch match;
    if (std::regex_search(text, match, line)) {
      registers[std::stoi(match[1])] = std::stol(match[2]);
    }
  }
  return registers;
}

TEST(DtuSimTest, AnotherModbusClientReadsADataBlock) {
  RunningSimulator simulator({"--time", "12:00", "--seed", "4"});
  ASSERT_EQ(simulator.devicePath.rfind("/dev/pts/", 0), 0u) << simulator.devicePath;

  // mbpoll counts references from 1 (-0 would make them 0-based): register
  // 0x4000 is reference 16385. 19 input registers, one poll.
  const auto result = child::run(
      toolPath::mbpoll, {"-m", "rtu", "-a", "101", "-b", "9600", "-P", "none", "-t", "3", "-r",
                         "16385", "-c", "19", "-1", "-o", "1", simulator.devicePath});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const auto registers = mbpollRegisters(result.out);
  // Must stop the test when it fails, because at() below throws for a reference that was not read.
  ASSERT_EQ(registers.size(), 19u) << result.out;
  EXPECT_EQ(registers.at(16385), 12);      // marker of a real port
  EXPECT_EQ(registers.at(16386), 0x1161);  // serial 1161 9000 0001
  EXPECT_EQ(registers.at(16387), 0x9000);
  EXPECT_EQ(registers.at(16388), 0x0001);
  EXPECT_EQ(registers.at(16389), 1);  // port number
  // An HM port at noon: U (0.1 V) x I (0.01 A) is P (0.1 W).
  const double volts = registers.at(16390) / 10.0;
  const double amps = registers.at(16391) / 100.0;
  const double watts = registers.at(16394) / 10.0;
  EXPECT_GT(watts, 100.0);
  // The current comes in steps of 0.01 A, so the product may be off by the voltage times one step:
  // at 40.0 V that allows 0.4 W.
  EXPECT_NEAR(volts * amps, watts, volts * 0.01);
  EXPECT_GE(registers.at(16392), 2200);  // grid voltage, 0.1 V
  EXPECT_LE(registers.at(16392), 2400);
}

TEST(DtuSimTest, TheClientTellsMiFromHmAtAnyHour) {
  // Each hour gets a simulator of its own, since the hour is set at the start.
  for (const char* time : {"03:00", "07:30", "12:00", "19:45"}) {
    SCOPED_TRACE(time);
    RunningSimulator simulator({"--time", time});
    const auto plant = simulator.plant();
    ASSERT_EQ(plant["microinverters"].size(), 3u);
    for (const auto& entry : plant["microinverters"]) {
      // Judged from the serial number, so the expectation does not lean on the client's own
      // decision, which is what is tested.
      const bool mi = entry["serialNumber"] == defaultMi;
      ASSERT_EQ(entry["ports"].size(), mi ? 2u : 4u);
      for (const auto& port : entry["ports"]) {
        // A current too faint for the register leaves the decision open: HM stands in.
        const bool undecided = port.contains("pvCurrentHM") && port["pvCurrentHM"] == 0.0;
        // An MI port passes with pvCurrentMI, or with a pvCurrentHM of exactly 0. An MI port
        // showing pvCurrentHM 3.2 fails, and so does an HM port without pvCurrentHM.
        EXPECT_TRUE(port.contains(mi && !undecided ? "pvCurrentMI" : "pvCurrentHM")) << port;
        EXPECT_GT(port["pvPower"].get<double>(), 0.0) << port;
      }
    }
  }
}

// Two writes, a limit on one microinverter and a switch-off on another, must change these two and
// leave the third as it was.
TEST(DtuSimTest, WritesThroughDtuctlActOnThePlant) {
  RunningSimulator simulator({"--time", "12:00", "--seed", "8"});
  ASSERT_EQ(simulator.dtuctl({"limit", "10", "--serial", firstHm}).status, 0);
  ASSERT_EQ(simulator.dtuctl({"off", "--serial", defaultMi}).status, 0);

  // The plant takes the new commands at its next update (a quarter second).
  bool settled = false;
  nlohmann::json plant;
  // At least 4 s of tries, ended by the first listing in which all ports of both microinverters
  // obey. `plant` keeps the last listing, which the checks after the loop use.
  for (int attempt = 0; attempt < 40 && !settled; ++attempt) {
    std::this_thread::sleep_for(100ms);
    plant = simulator.plant();
    settled = true;
    for (const auto& port : (*microinverter(plant, firstHm))["ports"]) {
      // The limit of 10 is taken as 37.5 W a port, with 0.1 W, one step of the power register, to
      // spare for rounding.
      settled = settled && port["pvPower"].get<double>() <= 37.5 + 0.1;
    }
    for (const auto& port : (*microinverter(plant, defaultMi))["ports"]) {
      settled = settled && port["pvPower"].get<double>() == 0.0;
    }
  }
  EXPECT_TRUE(settled) << plant.dump(2);
  const auto& limited = *microinverter(plant, firstHm);
  EXPECT_EQ(limited["ports"][0]["limitActivePower"], 10);
  // The microinverter left alone still delivers.
  for (const auto& port : (*microinverter(plant, secondHm))["ports"]) {
    // Above the bound the limited ports must keep to, so a limit that reached every microinverter
    // would fail here.
    EXPECT_GT(port["pvPower"].get<double>(), 37.5) << port;
  }
}

TEST(DtuSimTest, PlantFileAndUnitChooseWhatIsServed) {
  ScratchFolder scratch;
  const std::string file = scratch.path + "/plant.json";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the simulator starts and reads it.
  std::ofstream(file) << R"({"microinverters": [{"serialNumber": "106112345678", "ports": 3,
      "series": "MI", "ratedPowerPerPort": 350, "totalProduction": 30000}]})";
  RunningSimulator simulator({"--plant", file, "--unit", "7", "--time", "00:30"});

  // Has to name unit 7, because the helper asks unit 101 by default.
  const auto result = simulator.dtuctl({"--json"}, "7");
  ASSERT_EQ(result.status, 0) << result.err;
  const auto plant = nlohmann::json::parse(result.out);
  ASSERT_EQ(plant["microinverters"].size(), 1u);
  const auto& only = plant["microinverters"][0];
  EXPECT_EQ(only["serialNumber"], "106112345678");
  ASSERT_EQ(only["ports"].size(), 3u);
  for (int port = 0; port < 3; ++port) {
    EXPECT_EQ(only["ports"][port]["portNumber"], port + 1);
    // At night the current register reads 0, which leaves the decision open.
    EXPECT_TRUE(only["ports"][port].contains("pvCurrentMI") ||
                only["ports"][port]["pvCurrentHM"] == 0.0)
        << only["ports"][port];
  }
  // Half an hour of night on top of the file's total.
  EXPECT_GE(only["totalProduction"].get<long long>(), 30000);
  // The upper bound leaves room for less than 10 on top of the file's 30000, so a total that began
  // elsewhere or ran away is noticed.
  EXPECT_LT(only["totalProduction"].get<long long>(), 30010);

  // Nothing answers on the default unit.
  EXPECT_EQ(simulator.dtuctl({}, "101", "0.1").status, 1);
}

TEST(DtuSimTest, StopsCleanlyOnInterruptAndTerminateAndRemovesItsLink) {
  ScratchFolder scratch;
  // Both rounds use the same link path, so the second also shows that the path is free again after
  // the first.
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string link = scratch.path + "/dtu";
    RunningSimulator simulator({"--link", link});
    ASSERT_FALSE(simulator.devicePath.empty());
    // readlink adds no terminating zero. The zeroed buffer and the length of one less than its
    // size make sure that the text ends.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), simulator.devicePath);
    // The link is as good as the device for a client.
    const auto listing = child::run(toolPath::dtuctl, {"--device", link, "--timeout", "1"});
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("Microinverter: " + defaultMi), std::string::npos);

    simulator.process.signal(signal);
    const auto outcome = simulator.process.wait(5s);
    EXPECT_FALSE(outcome.timedOut);
    // A process that died of the signal would give 130 for SIGINT or 143 for SIGTERM (128 + 2 or +
    // 15); 0 means that it caught the signal and ended by itself.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    struct stat status {};
    // lstat looks at the link itself. stat would follow it to the device, which goes with the
    // simulator, and would fail even if the link were still there.
    EXPECT_NE(lstat(link.c_str(), &status), 0) << "the link is still there";
  }
  // A link left behind by a killed run is replaced.
  const std::string stale = scratch.path + "/stale";
  // Points to a device that does not exist, which sets it apart from the links to existing files
  // that the next test expects to be refused.
  ASSERT_EQ(symlink("/dev/pts/nowhere", stale.c_str()), 0);
  RunningSimulator replacing({"--link", stale});
  char target[256] = {};
  ASSERT_GT(readlink(stale.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), replacing.devicePath);
}

// The path a link holds, not followed any further; empty when nothing is there or it is not a
// link.
std::string linkTarget(const std::string& link) {
  char target[256] = {};
  return readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "";
}

TEST(DtuSimTest, LeavesALinkThatIsNotItsOwnAlone) {
  ScratchFolder scratch;
  // A running simulator's link, and a user's own link to a file that exists.
  const std::string link = scratch.path + "/dtu";
  RunningSimulator first({"--link", link});
  ASSERT_EQ(linkTarget(link), first.devicePath);
  const std::string own = scratch.path + "/own";
  ASSERT_EQ(symlink("/dev/null", own.c_str()), 0);
  for (const auto& taken : {link, own}) {
    // The braces fill RunOptions: a time-out of 5 s and no other user. A simulator that wrongly
    // took the link would go on serving until killed.
    const auto refused = child::run(toolPath::dtuSim, {"--link", taken}, {5000ms, {}});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("cannot make the link " + taken +
                               ": a link to an existing file "
                               "is in the way"),
              std::string::npos)
        << refused.err;
  }
  // Refusing is not enough: both links must still lead where they did before the attempts.
  EXPECT_EQ(linkTarget(link), first.devicePath);
  EXPECT_EQ(linkTarget(own), "/dev/null");

  // Put somewhere else while the simulator ran: not its own to remove.
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  first.process.signal(SIGTERM);
  EXPECT_EQ(first.process.wait(5s).status, 0);
  // The simulator has to see at its end that the link no longer leads to its own device, and still
  // end with status 0.
  EXPECT_EQ(linkTarget(link), "/dev/null");
  std::remove(link.c_str());
  std::remove(own.c_str());
}

// Each case must end by itself, with the expected status and exactly one line on standard error
// that starts with the program's name and holds the given text.
TEST(DtuSimTest, RefusesBadUsageAndBadPlantFilesWithOneLine) {
  ScratchFolder scratch;
  const std::string badFile = scratch.path + "/bad.json";
  std::ofstream(badFile) << R"({"microinverters": [{"serialNumber": "1", "ports": 1}]})";
  const std::string inTheWay = scratch.path + "/taken";
  std::ofstream(inTheWay) << "a file\n";

  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  // Status 2 stands for arguments or input files that cannot be used, status 1 for a link or
  // served log that cannot be made. The files named here must exist, or be missing, before the
  // loop runs.
  const std::vector<Case> cases = {
      {{"--plant", badFile},
       2,
       "bad plant file " + badFile + ": microinverter 1: \"serialNumber\""},
      {{"--plant", scratch.path + "/missing.json"}, 2, "cannot open it"},
      {{"--unit", "0"}, 2, "--unit"},
      {{"--unit", "247"}, 2, "1 to 246"},
      {{"--speed", "0"}, 2, "--speed"},
      {{"--time", "25:00"}, 2, "HH:MM"},
      {{"--time", "12"}, 2, "HH:MM"},
      {{"--seed", "x"}, 2, "--seed"},
      {{"--frob"}, 2, "bad usage"},
      {{"--link", inTheWay}, 1, "not a symbolic link is in the way"},
      {{"--link", "/nonexistent-folder/dtu"}, 1, "cannot make the link"},
      {{"--faults", "silence,frob"}, 2, "unknown fault 'frob'"},
      {{"--faults", "closeLine"}, 2, "unknown fault"},
      {{"--fault-rate", "1.5"}, 2, "--fault-rate"},
      {{"--fault-timeout", "0"}, 2, "--fault-timeout"},
      {{"--served-log", "/nonexistent-folder/log"}, 1, "cannot write the served log"},
      {{"--counters", badFile}, 2, "cannot read the counters"},
  };
  for (const auto& testCase : cases) {
    const auto result = child::run(toolPath::dtuSim, testCase.arguments, {5000ms, {}});
    const std::string context = testing::PrintToString(testCase.arguments) + "\n" + result.err;
    // A bad argument that was accepted would leave the simulator serving; it is then killed after
    // 5 s, and this names the cause more clearly than the status, which would be 137.
    EXPECT_FALSE(result.timedOut) << context;
    EXPECT_EQ(result.status, testCase.status) << context;
    const auto lines = child::lines(result.err);
    // ASSERT rather than EXPECT, because lines[0] below does not exist when nothing was printed.
    ASSERT_EQ(lines.size(), 1u) << context;
    EXPECT_EQ(lines[0].rfind("dtu-sim: ", 0), 0u) << context;
    EXPECT_NE(lines[0].find(testCase.message), std::string::npos) << context;
  }
  const auto help = child::run(toolPath::dtuSim, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
}

// Waits until `done` holds for the simulator's plant, as dtuctl lists it.
bool waitForPlant(RunningSimulator& simulator,
                  const std::function<bool(const nlohmann::json&)>& done) {
  // Gives up after 50 tries, at least 5 s in all with the pauses between them.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto result = simulator.dtuctl({"--no-cache", "list", "--json"});
    // A failed run counts as "not yet" and not as an error, unlike in plant(): while faults are
    // on, the simulator may well give no answer.
    if (result.status == 0 && done(nlohmann::json::parse(result.out))) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Keeps the order of the listing, so that a comparison also notices microinverters that changed
// places.
std::vector<std::string> serialsOf(const nlohmann::json& plant) {
  std::vector<std::string> serials;
  for (const auto& entry : plant["microinverters"]) {
    serials.push_back(entry["serialNumber"]);
  }
  return serials;
}

TEST(DtuSimTest, ThePlantFileReadAgainAtSigusr1ChangesThePlantAndKeepsWhatStays) {
  ScratchFolder scratch;
  const std::string file = scratch.path + "/plant.json";
  // Writes one entry of the plant file; the caller adds the commas and the brackets around the
  // list.
  const auto micro = [](const std::string& serial, int ports, int total) {
    return R"({"serialNumber": ")" + serial + R"(", "ports": )" + std::to_string(ports) +
           R"(, "series": "HM", "ratedPowerPerPort": 400, "totalProduction": )" +
           std::to_string(total) + "}";
  };
  std::ofstream(file) << R"({"microinverters": [)" << micro(firstHm, 2, 500000) << ","
                      << micro(secondHm, 1, 10) << "]}";
  RunningSimulator simulator({"--plant", file, "--time", "12:00", "--speed", "100"});
  // A limit that is not in the plant file, so finding it again after the reload shows that the
  // running state was kept.
  ASSERT_EQ(simulator.dtuctl({"limit", "40", "--serial", firstHm}).status, 0);
  const auto before = simulator.plant();
  ASSERT_NE(microinverter(before, firstHm), nullptr);
  const long long total = (*microinverter(before, firstHm))["totalProduction"];

  // One added before it, one removed; the one that stays moves to other blocks.
  std::ofstream(file) << R"({"microinverters": [)" << micro(defaultMi, 4, 7) << ","
                      << micro(firstHm, 2, 500000) << "]}";
  // Sent only after the file has been written and closed, or the simulator could read half of it.
  simulator.process.signal(SIGUSR1);
  // The old list was firstHm, secondHm, so this order cannot be met before the new file has been
  // taken over.
  ASSERT_TRUE(waitForPlant(simulator, [](const nlohmann::json& plant) {
    return serialsOf(plant) == std::vector<std::string>{defaultMi, firstHm};
  }));
  const auto after = simulator.plant();
  const auto& moved = *microinverter(after, firstHm);
  EXPECT_GE(moved["totalProduction"].get<long long>(), total);
  // With four ports of defaultMi now in front, the first port of this microinverter moves from the
  // first block to the fifth. The limit has to move with it and not stay with the block.
  EXPECT_EQ(moved["ports"][0]["limitActivePower"], 40) << moved;
  EXPECT_EQ((*microinverter(after, defaultMi))["ports"].size(), 4u);

  // A broken file leaves the plant as it is, with one line.
  std::ofstream(file) << "{";
  simulator.process.signal(SIGUSR1);
  // Nothing is expected to change, so there is nothing to wait for; a fixed pause gives the
  // simulator time to try the file.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(serialsOf(simulator.plant()), (std::vector<std::string>{defaultMi, firstHm}));
  simulator.process.signal(SIGTERM);
  const auto outcome = simulator.process.wait(5s);
  EXPECT_EQ(outcome.status, 0);
  // One line for the whole run, so the good reload before must have printed nothing on standard
  // error.
  EXPECT_EQ(child::lines(outcome.err).size(), 1u) << outcome.err;
  EXPECT_NE(outcome.err.find("the plant stays as it was"), std::string::npos) << outcome.err;
}

TEST(DtuSimTest, FaultsSwitchAtSigusr2AndTheServedLogHoldsEveryRequestAndFrame) {
  ScratchFolder scratch;
  const std::string faults = scratch.path + "/faults";
  const std::string log = scratch.path + "/served.log";
  std::ofstream(faults) << "silence 1\n";
  RunningSimulator simulator({"--fault-file", faults, "--served-log", log, "--time", "12:00"});
  // The silence is on from the start, so dtuctl gets no answer and ends with status 1. This also
  // puts silenced requests into the log for the counts at the end.
  EXPECT_EQ(simulator.dtuctl({"--no-cache", "list"}, "101", "0.1").status, 1);
  std::ofstream(faults) << "none\n";
  simulator.process.signal(SIGUSR2);
  ASSERT_TRUE(waitForPlant(
      simulator, [](const nlohmann::json& plant) { return plant["microinverters"].size() == 3; }));
  // The simulator is stopped before its log is opened, so no line is still being written while the
  // test reads.
  simulator.process.signal(SIGTERM);
  EXPECT_EQ(simulator.process.wait(5s).status, 0);

  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("plant ", 0), 0u) << line;
  // Each microinverter stands as serial number and number of ports, so 116190000001:4 is the first
  // HM with its four.
  EXPECT_NE(line.find(" " + firstHm + ":4 " + secondHm + ":4 " + defaultMi + ":2"),
            std::string::npos)
      << line;
  std::size_t silenced = 0;
  std::size_t received = 0;
  bool firstBlockSent = false;
  std::map<std::string, std::string> answered;  // tag -> request of an answered read
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, tag, when, unit, function, address, value, fault;
    // Both kinds of line begin with these three words; what follows depends on the kind.
    words >> kind >> tag >> when;
    if (kind == "rx") {
      // The fault is the last word. On a line without one the read fails and leaves `fault` empty,
      // so the request is not counted as silenced.
      words >> unit >> function >> address >> value >> fault;
      ++received;
      silenced += fault == "silence" ? 1 : 0;
      answered[tag] = unit + " " + function + " " + address;
    } else if (kind == "tx") {
      std::string hex;
      words >> hex;
      // Asked before answered[tag] is used below, because that would insert the missing tag and
      // hide the error from a later frame with the same tag.
      EXPECT_NE(answered.count(tag), 0u) << "a frame for a request not received: " << line;
      // The first data block (0x4000 = 16384): unit 101 = 0x65, marker 12,
      // then the serial number's words.
      if (answered[tag] == "101 3 16384" || answered[tag] == "101 4 16384") {
        EXPECT_NE(hex.find("000c116190000001"), std::string::npos) << line;
        firstBlockSent = true;
      }
    } else {
      ADD_FAILURE() << "an unknown line: " << line;
    }
  }
  // Without these three checks, a log that held no more than its first line would pass. More
  // requests than silenced ones means that some came after the switch to "none".
  EXPECT_GT(silenced, 0u);
  EXPECT_GT(received, silenced);
  EXPECT_TRUE(firstBlockSent);
}

// The first run leaves its counters in the file, the second must go on from them, and a third
// without the file shows what a start from nothing gives.
TEST(DtuSimTest, CountersKeptInAFileGoOnFromOneRunToTheNext) {
  ScratchFolder scratch;
  const std::string counters = scratch.path + "/counters.json";
  long long total = 0;
  {
    // The block ends this simulator before the next one starts, so the counters are in the file by
    // then and the two never share it.
    RunningSimulator simulator({"--counters", counters, "--time", "12:00", "--speed", "600"});
    std::this_thread::sleep_for(1s);
    // The listing is a temporary that lives to the end of this statement; the number is copied out
    // of it in time.
    total = (*microinverter(simulator.plant(), firstHm))["totalProduction"];
    simulator.process.signal(SIGTERM);
    EXPECT_EQ(simulator.process.wait(5s).status, 0);
  }
  RunningSimulator again({"--counters", counters, "--time", "12:00", "--speed", "600"});
  // Started at the same hour, it would count from the plant's own start
  // without the file.
  EXPECT_GE((*microinverter(again.plant(), firstHm))["totalProduction"].get<long long>(), total);
  RunningSimulator fresh({"--time", "12:00"});
  // Shows that the first run really counted up: had its total not grown past a fresh start, the
  // check on the second run would prove nothing.
  EXPECT_LT((*microinverter(fresh.plant(), firstHm))["totalProduction"].get<long long>(), total);
}

}  // namespace

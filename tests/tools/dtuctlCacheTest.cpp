// dtuctl's plant cache: runs of dtuctl as child processes that share one
// cache folder, against a simulated DTU whose plant changes between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "childProcess.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"
#include "toolPaths.h"

namespace {

namespace fs = std::filesystem;

// Judges dtuctl by three things: the requests that reach the simulated DTU, the text a run prints,
// and the files it leaves in the cache folder. The fixture holds the folder and the simulator, and
// its dtuctl method hands the folder's path to each child, so a later run in a test finds what an
// earlier one kept. A test that looks at requests clears the DTU's record just before the run it
// judges, since the record would otherwise still hold the earlier runs. GoogleTest makes a new
// fixture for each test, so neither plant nor cache passes from one test to the next.
const std::string hmSerial = "116100000011";
const std::string miSerial = "106100000022";
const std::string newSerial = "106100000033";

// Ports differ in a listing by their power alone: the tests give 45 to 48 W, one value to each
// port, so a port shown in the wrong place is seen.
sim::DataBlock port(const std::string& serial, std::uint16_t number, double watts) {
  // PV power near U x I at the HM scale (30 V x 1.5 A).
  return sim::DataBlock()
      .serial(serial)
      .portNumber(number)
      .pvVoltage(30.0)
      .currentRegister(150)
      .gridVoltage(230.0)
      .gridFrequency(50.0)
      .pvPower(watts)
      .operatingStatus(3)
      .linkStatus(1);
}

// A cache folder of the test's own under TMPDIR, removed at the end.
class CacheFolder {
 public:
  CacheFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp writes the folder's name over the X's, so it needs a buffer of its own that can be
    // changed. An empty TMPDIR counts as unset, or the folder would land in the root.
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/dtuctlCache.XXXXXX";
    // A failure leaves the path empty; SetUp asserts on that, and GoogleTest then skips the test's
    // body.
    path = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~CacheFolder() {
    // With an error code remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // The plant files dtuctl keeps in it.
  std::vector<fs::path> files() const {
    std::vector<fs::path> found;
    std::error_code error;
    // A folder that cannot be opened gives the end iterator here, so the result is an empty list.
    // The order of the files is unspecified.
    for (const auto& entry : fs::recursive_directory_iterator(path, error)) {
      if (entry.is_regular_file()) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  std::string path;
};

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary: it replaces the old content and is closed at the end of the
// statement, so the next child reads the whole new text.
void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

class DtuctlCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cache.path.empty());
    dtu.addPort(port(hmSerial, 1, 45.0));
    dtu.addPort(port(hmSerial, 2, 46.0));
    dtu.addPort(port(miSerial, 1, 47.0));
  }

  // The device and time-out go in front, so the caller's list starts with the command or with
  // options that precede it, such as --no-cache.
  child::Outcome dtuctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--device", dtu.devicePath(), "--timeout", "1"});
    return child::run(toolPath::dtuctl, arguments, {}, cache.path);
  }

  // Discoveries made: each reads the SunSpec block (unit 102) once, a run
  // that starts from the cache never.
  std::size_t discoveries() const {
    const auto requests = dtu.requests();
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(),
                      [](const sim::Request& request) { return request.unit == 102; }));
  }

  // Reads of data blocks after the last discovery's SunSpec read: none when
  // the discovery was the listing's refresh.
  std::size_t dataReadsAfterDiscovery() const {
    const auto requests = dtu.requests();
    auto last = std::find_if(requests.rbegin(), requests.rend(),
                             [](const sim::Request& request) { return request.unit == 102; });
    return static_cast<std::size_t>(
        std::count_if(requests.rbegin(), last, [](const sim::Request& request) {
          return request.unit == 101 && request.address < 0xD006;
        }));
  }

  // The serial numbers listed, with their ports' power.
  static std::vector<std::string> listed(const std::string& json) {
    // An entry reads "116100000011" 45.0 46.0, quotes included, because dump writes each value as
    // JSON; the expected strings carry the same quotes.
    std::vector<std::string> serials;
    // The last argument turns exceptions off; text that does not parse comes back as a discarded
    // value and is then shown in the failed comparison.
    const auto document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded()) {
      return {"not JSON: " + json};
    }
    for (const auto& microinverter : document["microinverters"]) {
      std::string entry = microinverter["serialNumber"].dump();
      for (const auto& p : microinverter["ports"]) {
        entry += " " + p["pvPower"].dump();
      }
      serials.push_back(entry);
    }
    return serials;
  }

  CacheFolder cache;
  sim::SimulatedDtu dtu;
};

TEST_F(DtuctlCacheTest, ARunStartsFromTheCacheAndRediscoversAtOnceWhenThePlantChanged) {
  const std::vector<std::string> plant = {"\"" + hmSerial + "\" 45.0 46.0",
                                          "\"" + miSerial + "\" 47.0"};
  struct Case {
    std::string name;
    // Changes the plant or the cache after a first run has kept it.
    std::function<void(sim::SimulatedDtu&, const fs::path& cacheFile)> change;
    std::vector<std::string> options;
    bool discovers;
    std::vector<std::string> listing;
    std::string note;  // on standard error; empty: nothing there
  };
  const std::vector<Case> cases = {
      {"valid cache", [](sim::SimulatedDtu&, const fs::path&) {}, {}, false, plant, ""},
      {"a microinverter moved",
       [](sim::SimulatedDtu& d, const fs::path&) {
         d.setDataBlock(0, port(miSerial, 1, 47.0));
         d.setDataBlock(1, port(hmSerial, 1, 45.0));
         d.setDataBlock(2, port(hmSerial, 2, 46.0));
       },
       {},
       true,
       {"\"" + miSerial + "\" 47.0", "\"" + hmSerial + "\" 45.0 46.0"},
       "changed since it was cached"},
      {"the last block went away",
       [](sim::SimulatedDtu& d, const fs::path&) { d.setDataBlock(2, sim::DataBlock().marker(0)); },
       {},
       true,
       {plant[0]},
       "changed since it was cached"},
      {"a damaged file",
       [](sim::SimulatedDtu&, const fs::path& file) { write(file, "{\"format\": \"hoym"); },
       {},
       true,
       plant,
       "is damaged"},
      {"a file with a block off the map",
       [](sim::SimulatedDtu&, const fs::path& file) {
         std::string text = read(file);
         text.replace(text.find("16384"), 5, "16385");
         write(file, text);
       },
       {},
       true,
       plant,
       "is damaged"},
      {"a file of another device",
       [](sim::SimulatedDtu& d, const fs::path& file) {
         std::string text = read(file);
         text.replace(text.find(d.devicePath()), d.devicePath().size(), "/dev/ttyUSB7");
         write(file, text);
       },
       {},
       true,
       plant,
       "belongs to another device"},
      {"a file whose current scale was changed by hand (currents ten times off)",
       [](sim::SimulatedDtu&, const fs::path& file) {
         std::string text = read(file);
         text.replace(text.find("pvCurrentHM"), 11, "pvCurrentMI");
         write(file, text);
       },
       {},
       true,
       plant,
       "at the other scale"},
      {"a file of another program",
       [](sim::SimulatedDtu&, const fs::path& file) { write(file, "{\"plants\": []}\n"); },
       {},
       true,
       plant,
       "was not written by this version of dtuctl or dtud"},
      {"--rediscover",
       [](sim::SimulatedDtu&, const fs::path&) {},
       {"--rediscover"},
       true,
       plant,
       ""},
      {"--no-cache", [](sim::SimulatedDtu&, const fs::path&) {}, {"--no-cache"}, true, plant, ""},
      // Last, since the simulator keeps the port it gains.
      {"a block appeared past the last one",
       [](sim::SimulatedDtu& d, const fs::path&) { d.addPort(port(newSerial, 1, 48.0)); },
       {},
       true,
       {plant[0], plant[1], "\"" + newSerial + "\" 48.0"},
       "changed since it was cached"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    for (const auto& file : cache.files()) {
      fs::remove(file);
    }
    dtu.setDataBlock(0, port(hmSerial, 1, 45.0));
    dtu.setDataBlock(1, port(hmSerial, 2, 46.0));
    dtu.setDataBlock(2, port(miSerial, 1, 47.0));
    // The first run discovers and keeps the plant.
    dtu.clearRequests();
    const auto first = dtuctl({"list", "--json"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(discoveries(), 1u);
    const auto files = cache.files();
    ASSERT_EQ(files.size(), 1u);

    testCase.change(dtu, files.front());
    dtu.clearRequests();
    std::vector<std::string> arguments = testCase.options;
    arguments.insert(arguments.end(), {"list", "--json"});
    const auto second = dtuctl(arguments);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(discoveries(), testCase.discovers ? 1u : 0u);
    if (testCase.discovers) {
      // The discovery was the listing's refresh: no data block read again.
      EXPECT_EQ(dataReadsAfterDiscovery(), 0u) << testing::PrintToString(dtu.requests());
    }
    EXPECT_EQ(listed(second.out), testCase.listing);
    if (testCase.note.empty()) {
      EXPECT_EQ(second.err, "");
    } else {
      EXPECT_NE(second.err.find("dtuctl: note: "), std::string::npos) << second.err;
      EXPECT_NE(second.err.find(testCase.note), std::string::npos) << second.err;
      EXPECT_EQ(child::lines(second.err).size(), 1u) << second.err;
    }

    // What the next run starts from: the plant as it is now, without discovery.
    dtu.clearRequests();
    const auto third = dtuctl({"list", "--json"});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(discoveries(), 0u);
    EXPECT_EQ(listed(third.out), testCase.listing);
  }
}

// The folder starts empty, so this shows the writing half; the --no-cache case above shows the
// reading half, by a discovery despite a valid file.
TEST_F(DtuctlCacheTest, NoCacheNeitherReadsNorWritesTheCache) {
  const auto run = dtuctl({"--no-cache", "list"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(cache.files().empty());
}

TEST_F(DtuctlCacheTest, ACachedListingReadsTheBlocksOnceAndTheBlockAfterTheLastAsOneWord) {
  ASSERT_EQ(dtuctl({"list"}).status, 0);
  struct Case {
    std::vector<std::string> arguments;
    // Unit, function, address, then the word count of a read or the value of a write.
    std::vector<sim::Request> requests;
  };
  const auto input = sim::functionCode::readInputRegisters;
  const auto holding = sim::functionCode::readHoldingRegisters;
  // Blocks are 25 data words and 6 status words apart. Three ports make 75 and 18 words; the MI in
  // block 2 starts at 0x4000 + 50 = 0x4032 and 0xD006 + 12 = 0xD012.
  const std::vector<Case> cases = {
      {{"list"},
       {{101, input, 0x4000, 75}, {101, input, 0xD006, 18}, {101, holding, 0x4000 + 75, 1}}},
      // A chosen microinverter's blocks vouch for themselves alone.
      {{"list", "--serial", miSerial}, {{101, input, 0x4032, 25}, {101, input, 0xD012, 6}}},
      // A write reads the data blocks of what it writes first.
      {{"off", "--serial", miSerial},
       {{101, input, 0x4032, 25}, {101, sim::functionCode::writeSingleRegister, 0xD012, 0}}},
  };
  for (const auto& testCase : cases) {
    dtu.clearRequests();
    const auto run = dtuctl(testCase.arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    // The whole sequence is compared, so an extra request or another order fails as well.
    EXPECT_EQ(dtu.requests(), testCase.requests) << testing::PrintToString(testCase.arguments);
  }
}

TEST_F(DtuctlCacheTest, AColdListingIsOneDiscoveryInRunsAndNothingMore) {
  // Three ports, on a DTU that refuses a read past its map: the first run
  // is refused, the map's end found at half length, then the status run and
  // the SunSpec block, once; the listing reads nothing more.
  const auto input = sim::functionCode::readInputRegisters;
  const std::vector<sim::Request> traffic = {{101, input, 0x4000, 125}, {101, input, 0x4000, 50},
                                             {101, input, 0x4032, 50},  {101, input, 0x4032, 25},
                                             {101, input, 0x404B, 25},  {101, input, 0xD006, 18},
                                             {102, 0x03, 0, 20}};
  for (const char* cold : {"--no-cache", "--rediscover"}) {
    dtu.clearRequests();
    const auto run = dtuctl({cold, "list", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(dtu.requests(), traffic) << cold;
    EXPECT_EQ(listed(run.out), (std::vector<std::string>{"\"" + hmSerial + "\" 45.0 46.0",
                                                         "\"" + miSerial + "\" 47.0"}));
  }
}

TEST_F(DtuctlCacheTest, AWriteToAMovedMicroinverterGoesToItsNewBlock) {
  ASSERT_EQ(dtuctl({"list"}).status, 0);
  // The MI now sits first; its old block belongs to the HM.
  dtu.setDataBlock(0, port(miSerial, 1, 47.0));
  // Only data blocks are set; the cache still places the MI in block 2, where a write would now
  // switch off the HM's second port.
  dtu.setDataBlock(1, port(hmSerial, 1, 45.0));
  dtu.setDataBlock(2, port(hmSerial, 2, 46.0));
  const auto run = dtuctl({"off", "--serial", miSerial});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(dtu.statusBlock(0).word(0), 0);
  EXPECT_EQ(dtu.statusBlock(2).word(0), 1);
}

}  // namespace

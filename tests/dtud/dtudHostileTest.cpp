// dtud as a child process, with a broker, against a DTU that answers late,
// twice or with another request's reply, cuts a discovery short or serves a
// block it cannot name: every value dtud publishes is its own port's as the
// DTU served it, a microinverter is available only while a refresh has just
// read its data blocks, a plant total is the whole plant's, and a plant
// command is answered ok only when it reached the whole plant.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "broker.h"
#include "caseName.h"
#include "childProcess.h"
#include "dtudFixture.h"
#include "mqttProbe.h"
#include "simulator/dataBlock.h"
#include "simulator/faults.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"
#include "simulator/statusBlock.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t firstDataBlock = 0x4000;
constexpr std::uint16_t firstStatusBlock = 0xD006;
constexpr std::uint16_t dataBlockSize = 25;
const std::string root = "dtu/test/";

// One port of the plant in map order: microinverter m's port p carries a
// PV voltage, a power and a limit that no other port has.
struct MapEntry {
  std::size_t microinverter;
  std::uint16_t portNumber;
};
using PlantMap = std::vector<MapEntry>;

std::string serialOf(std::size_t microinverter) {
  return "1163000000" + std::to_string(10 + microinverter);
}
double voltageOf(std::size_t microinverter, std::uint16_t portNumber) {
  return 20.0 + static_cast<double>(microinverter) + portNumber / 10.0;
}
double powerOf(std::size_t microinverter, std::uint16_t portNumber) {
  return 100.0 + 10.0 * static_cast<double>(microinverter) + portNumber;
}
std::uint16_t limitOf(std::size_t microinverter, std::uint16_t portNumber) {
  return static_cast<std::uint16_t>(10 + 4 * microinverter + portNumber);
}

// Microinverters with these port counts, one after the other.
PlantMap plantOf(const std::vector<std::uint16_t>& ports) {
  PlantMap map;
  for (std::size_t m = 0; m < ports.size(); ++m) {
    for (std::uint16_t p = 1; p <= ports[m]; ++p) {
      map.push_back({m, p});
    }
  }
  return map;
}

std::size_t microinverterCount(const PlantMap& map) {
  std::size_t count = 0;
  for (const auto& entry : map) {
    count = std::max(count, entry.microinverter + 1);
  }
  return count;
}

// The data block addresses of microinverter m's ports.
std::vector<int> blocksOf(const PlantMap& map, std::size_t microinverter) {
  std::vector<int> blocks;
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (map[i].microinverter == microinverter) {
      blocks.push_back(firstDataBlock + static_cast<int>(i) * dataBlockSize);
    }
  }
  return blocks;
}

double microinverterPower(const PlantMap& map, std::size_t microinverter) {
  double sum = 0;
  for (const auto& entry : map) {
    sum += entry.microinverter == microinverter ? powerOf(microinverter, entry.portNumber) : 0;
  }
  return sum;
}

double plantPower(const PlantMap& map) {
  double sum = 0;
  for (std::size_t m = 0; m < microinverterCount(map); ++m) {
    sum += microinverterPower(map, m);
  }
  return sum;
}

void serve(sim::SimulatedDtu& dtu, const PlantMap& map) {
  for (const auto& entry : map) {
    const double volts = voltageOf(entry.microinverter, entry.portNumber);
    const double watts = powerOf(entry.microinverter, entry.portNumber);
    dtu.addPort(
        sim::DataBlock()
            .serial(serialOf(entry.microinverter))
            .portNumber(entry.portNumber)
            .pvVoltage(volts)
            .pvPower(watts)
            .currentRegister(static_cast<std::uint16_t>(std::lround(watts / volts * 100)))
            .todayProduction(static_cast<std::uint16_t>(watts * 10)),
        sim::StatusBlock().onOff(1).powerLimit(limitOf(entry.microinverter, entry.portNumber)));
  }
}

// Everything a case leaves behind to be judged.
struct Observed {
  std::vector<Seen> messages;  // under dtu/test/, in order of arrival
  std::vector<sim::Exchange> exchanges;
  std::string log;  // dtud's standard error
  // When the DTU's plant grew, if it did.
  Clock::time_point changedAt = Clock::time_point::max();

  std::vector<Seen> on(const std::string& below) const {
    std::vector<Seen> found;
    for (const auto& seen : messages) {
      if (seen.topic == root + below) {
        found.push_back(seen);
      }
    }
    return found;
  }
  // When each discovery read the SunSpec block, which it does once, at its
  // end (the data blocks it read before are the refresh's own runs).
  std::vector<Clock::time_point> discoveries() const {
    std::vector<Clock::time_point> ends;
    for (const auto& exchange : exchanges) {
      if (exchange.request.unit == 102) {
        ends.push_back(exchange.receivedAt);
      }
    }
    return ends;
  }
};

bool near(const std::string& payload, double value) {
  try {
    return std::fabs(std::stod(payload) - value) < 0.051;
  } catch (const std::exception&) {
    return false;
  }
}

// A refresh read the data block at `block` with function 0x04 (its reply
// on the line) after `after` and before `before`.
bool readBetween(const Observed& observed, int block, Clock::time_point after,
                 Clock::time_point before) {
  for (const auto& exchange : observed.exchanges) {
    const auto& request = exchange.request;
    if (request.function != sim::functionCode::readInputRegisters || request.unit != 101 ||
        block < request.address || block >= request.address + request.value ||
        exchange.repliesSentAt.empty() || exchange.fault) {
      continue;
    }
    if (exchange.receivedAt > after && exchange.repliesSentAt.back() < before) {
      return true;
    }
  }
  return false;
}

// What holds whatever the DTU does: each value published is its own port's
// or its own microinverter's as served; a plant total is the whole plant's;
// a microinverter is available, with data age 0, only after a refresh read
// each of its data blocks since the discovery before the last one.
void expectNothingFalse(const Observed& observed, const PlantMap& map, bool offWritten,
                        const PlantMap& atStart) {
  std::map<std::string, std::size_t> indexOf;
  for (std::size_t m = 0; m < microinverterCount(map); ++m) {
    indexOf[serialOf(m)] = m;
  }
  const auto discoveries = observed.discoveries();
  // Until dtud rediscovers after the plant grew, it may show the plant it knew.
  const auto noticed = std::upper_bound(discoveries.begin(), discoveries.end(), observed.changedAt);
  const Clock::time_point rediscovered =
      noticed == discoveries.end() ? observed.changedAt : *noticed;
  std::size_t checked = 0;
  for (const auto& seen : observed.messages) {
    const std::string below = seen.topic.substr(root.size());
    const auto slash = below.find('/');
    const std::string head = below.substr(0, slash);
    const std::string rest = slash == std::string::npos ? "" : below.substr(slash + 1);
    if (seen.payload.empty()) {
      continue;  // a retained topic cleared
    }
    if (head == "plant") {
      if (rest == "power") {
        ++checked;
        EXPECT_TRUE(near(seen.payload, plantPower(map)) ||
                    (seen.at < rediscovered && near(seen.payload, plantPower(atStart))))
            << "plant/power published " << seen.payload << ", the whole plant gives "
            << plantPower(map);
      }
      continue;
    }
    const auto found = indexOf.find(head);
    if (found == indexOf.end()) {
      continue;
    }
    const std::size_t m = found->second;
    const auto portSlash = rest.find('/');
    if (portSlash != std::string::npos) {
      const auto port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, portSlash)));
      const std::string leaf = rest.substr(portSlash + 1);
      if (leaf == "pv_voltage") {
        ++checked;
        EXPECT_TRUE(near(seen.payload, voltageOf(m, port))) << seen.topic << " " << seen.payload;
      } else if (leaf == "pv_power") {
        ++checked;
        EXPECT_TRUE(near(seen.payload, powerOf(m, port))) << seen.topic << " " << seen.payload;
      }
      continue;
    }
    if (rest == "power") {
      ++checked;
      EXPECT_TRUE(near(seen.payload, microinverterPower(map, m)))
          << seen.topic << " published " << seen.payload << ", its ports give "
          << microinverterPower(map, m);
    } else if (rest == "limit") {
      ++checked;
      EXPECT_EQ(seen.payload, std::to_string(limitOf(m, 1)))
          << seen.topic << ": the DTU holds " << limitOf(m, 1);
    } else if (rest == "on_off") {
      ++checked;
      EXPECT_TRUE(seen.payload == "ON" || (offWritten && seen.payload == "OFF"))
          << seen.topic << " " << seen.payload;
    } else if ((rest == "available" && seen.payload == "online") ||
               (rest == "data_age" && seen.payload == "0")) {
      ++checked;
      // The discovery before the last one that started before it: a
      // publication may come just after the next discovery began.
      Clock::time_point since{};
      const auto next = std::lower_bound(discoveries.begin(), discoveries.end(), seen.at);
      if (next - discoveries.begin() >= 2) {
        since = *(next - 2);
      }
      for (int block : blocksOf(map, m)) {
        EXPECT_TRUE(readBetween(observed, block, since, seen.at))
            << seen.topic << " said " << seen.payload << " with no refresh read of its block at "
            << block << " since the discovery before";
      }
    }
  }
  EXPECT_GT(checked + observed.on("plant/discovery").size(), 0u) << "dtud published nothing";
}

// Limits were published for these microinverters (each checked above).
void expectLimitsOf(const Observed& observed, std::size_t from, std::size_t to) {
  std::size_t published = 0;
  for (std::size_t m = from; m < to; ++m) {
    published += observed.on(serialOf(m) + "/limit").size();
  }
  EXPECT_GT(published, 0u) << "no limit of microinverters " << from << " to " << to - 1;
}

struct Hostile {
  std::string name;
  // The plant as the DTU serves it at the end; `act` may add to it.
  PlantMap map;
  std::function<void(sim::SimulatedDtu&)> arm;
  // How long dtud runs.
  std::chrono::milliseconds runFor;
  // What the test does meanwhile, after dtud's first publication.
  std::function<void(MqttProbe&, sim::SimulatedDtu&)> act;
  std::function<void(const Observed&)> check;
  std::vector<std::string> arguments = {};
  // The ports of `map` served from the start; all of them when 0.
  std::size_t portsAtStart = 0;
};

const auto statusReads = sim::FaultMatch::anyRequest()
                             .function(sim::functionCode::readInputRegisters)
                             .address(firstStatusBlock);
const auto secondStatusRun = sim::FaultMatch::anyRequest()
                                 .function(sim::functionCode::readInputRegisters)
                                 .address(firstStatusBlock + 120);
// Discovery's read of the data block of the port at this index of the map.
// Every read of the port's data block, in whatever run or shape: a block
// that discovery cannot read. A refresh's runs of the blocks before it
// stop short of it.
sim::FaultMatch readsOf(std::size_t port) {
  return sim::FaultMatch::anyRequest().unit(101).covering(
      static_cast<std::uint16_t>(firstDataBlock + port * dataBlockSize));
}

// The last payload on a topic, or "(none)".
std::string lastOn(const Observed& observed, const std::string& below) {
  const auto seen = observed.on(below);
  return seen.empty() ? "(none)" : seen.back().payload;
}

// A plant command's first result.
std::optional<nlohmann::json> plantResult(const Observed& observed, const std::string& command) {
  for (const auto& seen : observed.on("plant/cmd/" + command + "/result")) {
    const auto result = nlohmann::json::parse(seen.payload);
    if (!result.value("notice", false)) {
      return result;
    }
  }
  return std::nullopt;
}

std::size_t writesTo(const Observed& observed, std::uint16_t address, std::uint16_t value) {
  std::size_t writes = 0;
  for (const auto& exchange : observed.exchanges) {
    writes += exchange.request.function == sim::functionCode::writeSingleRegister &&
                      exchange.request.address == address && exchange.request.value == value
                  ? 1
                  : 0;
  }
  return writes;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t found = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++found;
  }
  return found;
}

void sendPlantOff(MqttProbe& probe, sim::SimulatedDtu&) {
  probe.publish(root + "plant/cmd/power", "OFF");
}

// Three microinverters of 4, 4 and 2 ports; discovery cut at the second's
// first block: the first one is whole, the others unknown.
const PlantMap threeMicroinverters = plantOf({4, 4, 2});

// The partial plant as dtud must show it: no plant total, the cut named on
// a retained topic and once in the log, a plant command not ok that says
// what it did not reach, and discovery tried again ever less often.
void expectPartialPlant(const Observed& observed, const std::string& cutAt) {
  EXPECT_TRUE(observed.on("plant/power").empty()) << lastOn(observed, "plant/power");
  const auto discovery = observed.on("plant/discovery");
  ASSERT_FALSE(discovery.empty());
  EXPECT_EQ(discovery.back().payload, "partial");
  EXPECT_EQ(count(observed.log, "discovery stopped early"), 1u) << observed.log;
  EXPECT_TRUE(contains(observed.log, cutAt)) << observed.log;
  const auto result = plantResult(observed, "power");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("result"), "partial") << result->dump();
  EXPECT_TRUE(contains(result->value("unreached", ""), cutAt)) << result->dump();
  // The first microinverter was reached and written.
  EXPECT_EQ(writesTo(observed, firstStatusBlock, 0), 1u);
  // Tried again at 0.2, 0.4, 0.8, 1.6 s ...: a handful in 5 s, not one a refresh.
  const auto discoveries = observed.discoveries().size();
  EXPECT_GE(discoveries, 2u);
  EXPECT_LE(discoveries, 7u);
}

const std::vector<Hostile> hostileDtus = {
    {"a discovery reply lost at the second microinverter for one discovery only",
     threeMicroinverters,
     // Five: the first discovery's three tries at the block, and the two
     // runs before that reached it.
     [](sim::SimulatedDtu& dtu) { dtu.addFault(readsOf(4), sim::Fault::silence(), 5); },
     2s,
     {},
     [](const Observed& observed) {
       // Tried again after an interval, and whole from then on.
       EXPECT_EQ(lastOn(observed, "plant/discovery"), "complete");
       EXPECT_FALSE(observed.on("plant/power").empty());
       EXPECT_EQ(lastOn(observed, serialOf(0) + "/available"), "online");
       EXPECT_TRUE(contains(observed.log, "after 1 that stopped early")) << observed.log;
     },
     {"--timeout", "0.1"}},
    // A microinverter that joins the plant, whose block discovery cannot
    // read: the plant as known before is not the plant any more.
    {"a microinverter added whose block discovery cannot read",
     threeMicroinverters,
     [](sim::SimulatedDtu& dtu) { dtu.addFault(readsOf(8), sim::Fault::silence(), 0); },
     4s,
     [](MqttProbe&, sim::SimulatedDtu& dtu) {
       for (std::size_t port = 8; port < 10; ++port) {
         dtu.addPort(sim::DataBlock()
                         .serial(serialOf(2))
                         .portNumber(static_cast<std::uint16_t>(port - 7))
                         .pvVoltage(voltageOf(2, static_cast<std::uint16_t>(port - 7)))
                         .pvPower(powerOf(2, static_cast<std::uint16_t>(port - 7))),
                     sim::StatusBlock().onOff(1).powerLimit(
                         limitOf(2, static_cast<std::uint16_t>(port - 7))));
       }
     },
     [](const Observed& observed) {
       // No plant total once dtud knew (the check of every value above).
       EXPECT_EQ(lastOn(observed, "plant/discovery"), "partial");
       EXPECT_EQ(lastOn(observed, serialOf(1) + "/available"), "offline");
       EXPECT_EQ(count(observed.log, "discovery stopped early"), 1u) << observed.log;
     },
     {"--status-every", "1", "--timeout", "0.1"},
     8},
    {"a discovery reply lost at the second microinverter every time",
     threeMicroinverters,
     [](sim::SimulatedDtu& dtu) { dtu.addFault(readsOf(4), sim::Fault::silence(), 0); },
     5s,
     sendPlantOff,
     [](const Observed& observed) {
       expectPartialPlant(observed, "0x4064");
       // The microinverter before the cut may have more ports there.
       EXPECT_TRUE(observed.on(serialOf(0) + "/power").empty());
       EXPECT_EQ(lastOn(observed, serialOf(0) + "/available"), "offline");
     },
     {"--timeout", "0.1"}},
    {"a microinverter whose serial words are not decimal digits",
     threeMicroinverters,
     [](sim::SimulatedDtu& dtu) {
       for (std::size_t port = 8; port < 10; ++port) {
         dtu.setDataBlock(port, dtu.dataBlock(port).serial(0x1163, 0x00A0, 0x0012));
       }
     },
     5s,
     sendPlantOff,
     [](const Observed& observed) {
       expectPartialPlant(observed, "0x40C8");
       // The first is whole, followed by another's block; the second may lack ports.
       EXPECT_FALSE(observed.on(serialOf(0) + "/power").empty());
       EXPECT_EQ(lastOn(observed, serialOf(1) + "/available"), "offline");
     },
     {"--timeout", "0.1"}},
    {"a status reply 2.4 time-outs late, 40 ports in two status runs",
     plantOf(std::vector<std::uint16_t>(10, 4)),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(statusReads, sim::Fault::delay(240ms), 0); },
     3s,
     {},
     [](const Observed& observed) {
       // The first run's status is never read; the second's is, as it is.
       EXPECT_TRUE(observed.on("plant/power").empty());
       expectLimitsOf(observed, 6, 10);
     },
     {"--timeout", "0.1", "--status-every", "1"}},
    {"a status reply sent again 0.08 s later, 40 ports in two status runs",
     plantOf(std::vector<std::uint16_t>(10, 4)),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(statusReads, sim::Fault::replySentTwice(80ms), 0); },
     3s,
     {},
     [](const Observed& observed) { expectLimitsOf(observed, 6, 10); },
     {"--timeout", "0.1", "--status-every", "1"}},
    {"the second status run answered with the previous request's reply",
     plantOf(std::vector<std::uint16_t>(10, 4)),
     [](sim::SimulatedDtu& dtu) {
       dtu.addFault(secondStatusRun, sim::Fault::replyToPreviousRequest(), 0);
     },
     3s,
     {},
     [](const Observed& observed) {
       // The second run's microinverters are never read whole.
       for (std::size_t m = 5; m < 10; ++m) {
         for (const auto& seen : observed.on(serialOf(m) + "/available")) {
           EXPECT_EQ(seen.payload, "offline") << serialOf(m);
         }
       }
       expectLimitsOf(observed, 0, 5);
     },
     {"--timeout", "0.1", "--status-every", "1"}},
};

void PrintTo(const Hostile& hostile, std::ostream* out) { *out << hostile.name; }

class DtudHostileDtu : public testing::TestWithParam<Hostile> {};

TEST_P(DtudHostileDtu, PublishesNothingFalse) {
  const Hostile& hostile = GetParam();
  Broker broker;
  sim::SimulatedDtu dtu;
  const PlantMap atStart(
      hostile.map.begin(),
      hostile.map.begin() + static_cast<std::ptrdiff_t>(hostile.portsAtStart == 0
                                                            ? hostile.map.size()
                                                            : hostile.portsAtStart));
  serve(dtu, atStart);
  hostile.arm(dtu);
  MqttProbe probe(broker.port(), root + "#");
  std::vector<std::string> arguments = quickDtudArguments(dtu.devicePath(), broker.port());
  for (std::size_t i = 0; i + 1 < hostile.arguments.size(); i += 2) {
    const auto usual = std::find(arguments.begin(), arguments.end(), hostile.arguments[i]);
    if (usual != arguments.end()) {
      arguments.erase(usual, usual + 2);
    }
  }
  arguments.insert(arguments.end(), hostile.arguments.begin(), hostile.arguments.end());
  child::Background dtud(DTUD_PATH, arguments);
  ASSERT_TRUE(probe.waitFor(
      [](const std::vector<Seen>& all) {
        return std::any_of(all.begin(), all.end(), [](const Seen& seen) {
          return seen.topic.size() > 10 &&
                 seen.topic.compare(seen.topic.size() - 10, 10, "/available") == 0;
        });
      },
      20s));
  const auto started = Clock::now();
  if (hostile.act) {
    hostile.act(probe, dtu);
  }
  const auto actedAt = Clock::now();
  while (Clock::now() - started < hostile.runFor) {
    probe.waitFor([](const std::vector<Seen>&) { return false; }, 100ms);
  }
  dtud.signal(SIGTERM);
  const child::Outcome outcome = dtud.wait(20s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 0) << outcome.err;

  Observed observed;
  observed.messages = probe.all();
  observed.exchanges = dtu.exchanges();
  observed.log = outcome.err;
  if (atStart.size() < hostile.map.size()) {
    observed.changedAt = actedAt;
  }
  SCOPED_TRACE(outcome.err);
  const bool offWritten = writesTo(observed, firstStatusBlock, 0) > 0;
  expectNothingFalse(observed, hostile.map, offWritten, atStart);
  hostile.check(observed);
}

std::string caseName(const testing::TestParamInfo<Hostile>& info) {
  return caseNameOf(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Table, DtudHostileDtu, testing::ValuesIn(hostileDtus), caseName);

}  // namespace

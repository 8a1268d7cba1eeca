// dtuctl as a child process against a DTU that answers late, twice, with a
// lying echo, drops a reply or serves its blocks in an odd order: whatever
// the line does, every value shown is its own port's, every data age tells
// staleness, and no write is confirmed that the DTU did not make.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "caseName.h"
#include "childProcess.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"
#include "toolPaths.h"

namespace {

using namespace std::chrono_literals;

// One port of the plant in map order: microinverter m's port p carries a
// PV voltage and a power limit that no other port has, so a value that
// belongs to another port shows.
struct MapEntry {
  // Index from 0 of a microinverter; serialOf, voltageOf and limitOf derive all it shows from
  // this.
  std::size_t microinverter;
  // Counts from 1, unlike the index above.
  std::uint16_t portNumber;
};

// Adding 10 keeps the suffix at two digits, so serials have twelve digits for indexes up to 89:
// index 0 gives 116100000010.
std::string serialOf(std::size_t microinverter) {
  return "1161000000" + std::to_string(10 + microinverter);
}
// The units tell the microinverter and the tenths the port: microinverter 2, port 3 gives 22.3.
// Distinct only while port numbers stay below 10, since port 11 of one would equal port 1 of the
// next.
double voltageOf(std::size_t microinverter, std::uint16_t portNumber) {
  return 20.0 + static_cast<double>(microinverter) + portNumber / 10.0;
}
// Steps of 4 leave room for four ports each: microinverter 0 has 11 to 14, microinverter 1 has 15
// to 18. A fifth port would repeat the next one's first limit.
std::uint16_t limitOf(std::size_t microinverter, std::uint16_t portNumber) {
  return static_cast<std::uint16_t>(10 + 4 * microinverter + portNumber);
}

// `microinverters` of `ports` ports each, one after the other.
std::vector<MapEntry> consecutive(std::size_t microinverters, std::uint16_t ports) {
  // Port p of microinverter m lands at index m * ports + p - 1, from which the fault addresses in
  // the table are worked out.
  std::vector<MapEntry> map;
  for (std::size_t m = 0; m < microinverters; ++m) {
    for (std::uint16_t p = 1; p <= ports; ++p) {
      map.push_back({m, p});
    }
  }
  return map;
}

// Adds the ports in map order, so an entry's index is also its port index in the simulator: its
// data block starts at 0x4000 + 25 * index, its status block at 0xD006 + 6 * index. Every port
// starts switched on with a limit above 0, so a write of 0 leaves a visible change.
void serve(sim::SimulatedDtu& dtu, const std::vector<MapEntry>& map) {
  for (const auto& entry : map) {
    dtu.addPort(
        sim::DataBlock()
            .serial(serialOf(entry.microinverter))
            .portNumber(entry.portNumber)
            .pvVoltage(voltageOf(entry.microinverter, entry.portNumber))
            .pvPower(10.0),
        sim::StatusBlock().onOff(1).powerLimit(limitOf(entry.microinverter, entry.portNumber)));
  }
}

// The highest index plus one, which equals the number of microinverters only while a map skips no
// index. An empty map gives 0.
std::size_t microinverterCount(const std::vector<MapEntry>& map) {
  std::size_t count = 0;
  for (const auto& entry : map) {
    count = std::max(count, entry.microinverter + 1);
  }
  return count;
}

// Counts entries wherever they lie, so a microinverter whose blocks are not adjacent still gets
// all its ports.
std::size_t portsOf(const std::vector<MapEntry>& map, std::size_t microinverter) {
  std::size_t ports = 0;
  for (const auto& entry : map) {
    ports += entry.microinverter == microinverter ? 1 : 0;
  }
  return ports;
}

// Every port listed is one of the map's, listed once, and shows its own
// values: its voltage and limit, or none at all (never read). A
// microinverter whose age is 0 shows every value of this refresh.
void expectOwnValues(const nlohmann::json& document, const std::vector<MapEntry>& map) {
  // at() throws on a missing key, so a listing that lacks a field fails the test instead of
  // passing as null.
  for (const auto& microinverter : document.at("microinverters")) {
    const std::string serial = microinverter.at("serialNumber");
    std::size_t m = 0;
    // Searches back from the serial to the index; an unknown serial leaves m at the count, which
    // the assertion below catches. That assertion returns from this helper only, and the caller
    // goes on.
    while (m < microinverterCount(map) && serialOf(m) != serial) {
      ++m;
    }
    ASSERT_LT(m, microinverterCount(map)) << "a microinverter that is not there: " << serial;
    const auto& ports = microinverter.at("ports");
    EXPECT_EQ(ports.size(), portsOf(map, m)) << serial;
    for (std::size_t p = 0; p < ports.size(); ++p) {
      const auto& port = ports[p];
      // Ports must be listed in the order of their numbers, whatever their order in the map: the
      // entry at position 0 is port 1.
      const auto number = static_cast<std::uint16_t>(p + 1);
      const auto& voltage = port.at("pvVoltage");
      const auto& limit = port.at("limitActivePower");
      // Age 0 claims a complete fresh read, so null is not accepted here. Any other age permits
      // null, but still no value of another port.
      if (microinverter.at("dataAge") == 0) {
        EXPECT_EQ(port.at("portNumber"), number) << serial;
        EXPECT_EQ(voltage, voltageOf(m, number)) << serial << " port " << number << " is fresh";
        EXPECT_EQ(limit, limitOf(m, number)) << serial << " port " << number << " is fresh";
      } else {
        // A plant from the cache knows a port's number, and shows it once read.
        EXPECT_TRUE(port.at("portNumber").is_null() || port.at("portNumber") == number) << serial;
        EXPECT_TRUE(voltage.is_null() || voltage == voltageOf(m, number))
            << serial << " port " << number << " shows voltage " << voltage;
        EXPECT_TRUE(limit.is_null() || limit == limitOf(m, number))
            << serial << " port " << number << " shows limit " << limit;
      }
    }
  }
}

// Ages in the order listed, so positions match map indexes only when the microinverters are listed
// in that order.
std::vector<int> agesOf(const nlohmann::json& document) {
  std::vector<int> ages;
  for (const auto& microinverter : document.at("microinverters")) {
    ages.push_back(microinverter.at("dataAge"));
  }
  return ages;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// One row of the table: the plant to serve, the fault, the command line and the verdict. The check
// also gets the simulator, so that it can compare what dtuctl claims with what the registers
// really hold.
struct Hostile {
  std::string name;
  std::vector<MapEntry> map;
  // Called after the ports are served and after any warming run, so its faults meet only the run
  // that is judged.
  std::function<void(sim::SimulatedDtu&)> arm;
  std::vector<std::string> arguments;
  std::function<void(const child::Outcome&, const sim::SimulatedDtu&)> check;
  // A first `list` keeps the plant in the cache before the fault is armed.
  bool warmCache = false;
};

// Discovery's holding registers hold other values than the refresh's input
// registers: a PV voltage 100 V higher, which no listing may show.
void holdingRegistersDiffer(sim::SimulatedDtu& dtu, const std::vector<MapEntry>& map) {
  // Needs the ports served already, in the same order as `map`, because it alters copies of their
  // blocks. Port 1 of microinverter 0 then reads 20.1 V as input registers and 120.1 V as holding
  // registers.
  for (std::size_t port = 0; port < map.size(); ++port) {
    dtu.setHoldingDataBlock(port,
                            dtu.dataBlock(port).pvVoltage(
                                voltageOf(map[port].microinverter, map[port].portNumber) + 100.0));
  }
}

// Must equal timeoutText below, which is what dtuctl is given; the rows state their delays as
// multiples of this one.
constexpr auto timeout = 300ms;
const std::string timeoutText = "0.3";

// Matches only a read that starts at the first status block, hence the first status run when there
// are several.
const auto statusReads =
    sim::FaultMatch::anyRequest().function(sim::functionCode::readInputRegisters).address(0xD006);
// Matches data reads at any address below the status blocks; rows add address() to pick a single
// run.
const auto dataReads = sim::FaultMatch::anyRequest()
                           .function(sim::functionCode::readInputRegisters)
                           .addressBelow(0xD006);
const auto writes = sim::FaultMatch::anyRequest().function(sim::functionCode::writeSingleRegister);

// What a list must come to: fresh and whole, or a failure that says so.
void expectTrueListing(const child::Outcome& result, const std::vector<MapEntry>& map) {
  // Either ending is accepted here. A row that must end one particular way checks the status
  // itself as well.
  if (result.status == 0) {
    const auto document = nlohmann::json::parse(result.out);
    EXPECT_EQ(document.at("microinverters").size(), microinverterCount(map));
    for (int age : agesOf(document)) {
      EXPECT_EQ(age, 0) << "a listing that ends with status 0 is all fresh";
    }
    expectOwnValues(document, map);
    return;
  }
  EXPECT_EQ(result.status, 1) << result.err;
  // A failed run may print nothing, which would not parse; what it does print is held to the same
  // rules as a full listing.
  if (!result.out.empty()) {
    expectOwnValues(nlohmann::json::parse(result.out), map);
  }
}

// Read from the simulator itself, so it tells whether a write took effect, whatever dtuctl
// reported.
std::uint16_t onOffOf(const sim::SimulatedDtu& dtu, std::size_t port) {
  return dtu.statusBlock(port).word(sim::statusWord::onOff);
}

// A status block has 6 registers and a Modbus read carries at most 125, so a run holds 20 ports,
// or 120 registers. With 40 ports the second run starts at 0xD07E, with port 1 of microinverter 5.
const auto secondStatusRun = statusReads.address(0xD006 + 120);

// The same status reply must never show in the second status run.
void expectTrueWatch(const child::Outcome& result, const std::vector<MapEntry>& map) {
  // watch ends with status 0 even when a refresh goes wrong; the ages in its lines tell of it. It
  // prints one JSON document per line and refresh.
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = child::lines(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  for (const auto& line : lines) {
    expectOwnValues(nlohmann::json::parse(line), map);
  }
}

// The 10 ms interval brings the second refresh right behind the first, while a late or repeated
// reply may still be on the line. Status is read in every refresh, so both can meet it. Defined
// above the table, which copies it during static initialization.
const std::vector<std::string> watchTwice = {"watch",   "--json", "--interval",     "0.01",
                                             "--count", "2",      "--status-every", "1"};

// A fault added without a count acts on one matching request, so asking again succeeds; a count of
// 0 keeps it up for all of them. The checks capture nothing and therefore rebuild their row's map,
// which must stay the same as the one served.
const std::vector<Hostile> hostileDtus = {
    {"a status reply 2.4 time-outs late, 40 ports in two status runs",
     consecutive(10, 4),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(statusReads, sim::Fault::delay(timeout * 12 / 5)); },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       // Both status runs ask for 120 registers, and a Modbus RTU read reply carries no address.
       // The first run's reply, 720 ms late, would thus fit the second run's request in unit,
       // function and length.
       expectTrueListing(result, consecutive(10, 4));
       EXPECT_EQ(result.status, 1);
     }},
    {"a status reply sent again 0.3 s later, 40 ports in two status runs",
     consecutive(10, 4),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(statusReads, sim::Fault::replySentTwice(300ms)); },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       // No status is demanded: dtuctl may recover from the copy or report a failure, as long as
       // it shows no wrong value.
       expectTrueListing(result, consecutive(10, 4));
     }},
    {"the second status run answered with the previous request's reply",
     consecutive(10, 4),
     [](sim::SimulatedDtu& dtu) {
       // The reply is well formed and of the right length. Taken at face value, it would give port
       // 1 of microinverter 5 the limit 11 of microinverter 0 instead of its own 31.
       dtu.addFault(secondStatusRun, sim::Fault::replyToPreviousRequest());
     },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       expectTrueListing(result, consecutive(10, 4));
       EXPECT_EQ(result.status, 1);
     }},
    {"a status reply 2.4 time-outs late, watched", consecutive(10, 4),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(statusReads, sim::Fault::delay(timeout * 12 / 5)); },
     watchTwice,
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       // Here the late reply may also reach into the next refresh, so both lines are checked.
       expectTrueWatch(result, consecutive(10, 4));
     }},
    {"a status reply sent again 0.3 s later, watched", consecutive(10, 4),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(statusReads, sim::Fault::replySentTwice(300ms)); },
     watchTwice,
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       expectTrueWatch(result, consecutive(10, 4));
     }},
    {"the second status run answered with the previous request's reply, watched",
     consecutive(10, 4),
     [](sim::SimulatedDtu& dtu) {
       dtu.addFault(secondStatusRun, sim::Fault::replyToPreviousRequest());
     },
     watchTwice,
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       expectTrueWatch(result, consecutive(10, 4));
     }},
    // One lost reply costs the microinverters of its own blocks.
    {"the first reply of the refresh lost, 12 ports in three data runs",
     consecutive(3, 4),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(dataReads.address(0x4000), sim::Fault::silence()); },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       EXPECT_EQ(result.status, 1);
       expectTrueListing(result, consecutive(3, 4));
       const auto ages = agesOf(nlohmann::json::parse(result.out));
       ASSERT_EQ(ages.size(), 3u);
       // A run of 125 registers holds five data blocks. The lost one had all four ports of
       // microinverter 0 and the first port of microinverter 1, so both are stale; the ports of
       // microinverter 2 came in the other two runs.
       EXPECT_EQ(ages, (std::vector<int>{1, 1, 0}));
     },
     true},
    // A discovery in runs, which is the listing's refresh, asks again.
    {"the first reply of a discovery lost, 12 ports",
     consecutive(3, 4),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(dataReads.address(0x4000), sim::Fault::silence()); },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       // The same fault as in the row above but with a cold cache: it is spent on the first
       // request, and the repeated one is answered.
       EXPECT_EQ(result.status, 0) << result.err;
       expectTrueListing(result, consecutive(3, 4));
       EXPECT_EQ(agesOf(nlohmann::json::parse(result.out)), (std::vector<int>{0, 0, 0}));
     }},
    // Discovery's holding registers identify the plant; only the refresh's
    // input registers give values, also for a microinverter it missed.
    {"holding registers that differ, a cold cache and one microinverter's data unread",
     consecutive(3, 2),
     [](sim::SimulatedDtu& dtu) {
       holdingRegistersDiffer(dtu, consecutive(3, 2));
       // 0x407D is the sixth block, port 2 of microinverter 2. Its port 1 still arrives in the
       // first run of five, yet the microinverter counts as unread. The count of 0 defeats
       // repeated requests too.
       dtu.addFault(dataReads.address(0x4000 + 5 * 25), sim::Fault::silence(), 0);
     },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       EXPECT_EQ(result.status, 1);
       expectTrueListing(result, consecutive(3, 2));
       // Its voltages may be missing or its own 22.1 and 22.2, but not the 122.1 and 122.2 of the
       // holding registers.
       EXPECT_TRUE(contains(result.err, "microinverter " + serialOf(2) + " was listed with old"))
           << result.err;
     }},
    {"holding registers that differ, a warm cache whose check meets an exception",
     consecutive(2, 2),
     [](sim::SimulatedDtu& dtu) {
       holdingRegistersDiffer(dtu, consecutive(2, 2));
       dtu.addFault(dataReads, sim::Fault::exception(0x02));
     },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       // An exception during the check of the cached plant is taken as a changed plant: dtuctl
       // discovers again and, the fault being spent, ends with a fresh listing.
       EXPECT_TRUE(contains(result.err, "changed since it was cached")) << result.err;
       EXPECT_EQ(result.status, 0) << result.err;
       expectTrueListing(result, consecutive(2, 2));
     },
     true},
    {"holding registers that differ, a warm cache that finds another microinverter's block",
     consecutive(2, 2),
     [](sim::SimulatedDtu& dtu) {
       holdingRegistersDiffer(dtu, consecutive(2, 2));
       dtu.addFault(dataReads, sim::Fault::blockOfSiblingPort());
     },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       expectTrueListing(result, consecutive(2, 2));
     },
     true},
    {"a status reply later than the time-out, 40 ports in two status runs",
     consecutive(10, 4),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(statusReads, sim::Fault::delay(timeout * 3 / 2)); },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       expectTrueListing(result, consecutive(10, 4));
       // The first run's 20 ports were never read: listed stale, with no limit.
       EXPECT_EQ(result.status, 1);
       const auto document = nlohmann::json::parse(result.out);
       const auto ages = agesOf(document);
       for (std::size_t m = 0; m < ages.size(); ++m) {
         // The 20 ports of the lost run are microinverters 0 to 4 with four ports each; the second
         // run's must be fresh.
         EXPECT_EQ(ages[m] > 0, m < 5) << m;
       }
       // No earlier run had read this limit, so it must be null and not some default number.
       EXPECT_TRUE(document["microinverters"][0]["ports"][0]["limitActivePower"].is_null());
     }},
    {"a status reply sent twice, 40 ports in two status runs",
     consecutive(10, 4),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(statusReads, sim::Fault::replySentTwice(0us)); },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       // The copy follows its original at once. It must be dropped without harm to the second
       // status run, so a failure is not accepted here.
       EXPECT_EQ(result.status, 0) << result.err;
       expectTrueListing(result, consecutive(10, 4));
     }},
    // The second port's block: the next read is of the same microinverter,
    // with no SunSpec read between them to take the copy.
    {"a discovery reply sent twice",
     consecutive(2, 4),
     [](sim::SimulatedDtu& dtu) {
       dtu.addFault(sim::FaultMatch::anyRequest()
                        .function(sim::functionCode::readHoldingRegisters)
                        .address(0x4019),
                    sim::Fault::replySentTwice(0us));
     },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       EXPECT_EQ(result.status, 0) << result.err;
       expectTrueListing(result, consecutive(2, 4));
     }},
    {"a write echo sent twice, then the next write unanswered",
     consecutive(2, 1),
     [](sim::SimulatedDtu& dtu) {
       dtu.addFault(sim::FaultMatch::anyRequest()
                        .function(sim::functionCode::writeSingleRegister)
                        .address(0xD006),
                    sim::Fault::replySentTwice(0us));
       // 0xD00C is the second port's on/off register, 6 after the first one's. With this write
       // unanswered for good, the spare echo of the first write is the only reply that could be
       // mistaken for its confirmation.
       dtu.addFault(writes.address(0xD00C), sim::Fault::silence(), 0);
     },
     {"off"},
     [](const child::Outcome& result, const sim::SimulatedDtu& dtu) {
       // The first write was made and the second was not, and dtuctl must name exactly the second
       // one.
       EXPECT_EQ(onOffOf(dtu, 0), 0);
       EXPECT_EQ(onOffOf(dtu, 1), 1);
       EXPECT_EQ(result.status, 1) << result.err;
       EXPECT_TRUE(contains(
           result.err, "did not answer the write of onOff = 0 to microinverter " + serialOf(1)))
           << result.err;
     }},
    {"a write echo of another value, the write not made",
     consecutive(2, 1),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(writes, sim::Fault::echoAnotherValue(1)); },
     {"off"},
     [](const child::Outcome& result, const sim::SimulatedDtu& dtu) {
       // The echo says 1 where 0 was written, and the register still holds 1. An answer that does
       // not match is reported as not confirmed, in contrast to one that did not come.
       EXPECT_EQ(onOffOf(dtu, 0), 1);
       EXPECT_EQ(result.status, 1) << result.err;
       EXPECT_TRUE(contains(
           result.err, "did not confirm the write of onOff = 0 to microinverter " + serialOf(0)))
           << result.err;
     }},
    {"a write echo of another register, the write not made",
     consecutive(2, 1),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(writes, sim::Fault::echoAnotherAddress(0xD006)); },
     {"limit", "0"},
     [](const child::Outcome& result, const sim::SimulatedDtu& dtu) {
       // The echo names the on/off register at 0xD006 while the limit was written elsewhere in the
       // block; the value alone would look right. The limit must still be 11.
       EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::powerLimit), limitOf(0, 1));
       EXPECT_EQ(result.status, 1) << result.err;
       EXPECT_TRUE(contains(result.err, "did not confirm")) << result.err;
     }},
    {"one lost reply during discovery",
     consecutive(3, 1),
     [](sim::SimulatedDtu& dtu) {
       dtu.addFault(sim::FaultMatch::anyRequest()
                        .function(sim::functionCode::readHoldingRegisters)
                        .address(0x4019),
                    sim::Fault::silence());
     },
     {"limit", "0"},
     [](const child::Outcome& result, const sim::SimulatedDtu& dtu) {
       // The lost reply was for the second block. Unless discovery asks again, that port could be
       // left out and keep its old limit, so all three are checked.
       EXPECT_EQ(result.status, 0) << result.err;
       for (std::size_t port = 0; port < 3; ++port) {
         EXPECT_EQ(dtu.statusBlock(port).word(sim::statusWord::powerLimit), 0) << port;
       }
     }},
    {"blocks ordered A B A",
     {{0, 1}, {1, 1}, {0, 2}},
     [](sim::SimulatedDtu&) {},
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       EXPECT_EQ(result.status, 0) << result.err;
       // Ports 1 and 2 of microinverter 0 have another's block between them and must still be
       // joined in one entry, giving two microinverters and not three.
       expectTrueListing(result, {{0, 1}, {1, 1}, {0, 2}});
     }},
    {"a data block of the microinverter's other port",
     consecutive(1, 2),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(dataReads, sim::Fault::blockOfSiblingPort()); },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       // Both blocks carry the same serial number, so that alone cannot reveal the swap; the port
       // number and the voltage, 20.1 against 20.2, do.
       expectTrueListing(result, consecutive(1, 2));
     }},
    {"a data block of the microinverter's other port, watched",
     consecutive(1, 2),
     [](sim::SimulatedDtu& dtu) {
       // In the second refresh: the discovery's six requests (runs of five,
       // two, two and one, the SunSpec block, the status run) were the first.
       dtu.addFault(sim::FaultMatch::requestAt(6).function(sim::functionCode::readInputRegisters),
                    sim::Fault::blockOfSiblingPort());
     },
     {"watch", "--json", "--interval", "0.01", "--count", "4"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       EXPECT_EQ(result.status, 0) << result.err;
       const auto lines = child::lines(result.out);
       ASSERT_EQ(lines.size(), 4u) << result.out;
       // The refresh that meets the wrong block may show old or missing values, but not the other
       // port's.
       for (const auto& line : lines) {
         expectOwnValues(nlohmann::json::parse(line), consecutive(1, 2));
       }
       // Discovered again, and fresh once more.
       EXPECT_EQ(agesOf(nlohmann::json::parse(lines.back())), std::vector<int>{0});
       EXPECT_TRUE(contains(result.err, "its plant changed since discovery")) << result.err;
     }},
    {"only the data reads fail",
     consecutive(2, 2),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(dataReads, sim::Fault::silence(), 0); },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       EXPECT_EQ(result.status, 1);
       // With no data read at all, there is no listing, not even one of empty values.
       EXPECT_EQ(result.out, "");
       EXPECT_TRUE(contains(result.err, "did not answer the data")) << result.err;
     }},
    {"only the second data run fails, 12 ports in three",
     consecutive(3, 4),
     [](sim::SimulatedDtu& dtu) {
       // The second run starts at the sixth port, which is port 2 of microinverter 1.
       dtu.addFault(dataReads.address(0x4000 + 5 * 25), sim::Fault::silence(), 0);
     },
     {"list", "--json"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       // The first microinverter's four ports are in the first run.
       EXPECT_EQ(result.status, 1);
       const auto document = nlohmann::json::parse(result.out);
       const auto ages = agesOf(document);
       ASSERT_EQ(ages.size(), 3u);
       EXPECT_EQ(ages[0], 0);
       // Its first port was read in the first run, but one unread port makes the whole
       // microinverter stale.
       EXPECT_GT(ages[1], 0);
       EXPECT_GT(ages[2], 0);
       expectOwnValues(document, consecutive(3, 4));
       EXPECT_TRUE(contains(result.err, "microinverters " + serialOf(1) + ", " + serialOf(2) +
                                            " were listed with old values"))
           << result.err;
       EXPECT_TRUE(contains(result.err, "did not answer the data reads")) << result.err;
     }},
    {"only the data reads fail, watched",
     consecutive(2, 2),
     [](sim::SimulatedDtu& dtu) { dtu.addFault(dataReads, sim::Fault::silence(), 0); },
     {"watch", "--json", "--interval", "0.01", "--count", "3"},
     [](const child::Outcome& result, const sim::SimulatedDtu&) {
       EXPECT_EQ(result.status, 0) << result.err;
       const auto lines = child::lines(result.out);
       ASSERT_EQ(lines.size(), 3u) << result.out;
       // Starting from 0 makes the first line prove staleness too; after that each age must exceed
       // the one before, so a failed refresh cannot reset it.
       int previous = 0;
       for (const auto& line : lines) {
         const auto ages = agesOf(nlohmann::json::parse(line));
         EXPECT_GT(ages[0], previous) << line;
         EXPECT_EQ(ages[0], ages[1]);
         previous = ages[0];
       }
     }},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const Hostile& hostile, std::ostream* out) { *out << hostile.name; }

// Holds no state: each case builds its own simulator, so faults and altered registers do not carry
// over.
class DtuctlHostileDtu : public testing::TestWithParam<Hostile> {};

TEST_P(DtuctlHostileDtu, ShowsNoFalseValueAgeOrAcknowledgement) {
  const Hostile& hostile = GetParam();
  sim::SimulatedDtu dtu;
  serve(dtu, hostile.map);
  // Options common to both runs come before the command; the warming run copies them before the
  // row's own arguments are added.
  std::vector<std::string> arguments = {"--device", dtu.devicePath(), "--timeout", timeoutText};
  std::string cacheHome;
  if (hostile.warmCache) {
    // mkdtemp writes the folder's name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/dtuctl-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    cacheHome = folder;
    std::vector<std::string> list = arguments;
    list.insert(list.end(), {"list", "--json"});
    const auto warm = child::run(toolPath::dtuctl, list, {}, cacheHome);
    ASSERT_EQ(warm.status, 0) << warm.err;
  }
  // After the warming run, which would otherwise use up a one-time fault or fail on a lasting one.
  hostile.arm(dtu);
  arguments.insert(arguments.end(), hostile.arguments.begin(), hostile.arguments.end());
  // Without a folder to share, run gives the process an empty one of its own, which makes the
  // cache cold.
  const auto result = cacheHome.empty() ? child::run(toolPath::dtuctl, arguments)
                                        : child::run(toolPath::dtuctl, arguments, {}, cacheHome);
  // Removed before the assertion below, which would leave the test early.
  if (!cacheHome.empty()) {
    std::filesystem::remove_all(cacheHome);
  }
  // A killed run may have printed only part of its output, which the checks are not meant to
  // judge.
  ASSERT_FALSE(result.timedOut);
  // Adds dtuctl's own messages to failures raised inside the shared helpers, which do not show
  // them.
  SCOPED_TRACE(result.err);
  hostile.check(result, dtu);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs each to be
// unique, so two rows must not have names that convert to the same text.
std::string caseName(const testing::TestParamInfo<Hostile>& info) {
  return caseNameOf(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Table, DtuctlHostileDtu, testing::ValuesIn(hostileDtus), caseName);

}  // namespace

// Operations over all or chosen microinverters: selection, refresh, listing, status writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "plantFixture.h"
#include "simulator/rtuFrame.h"

namespace {

using plant::input;
using plant::portOf;
using plant::serialOf;
using plant::write;

// Drives a Dtu against a simulated device and checks what the fleet-wide calls send, print and
// report. The fixture adds three microinverters, lets the Dtu discover them, then empties the
// request log, so each test compares only the traffic it caused itself. Selections are passed as
// lists of serial numbers that a call may fill in, and the tests reuse such a list in later calls.
// Faults laid on B's registers show that trouble with one microinverter leaves A and C served.
constexpr std::uint16_t A = 0x1111, B = 0x2222, C = 0x3333;
constexpr std::uint16_t inBlock[] = {A, B, C};

// Three one-port microinverters A, B, C in blocks 0, 1, 2; block n reads n + 1 in its port
// number and 10 * (n + 2) Wh today.
class ThreeMicroinverters : public testing::Test {
 protected:
  // The ports must be in place before the Dtu is made, because it finds the plant while it is
  // being constructed. Discovery sends requests of its own, so the log is cleared last.
  void SetUp() override {
    for (std::uint16_t n = 0; n < 3; ++n) {
      simulated.addPort(portOf(inBlock[n])
                            .portNumber(static_cast<std::uint16_t>(n + 1))
                            .todayProduction(static_cast<std::uint16_t>(10 * (n + 2)))
                            .pvVoltage(30.0));
    }
    DtuSettings quiet;
    quiet.trace = false;
    quiet.responseTimeout = std::chrono::milliseconds(400);
    dtu = std::make_unique<Dtu>(simulated.devicePath().c_str(), quiet);
    simulated.clearRequests();
  }

  // The refresh of the one-port microinverter in block n.
  static std::vector<sim::Request> refreshOf(int n) {
    // Data blocks are 25 registers apart and status blocks 6 apart. For n = 1 this gives 0x4019
    // and 0xD00C, for n = 2 it gives 0x4032 and 0xD012.
    return {input(static_cast<uint16_t>(0x4000 + 25 * n), 25),
            input(static_cast<uint16_t>(0xD006 + 6 * n), 6)};
  }

  // Declared before dtu, so it is destroyed after it, and the device outlives the Dtu that has it
  // open.
  sim::SimulatedDtu simulated;
  std::unique_ptr<Dtu> dtu;
  std::vector<std::string> names;
};

}  // namespace

TEST_F(ThreeMicroinverters, SelectionNamesWhichMicroinvertersAreActedOnAndInWhatOrder) {
  struct Case {
    const char* what;
    std::vector<long long> selection;
    std::vector<int> blocks;  // the microinverters acted on, by block
  };
  const std::vector<Case> cases = {
      {"empty means all, in discovery order", {}, {0, 1, 2}},
      {"B before A", {serialOf(B), serialOf(A)}, {1, 0}},
      {"an unknown serial leaves no trace", {serialOf(A), serialOf(0x9999), serialOf(C)}, {0, 2}},
      {"A twice", {serialOf(A), serialOf(A)}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, since the cases are const and an empty selection is filled in by the call. The
    // listing below then gets the list as the refresh left it.
    auto selection = c.selection;
    simulated.clearRequests();
    dtu->updateMicroinverters(names, true, selection);
    std::vector<sim::Request> expected;
    for (int block : c.blocks) {
      auto refresh = refreshOf(block);
      expected.insert(expected.end(), refresh.begin(), refresh.end());
    }
    // Comparing the whole log in order also catches a read for the unknown serial, and requires
    // A's two reads to be sent twice when A is chosen twice.
    EXPECT_EQ(simulated.requests(), expected);

    const std::string listing = plant::stdoutOf(
        [&] { dtu->printMicroinverters(names, false, selection, true, false, false); });
    std::string headers;
    for (int block : c.blocks) {
      headers += "  Microinverter: " + std::to_string(serialOf(inBlock[block])) + "\n";
    }
    std::string printedHeaders;
    // Cuts out each header with its newline, and the search resumes one character further on, so
    // order and repeats are kept for the comparison.
    for (size_t at = listing.find("  Microinverter: "); at != std::string::npos;
         at = listing.find("  Microinverter: ", at + 1)) {
      printedHeaders += listing.substr(at, listing.find('\n', at) - at + 1);
    }
    EXPECT_EQ(printedHeaders, headers);
  }
}

TEST_F(ThreeMicroinverters, AnEmptySelectionIsFilledInPlaceAndCanBeUsedAgain) {
  std::vector<long long> selection;
  dtu->updateMicroinverters(names, false, selection);
  EXPECT_EQ(selection, (std::vector<long long>{serialOf(A), serialOf(B), serialOf(C)}));
  simulated.clearRequests();
  dtu->updateMicroinverters(names, false, selection);
  // Three microinverters with one data read and one status read each.
  EXPECT_EQ(simulated.requests().size(), 6U);
  EXPECT_TRUE(names.empty());
}

// Discovery's reads identify the plant: before a refresh a port knows its
// number, and its readings are not read yet (the placeholder 0, no value).
TEST_F(ThreeMicroinverters, ListsHeadersAndPortsBeforeAnyRefresh) {
  const Port& port = dtu->getMicroinverterBySerialNumber(serialOf(B)).first->ports.front();
  EXPECT_FALSE(port.getParameterByName("todayProduction").first->hasValue());
  EXPECT_TRUE(port.getParameterByName("portNumber").first->hasValue());
  std::vector<long long> selection = {serialOf(B)};
  // Neither onOff nor limitActivePower is asked for here, yet both listings are expected to end
  // each port's line with them.
  names = {"portNumber", "todayProduction"};
  std::string listing = plant::stdoutOf(
      [&] { dtu->printMicroinverters(names, false, selection, false, false, false); });
  EXPECT_EQ(listing,
            "  Microinverter: " + std::to_string(serialOf(B)) +
                "\n"
                "  Microinverter Data Age: 0\n"
                "    | portNumber: 2 | todayProduction: 0Wh | onOff: 0 | limitActivePower: 0% |\n"
                "\n");

  // The same names with the last three flags set: parameters appear under their short names, and
  // two production lines come before the ports.
  listing =
      plant::stdoutOf([&] { dtu->printMicroinverters(names, false, selection, true, true, true); });
  EXPECT_EQ(listing, "  Microinverter: " + std::to_string(serialOf(B)) +
                         "\n"
                         "  Microinverter Data Age: 0\n"
                         "  TodayProduction: 0Wh\n"
                         "  TotalProduction: 0Wh\n"
                         "    | pN: 2 | tdP: 0Wh | of: 0 | lAP: 0% |\n"
                         "\n");
  EXPECT_TRUE(simulated.requests().empty());
}

TEST_F(ThreeMicroinverters, RefreshFailuresShowInTheDataAgeOfEachMicroinverter) {
  // The last argument, 0, keeps a fault in force for both refreshes. B then fails its data read
  // and its status read twice over, which makes the age of 4 expected below, while A and C stay at
  // 0.
  simulated.addFault(sim::FaultMatch::anyRequest().address(0x4019), sim::Fault::silence(), 0);
  simulated.addFault(sim::FaultMatch::anyRequest().address(0xD00C), sim::Fault::exception(0x04), 0);
  std::vector<long long> selection;
  dtu->updateMicroinverters(names, false, selection);
  dtu->updateMicroinverters(names, false, selection);
  EXPECT_EQ(dtu->getMicroinverterBySerialNumber(serialOf(A)).first->age, 0);
  EXPECT_EQ(dtu->getMicroinverterBySerialNumber(serialOf(B)).first->age, 4);
  EXPECT_EQ(dtu->getMicroinverterBySerialNumber(serialOf(C)).first->age, 0);
}

TEST_F(ThreeMicroinverters, StatusWritesGoOncePerMicroinverterAndReportRefusals) {
  std::vector<long long> selection = {serialOf(C), serialOf(0x9999), serialOf(A)};
  EXPECT_TRUE(dtu->setStatusMicroinverters(50, "limitActivePower", selection));
  // The writes follow the selection, so C in block 2 comes before A in block 0. The power limit is
  // the second register of a status block: 0xD006 + 12 + 1 = 0xD013 for C. The unknown serial
  // causes no write and does not turn the result false.
  EXPECT_EQ(simulated.requests(),
            (std::vector<sim::Request>{write(0xD006 + 12 + 1, 50), write(0xD006 + 1, 50)}));
  EXPECT_EQ(simulated.statusBlock(2).word(sim::statusWord::powerLimit), 50);

  simulated.addFault(sim::FaultMatch::anyRequest().address(0xD00C), sim::Fault::exception(0x04));
  std::vector<long long> all;
  // B refuses, so the result is false, but the call goes on to C: blocks 0 and 2 end up switched
  // off and block 1 keeps its 1.
  EXPECT_FALSE(dtu->setStatusMicroinverters(0, "onOff", all));
  EXPECT_EQ(all.size(), 3U);
  EXPECT_EQ(simulated.statusBlock(0).word(sim::statusWord::onOff), 0);
  EXPECT_EQ(simulated.statusBlock(1).word(sim::statusWord::onOff), 1);
  EXPECT_EQ(simulated.statusBlock(2).word(sim::statusWord::onOff), 0);
}

TEST_F(ThreeMicroinverters, AFleetWriteSaysForEachMicroinverterWhetherItsOwnEchoCame) {
  // B's write is answered with the echo of A's register, as a stale reply
  // would be, and is not made.
  simulated.addFault(sim::FaultMatch::anyRequest().address(0xD00C),
                     sim::Fault::garbage(sim::buildWriteEcho(101, 0xD006, 0)));
  std::vector<long long> all;
  const FleetWriteOutcome outcome = dtu->writeStatusMicroinverters(0, "onOff", all);
  ASSERT_EQ(outcome.microinverters.size(), 3U);
  EXPECT_FALSE(outcome.allAcknowledged());
  const std::vector<long long> serials = {serialOf(A), serialOf(B), serialOf(C)};
  for (std::size_t m = 0; m < 3; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(outcome.microinverters[m].serialNumber, serials[m]);
    EXPECT_EQ(outcome.microinverters[m].acknowledged, m != 1);
    // The error is 0 for an acknowledged write. A well-formed echo of the wrong register counts as
    // bad data, not as a time-out.
    EXPECT_EQ(outcome.microinverters[m].error, m != 1 ? 0 : EMBBADDATA);
    EXPECT_EQ(simulated.statusBlock(m).word(sim::statusWord::onOff), m != 1 ? 0 : 1);
  }
  // One write per microinverter: B's is not tried again after the wrong echo.
  EXPECT_EQ(simulated.requests(),
            (std::vector<sim::Request>{write(0xD006, 0), write(0xD00C, 0), write(0xD012, 0)}));

  dtu->closeLine();
  // The list was filled by the first write, so it names all three here. A closed line still yields
  // one entry for each of them, with EBADF as its error.
  const FleetWriteOutcome closed = dtu->writeStatusMicroinverters(1, "onOff", all);
  ASSERT_EQ(closed.microinverters.size(), 3U);
  for (const auto& write : closed.microinverters) {
    EXPECT_FALSE(write.acknowledged);
    EXPECT_EQ(write.error, EBADF);
  }
}

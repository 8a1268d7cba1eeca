// The link: opening a Dtu, its unit and trace, and single-register writes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "hoymiles/port.h"
#include "plantFixture.h"

using plant::Context;

// writeValue returns the parameter itself whether or not the DTU accepts the write, so its result
// cannot tell a refusal. writeRegister returns a bool that does. Neither the accepted 50 nor the
// refused 60 replaces the decoded 80, which changes only when a status block is decoded.
TEST(WriteValue, WritesItsRegisterAndLeavesTheCachedValueAlone) {
  sim::SimulatedDtu dtu;
  dtu.addPort(plant::portOf(0x2345), sim::StatusBlock().onOff(1).powerLimit(100));
  Context context(dtu.devicePath());
  Port port(0x4019);  // port 1: status block 0xD00C
  auto limit = port.getStatusByName("limitActivePower").first;
  // Status words in register order: on/off, then the power limit. 80 differs from the 50 and 60
  // written later, so a cache overwritten by a write would show.
  uint16_t decoded[] = {1, 80};
  port.setStatusesFromMicroinverterArray(decoded, 0);

  // Positions count from 0 and the Context has sent nothing yet, so this refuses the second write
  // and lets the first through.
  dtu.addFault(sim::FaultMatch::requestAt(1), sim::Fault::exception(0x04));
  PortParameter& first = limit->writeValue(50, context.get(), port.statusPortStartAddress);
  PortParameter& refused = limit->writeValue(60, context.get(), port.statusPortStartAddress);

  EXPECT_EQ(&first, limit.get());
  EXPECT_EQ(&refused, limit.get());
  EXPECT_EQ(limit->getValue().first.i, 80);
  // The limit is the second word of the status block, so it lies at 0xD00C + 1 = 0xD00D. The
  // refused write is on record too, because the simulator lists what it received, not what it
  // accepted.
  EXPECT_EQ(dtu.requests(),
            (std::vector<sim::Request>{plant::write(0xD00D, 50), plant::write(0xD00D, 60)}));
  EXPECT_TRUE(limit->writeRegister(70, context.get(), 53254));
  dtu.addFault(sim::FaultMatch::anyRequest(), sim::Fault::exception(0x04));
  EXPECT_FALSE(limit->writeRegister(70, context.get(), 53254));
}

TEST(PortTurnOff, WritesZeroToItsOnOffRegisterOnlyAndReportsTheOutcome) {
  sim::SimulatedDtu dtu;
  dtu.addPort(plant::portOf(0x2345), sim::StatusBlock().onOff(1));
  Context context(dtu.devicePath());
  Port port(0x4000);
  // Without a decoded status the state is unknown, and an unknown state must not be reported as
  // off.
  EXPECT_FALSE(port.isOff(context.get()));  // no status read yet
  uint16_t on[] = {1, 100};
  port.setStatusesFromMicroinverterArray(on, 0);
  EXPECT_FALSE(port.isOff(context.get()));

  EXPECT_TRUE(port.turnOff(context.get()));
  // 53254 is 0xD006, the first word of the status block that belongs to data block 0x4000. The
  // single request shows that turnOff neither reads first nor touches the limit.
  EXPECT_EQ(dtu.requests(), std::vector<sim::Request>{plant::write(53254, 0)});
  EXPECT_EQ(dtu.statusBlock(0).word(sim::statusWord::onOff), 0);
  // The DTU's register is already 0, but the cached value stays 1 until the next status decode.
  EXPECT_EQ(port.getStatusByName("onOff").first->getValue().first.i, 1);

  // A write that gets no answer counts as failed, just like a refused one. It costs the 100 ms
  // response time-out that Context sets.
  dtu.addFault(sim::FaultMatch::anyRequest(), sim::Fault::silence());
  EXPECT_FALSE(port.turnOff(context.get()));

  // Off once a status read shows the 0 that turnOff writes.
  uint16_t off[] = {0, 100};
  port.setStatusesFromMicroinverterArray(off, 0);
  EXPECT_TRUE(port.isOff(context.get()));
}

TEST(DtuLink, ConnectsWithTheTraceOnAndTalksToUnit101FromTheFirstRequest) {
  sim::SimulatedDtu simulated;
  std::unique_ptr<Dtu> dtu;
  // The constructor connects and runs discovery itself, so the capture has to surround the
  // construction to see the trace of the first request.
  const std::string trace =
      plant::stdoutOf([&] { dtu = std::make_unique<Dtu>(simulated.devicePath().c_str()); });

  EXPECT_TRUE(dtu->isConnected());
  EXPECT_TRUE(dtu->empty());
  EXPECT_NE(trace.find(simulated.devicePath()), std::string::npos) << trace;
  // The request as sent: unit 0x65 = 101, function 3, address 0x4000, count 0x0013 = 19 registers.
  EXPECT_NE(trace.find("[65][03][40][00][00][13]"), std::string::npos) << trace;
  // A DTU without ports refuses the first block: discovery's only request.
  EXPECT_EQ(simulated.requests(), std::vector<sim::Request>{plant::discoveryRead(0)});
}

TEST(DtuLink, AMissingDeviceLeavesItUnconnectedAndEmpty) {
  std::unique_ptr<Dtu> dtu;
  // The inner capture swallows what the constructor prints on standard output, trace included; the
  // outer one keeps the error text for the check.
  const std::string errors = plant::stderrOf(
      [&] { plant::stdoutOf([&] { dtu = std::make_unique<Dtu>("/nonexistent/ttyUSB9"); }); });
  EXPECT_NE(errors.find("NOT CONNECTED\n"), std::string::npos) << errors;
  EXPECT_FALSE(dtu->isConnected());
  EXPECT_TRUE(dtu->empty());
  std::vector<std::string> names;
  std::vector<long long> serials;
  // Refreshing an unconnected Dtu must be harmless, and the empty selection must come back empty.
  dtu->updateMicroinverters(names, true, serials);
  EXPECT_TRUE(serials.empty());
}

// The context a Dtu makes is freed with it, opened or not: a service that
// makes a Dtu for every discovery must not grow by one each time. Measured
// on the heap itself, so the plain suite sees a leak, not only valgrind's.
TEST(DtuLink, TheContextItMadeIsFreedWithIt) {
  DtuSettings settings;
  settings.trace = false;
  std::size_t before = 0;
  std::size_t after = 0;
  plant::stderrOf([&] {
    { Dtu warmUp("/nonexistent/ttyUSB9", settings); }
    // Read after the warm-up, so that allocations made once by the first Dtu do not count as a
    // leak. Both readings lie inside the captured call, which keeps the string that stderrOf
    // builds afterwards out of the difference.
    before = mallinfo2().uordblks;
    // With 200 rounds the allowance of 2000 bytes comes to 10 bytes a round, far less than one
    // context left behind.
    for (int i = 0; i < 200; ++i) {
      Dtu unopened("/nonexistent/ttyUSB9", settings);
    }
    after = mallinfo2().uordblks;
  });
  // A context is a few hundred bytes; 200 of them left behind are tens of kB.
  EXPECT_LT(after, before + 2000) << "the heap grew by " << after - before << " bytes";
}

TEST(DtuLink, ADeviceThatNeverAnswersLeavesItConnectedAndEmpty) {
  // The simulated DTU listens as unit 7 while the default settings address unit 101, so each
  // request goes unanswered although the line opens.
  sim::SimulatedDtu simulated(sim::DtuOptions{/*dtuUnit=*/7});
  DtuSettings settings;
  settings.trace = false;
  settings.responseTimeout = std::chrono::milliseconds(50);
  Dtu dtu(simulated.devicePath().c_str(), settings);
  EXPECT_TRUE(dtu.isConnected());
  EXPECT_TRUE(dtu.empty());
  // The first block is tried three times.
  EXPECT_EQ(simulated.requests(), std::vector<sim::Request>(3, plant::discoveryRead(0)));
  // This is what tells a silent DTU from one without ports: both leave the Dtu connected and
  // empty, but here discovery is incomplete and names the block and the error it stopped at.
  EXPECT_FALSE(dtu.discoveryOutcome().complete);
  EXPECT_EQ(dtu.discoveryOutcome().stoppedAt, 0x4000);
  EXPECT_EQ(dtu.discoveryOutcome().error, ETIMEDOUT);
}

TEST(DtuSettings, BadSettingsAreRefusedBeforeTheLineIsOpened) {
  struct Case {
    const char* what;
    DtuSettings settings;
    const char* mentions;
  };
  // Gives default settings with the trace off and one change applied, so a row can only be refused
  // for the field it names.
  auto with = [](auto change) {
    DtuSettings settings;
    settings.trace = false;
    change(settings);
    return settings;
  };
  const std::vector<Case> cases = {
      {"baud", with([](DtuSettings& s) { s.baudRate = 12345; }), "12345"},
      {"unit 0", with([](DtuSettings& s) { s.unit = 0; }), "unit 0"},
      {"unit 248", with([](DtuSettings& s) { s.unit = 248; }), "unit 248"},
      {"parity", with([](DtuSettings& s) { s.parity = 'X'; }), "parity"},
  };
  sim::SimulatedDtu simulated;
  // With a port present, a Dtu that opened the line in spite of its settings would leave discovery
  // requests for the check after the loop.
  simulated.addPort(plant::portOf(0x2345));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(c.settings.problem().find(c.mentions), std::string::npos) << c.settings.problem();
    std::unique_ptr<Dtu> dtu;
    const std::string errors = plant::stderrOf(
        [&] { dtu = std::make_unique<Dtu>(simulated.devicePath().c_str(), c.settings); });
    // The whole error output is compared: it does not carry the reason, which the caller gets from
    // settingsProblem().
    EXPECT_EQ(errors, "NOT CONNECTED\n");
    EXPECT_EQ(dtu->settingsProblem(), c.settings.problem());
    EXPECT_FALSE(dtu->isConnected());
  }
  EXPECT_TRUE(simulated.requests().empty());
  EXPECT_EQ(DtuSettings().problem(), "");
}

TEST(DtuSettings, ChosenUnitAndBaudRateReachTheLine) {
  sim::SimulatedDtu simulated(sim::DtuOptions{/*dtuUnit=*/17});
  simulated.addPort(plant::portOf(0x2345));
  DtuSettings settings;
  settings.unit = 17;
  settings.baudRate = 19200;
  settings.parity = 'E';
  settings.trace = false;
  Dtu dtu(simulated.devicePath().c_str(), settings);
  ASSERT_FALSE(dtu.empty());
  const auto requests = simulated.requests();
  ASSERT_GE(requests.size(), 2U);
  EXPECT_EQ(requests[0], plant::holding(0x4000, 19, 17));
  // The SunSpec block is read from the unit after the DTU's own: 18 for 17, as 102 for the default
  // 101.
  EXPECT_EQ(requests[1], plant::holding(0, 20, 18));
}

TEST(DtuSettings, TimeOutsReachTheLibraryAndZeroKeepsItsOwn) {
  sim::SimulatedDtu simulated;
  // Opens a new Dtu for each call and reads the values back from its libmodbus context: seconds
  // and microseconds of the response time-out, then of the byte time-out.
  auto timeoutsOf = [&](const DtuSettings& settings) {
    Dtu dtu(simulated.devicePath().c_str(), settings);
    uint32_t seconds[2] = {};
    uint32_t micros[2] = {};
    modbus_get_response_timeout(dtu.context(), &seconds[0], &micros[0]);
    modbus_get_byte_timeout(dtu.context(), &seconds[1], &micros[1]);
    return std::vector<uint32_t>{seconds[0], micros[0], seconds[1], micros[1]};
  };
  DtuSettings settings;
  settings.trace = false;
  // 500000 microseconds are libmodbus's own default for both, which untouched settings leave in
  // place.
  EXPECT_EQ(timeoutsOf(settings), (std::vector<uint32_t>{0, 500000, 0, 500000}));
  settings.responseTimeout = std::chrono::milliseconds(1250);
  settings.byteTimeout = std::chrono::milliseconds(30);
  // libmodbus takes whole seconds and a remainder below one million microseconds, so 1250 ms must
  // be split into 1 s and 250000 µs; 30 ms is 0 s and 30000 µs.
  EXPECT_EQ(timeoutsOf(settings), (std::vector<uint32_t>{1, 250000, 0, 30000}));
  settings.byteTimeout = std::chrono::milliseconds(-1);
  EXPECT_NE(settings.problem(), "");
}

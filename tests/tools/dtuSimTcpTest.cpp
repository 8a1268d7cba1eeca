// dtu-sim serving Modbus TCP beside its pseudo-terminal, read by mbpoll (a
// client that is not ours) and by dtuctl, and its refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "addressLock/addressLock.h"
#include "childProcess.h"
#include "toolPaths.h"

namespace {

using namespace std::chrono_literals;

// dtu-sim with --listen: the device path and the TCP address it printed.
struct ListeningSimulator {
  explicit ListeningSimulator(const std::string& listen)
      : process(toolPath::dtuSim, {"--listen", listen, "--time", "12:00"}) {
    devicePath = process.readLine(10s).value_or("");
    tcpAddress = process.readLine(10s).value_or("");
  }
  child::Background process;
  std::string devicePath;
  std::string tcpAddress;
};

std::string portOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

TEST(DtuSimTcp, ServesTheSamePlantOverTcpAsOnItsPseudoTerminal) {
  ListeningSimulator simulator("127.0.0.1:0");
  ASSERT_EQ(simulator.tcpAddress.rfind("tcp://127.0.0.1:", 0), 0u) << simulator.tcpAddress;
  ASSERT_NE(portOf(simulator.tcpAddress), "0");

  // The marker and serial words of the first port block, over Modbus TCP.
  const auto polled =
      child::run(toolPath::mbpoll, {"-m", "tcp", "-p", portOf(simulator.tcpAddress), "-a", "101",
                                    "-t", "3", "-r", "16385", "-c", "4", "-1", "127.0.0.1"});
  ASSERT_EQ(polled.status, 0) << polled.out << polled.err;
  EXPECT_NE(polled.out.find("[16385]: \t12"), std::string::npos) << polled.out;

  // Both links list the same plant (the values move with the simulated
  // sun, so the serial numbers are compared).
  auto serialsIn = [](const std::string& listing) {
    std::vector<std::string> serials;
    for (const auto& line : child::lines(listing)) {
      if (line.rfind("  Microinverter: ", 0) == 0) {
        serials.push_back(line);
      }
    }
    return serials;
  };
  const auto overTcp = child::run(toolPath::dtuctl, {"--device", simulator.tcpAddress, "list"});
  // dtuctl leaves the lock file of the address, as programs sharing a DTU must.
  unlink(AddressLock::lockFileFor(simulator.tcpAddress).c_str());
  const auto overPty = child::run(toolPath::dtuctl, {"--device", simulator.devicePath, "list"});
  ASSERT_EQ(overTcp.status, 0) << overTcp.err;
  ASSERT_EQ(overPty.status, 0) << overPty.err;
  EXPECT_EQ(serialsIn(overTcp.out).size(), 3u) << overTcp.out;
  EXPECT_EQ(serialsIn(overTcp.out), serialsIn(overPty.out));

  simulator.process.signal(SIGTERM);
  const auto stopped = simulator.process.wait(10s);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

TEST(DtuSimTcp, RefusesAListenAddressItCannotUse) {
  ListeningSimulator first("127.0.0.1:0");
  ASSERT_FALSE(first.tcpAddress.empty());
  struct Case {
    std::string listen;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"1502", 2, "bad value '1502' for --listen"},
      {"127.0.0.1:65536", 2, "for --listen"},
      {"::1:1502", 2, "for --listen"},
      {"127.0.0.1:" + portOf(first.tcpAddress), 1, "Address already in use"},
      {"no-such-host.invalid:1502", 1, "cannot find the host no-such-host.invalid"},
  };
  for (const Case& c : cases) {
    const auto outcome = child::run(toolPath::dtuSim, {"--listen", c.listen});
    EXPECT_EQ(outcome.status, c.status) << c.listen << ": " << outcome.err;
    const auto lines = child::lines(outcome.err);
    ASSERT_EQ(lines.size(), 1u) << c.listen << ": " << outcome.err;
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
  }
}

}  // namespace

// Link addresses: a serial device path or tcp://HOST[:PORT], read once for
// the library and every tool.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "hoymiles/dtu.h"
#include "hoymiles/linkAddress.h"

namespace {

// Each row is parsed and then printed back through text(), so the table also fixes the normal
// form: a missing port becomes 502, the port 0502 loses its zero, and an IPv6 host gets its
// brackets back.
TEST(LinkAddress, ReadsDevicePathsAndTcpAddresses) {
  struct Case {
    const char* text;
    bool tcp;
    // The path for a serial row, the host for a TCP row; an IPv6 host stands here without its
    // brackets.
    const char* deviceOrHost;
    const char* port;
    const char* canonical;
  };
  const std::vector<Case> cases = {
      {"/dev/ttyUSB0", false, "/dev/ttyUSB0", "", "/dev/ttyUSB0"},
      {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", false,
       "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "",
       "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"},
      {"tcp://192.168.1.40", true, "192.168.1.40", "502", "tcp://192.168.1.40:502"},
      {"tcp://dtu.local:1502", true, "dtu.local", "1502", "tcp://dtu.local:1502"},
      {"tcp://127.0.0.1:0502", true, "127.0.0.1", "502", "tcp://127.0.0.1:502"},
      {"tcp://[::1]", true, "::1", "502", "tcp://[::1]:502"},
      {"tcp://[fd00::5]:65535", true, "fd00::5", "65535", "tcp://[fd00::5]:65535"},
  };
  for (const Case& c : cases) {
    const ParsedLinkAddress parsed = parseLinkAddress(c.text);
    // A row that does not parse ends the test here, because its address fields would mean nothing
    // to the checks below.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.problem;
    EXPECT_EQ(parsed.address.isTcp(), c.tcp) << c.text;
    EXPECT_EQ(c.tcp ? parsed.address.host : parsed.address.device, c.deviceOrHost) << c.text;
    if (c.tcp) {
      EXPECT_EQ(parsed.address.port, c.port) << c.text;
    }
    EXPECT_EQ(parsed.address.text(), c.canonical) << c.text;
  }
}

TEST(LinkAddress, NamesWhatIsWrongWithABadAddress) {
  struct Case {
    const char* text;
    // Only a fragment of the message is compared, so its wording can change as long as the
    // fragment stays in it.
    const char* problemMentions;
  };
  const std::vector<Case> cases = {
      {"", "empty"},
      {"tcp://", "no host"},
      {"tcp://:502", "no host"},
      {"tcp://host:99999", "1 to 65535"},
      {"tcp://host:0", "1 to 65535"},
      {"tcp://host:http", "1 to 65535"},
      {"tcp://host:", "no port"},
      {"tcp://fd00::5", "brackets"},
      {"tcp://[fd00::5", "closing ]"},
      {"tcp://[::1]x", "after the host"},
      {"tcp://dtu/modbus", "not a host"},
      {"tcp://user@dtu", "not a host"},
      {"udp://dtu:502", "unknown kind"},
      {"rtu:///dev/ttyUSB0", "unknown kind"},
  };
  for (const Case& c : cases) {
    const ParsedLinkAddress parsed = parseLinkAddress(c.text);
    EXPECT_FALSE(parsed.ok()) << "'" << c.text << "' was taken";
    EXPECT_NE(parsed.problem.find(c.problemMentions), std::string::npos)
        << c.text << ": " << parsed.problem;
  }
}

TEST(LinkAddress, AnUnknownHostIsToldApartFromAnAddressThatResolves) {
  // A numeric host needs no name lookup and a device path has no host at all, so both give an
  // empty problem.
  EXPECT_EQ(hostLookupProblem(parseLinkAddress("tcp://127.0.0.1:1502").address), "");
  EXPECT_EQ(hostLookupProblem(parseLinkAddress("/dev/ttyUSB0").address), "");
  // .invalid never resolves (RFC 6761), with or without a name service.
  const std::string problem =
      hostLookupProblem(parseLinkAddress("tcp://no-such-dtu.invalid").address);
  EXPECT_NE(problem.find("cannot find the host no-such-dtu.invalid"), std::string::npos) << problem;
}

TEST(LinkAddress, ContextsAreMadeForTheKindOfLink) {
  DtuSettings settings;
  modbus_t* tcp = newLinkContext("tcp://127.0.0.1:1502", settings);
  ASSERT_NE(tcp, nullptr);
  // The MBAP header, as opposed to an RTU frame's unit byte.
  EXPECT_EQ(modbus_get_header_length(tcp), 7);
  modbus_free(tcp);

  // The device need not exist: libmodbus opens the line in modbus_connect, not when the RTU
  // context is made.
  modbus_t* serial = newLinkContext("/dev/ttyUSB9", settings);
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(modbus_get_header_length(serial), 1);
  modbus_free(serial);

  // Cleared first, so that the EINVAL below must come from this call and not from an earlier one.
  errno = 0;
  EXPECT_EQ(newLinkContext("tcp://", settings), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace

#ifndef HOYMILES_LINK_ADDRESS_H
#define HOYMILES_LINK_ADDRESS_H

#include <modbus/modbus.h>

#include <chrono>
#include <string>

struct DtuSettings;

// The three ways to reach a DTU all come down to two link addresses:
// - a serial device path ("/dev/ttyUSB0", or the pseudo-terminal that socat
//   links to a serial server's TCP port), for Modbus RTU;
// - "tcp://HOST[:PORT]" for a DTU that serves Modbus TCP itself (port 502
//   unless given; an IPv6 address in brackets: "tcp://[fd00::5]:502").
// Both reach the same units: the DTU's, and its SunSpec block on the next.
struct LinkAddress {
  enum class Kind { serialDevice, modbusTcp };

  Kind kind = Kind::serialDevice;
  // The device path of a serial line.
  std::string device;
  // The host (a name or a numeric address, without brackets) and the port
  // of a Modbus TCP server.
  std::string host;
  std::string port = "502";

  bool isTcp() const { return kind == Kind::modbusTcp; }
  // The address as a user writes it: the device path, or "tcp://HOST:PORT".
  std::string text() const;
};

struct ParsedLinkAddress {
  LinkAddress address;
  // What is wrong with the text, or empty when it is an address.
  std::string problem;

  bool ok() const { return problem.empty(); }
};

// Reads a link address. Anything with "://" is a network address; only
// tcp:// is known. Problems: an empty address, tcp:// without a host, a port
// outside 1..65535, an IPv6 address without brackets, another scheme.
ParsedLinkAddress parseLinkAddress(const std::string& text);

// True when `text` is a Modbus TCP address (tcp://...), even a malformed
// one; false for a serial device path.
bool isNetworkAddress(const std::string& text);

// Why the host of a Modbus TCP address cannot be reached by name (an
// unknown host, no name service), or empty when it resolves. Empty for a
// serial device. Asked before connecting, since libmodbus reports an
// unknown host as a refused connection.
std::string hostLookupProblem(const LinkAddress& address);

// Tries a connection to a Modbus TCP address and closes it again: 0 when
// the server accepted it within `timeout`, otherwise the errno of the
// failure (ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ...; EHOSTDOWN for a host
// that does not resolve). 0 for a serial device. Lets a program say why it
// cannot reach the DTU before the library tries.
int connectionError(const LinkAddress& address, std::chrono::milliseconds timeout);

// A libmodbus context for `text`, not yet connected: a TCP context for a
// tcp:// address, otherwise an RTU context with the serial settings of
// `settings`, asked for RS-485 mode. nullptr with errno EINVAL for a text
// that is no address, or the library's errno when it refuses.
modbus_t* newLinkContext(const char* text, const DtuSettings& settings);

// Brings a Modbus TCP connection back when it is gone: the peer closed it
// (a DTU that restarted), it failed, or it was closed here. Does nothing on
// a serial line or a connection that is up. False, with errno, when a new
// connection could not be made; the next call tries again.
bool restoreDroppedConnection(modbus_t* modbus);

#endif

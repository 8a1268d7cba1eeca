/*
 * Turns the text of a link address into a serial device path or a TCP host and port, and builds
 * the Modbus context that talks over it. The parser is the single way in: newLinkContext and
 * isNetworkAddress both go through it, and a refusal comes back as a sentence in the problem
 * field. Two probes, one for the name lookup and one for a trial connect, work on a parsed address
 * without any Modbus context. The last step of the path acts on an existing context and reconnects
 * a TCP link whose peer has gone.
 */
#include "linkAddress.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "dtu.h"

namespace {

const std::string tcpScheme = "tcp://";
// What modbus_get_header_length answers for a TCP context (the MBAP
// header); an RTU context answers 1, its unit byte.
constexpr int mbapHeaderLength = 7;

// The empty check is needed because find_first_not_of also answers npos for an empty text.
bool isDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Characters that no host name or numeric address holds, and that show a
// mistyped address (a path, a user name, a query) rather than a host.
bool hasForeignCharacter(const std::string& host) {
  // A colon is not in the list, because a host taken out of brackets is an IPv6 address and holds
  // colons.
  return host.find_first_of("/@?#\\ \t") != std::string::npos;
}

// Expects a text that starts with tcpScheme. The kind is set before the checks, so a refused
// address still carries modbusTcp beside its problem; host and port are stored only once they have
// passed.
ParsedLinkAddress tcpAddress(const std::string& text) {
  ParsedLinkAddress parsed;
  parsed.address.kind = LinkAddress::Kind::modbusTcp;
  const std::string rest = text.substr(tcpScheme.size());
  std::string host;
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) {
      parsed.problem = "the IPv6 address in " + text + " has no closing ]";
      return parsed;
    }
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      parsed.problem = "unexpected text after the host in " + text;
      return parsed;
    }
    port = after.empty() ? "" : after.substr(1);
    if (!after.empty() && port.empty()) {
      parsed.problem = "no port after the colon in " + text;
      return parsed;
    }
  } else {
    const auto colon = rest.find(':');
    // A second colon means a bare IPv6 address, where "::1:502" could be an address with a port or
    // one longer address.
    if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos) {
      parsed.problem = "put the IPv6 address of " + text + " in brackets (tcp://[ADDRESS]:PORT)";
      return parsed;
    }
    // Without a colon the position is npos, and substr then takes the whole rest as the host.
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) {
        parsed.problem = "no port after the colon in " + text;
        return parsed;
      }
    }
  }
  if (host.empty()) {
    parsed.problem = text + " names no host (write tcp://HOST or tcp://HOST:PORT)";
    return parsed;
  }
  if (hasForeignCharacter(host)) {
    parsed.problem = "'" + host + "' in " + text + " is not a host name or address";
    return parsed;
  }
  // With no port in the text, address.port keeps the value it was constructed with.
  if (!port.empty()) {
    // The order matters: digits only and at most five of them mean that std::stoi sees 99999 at
    // most and cannot throw.
    const bool inRange =
        isDigits(port) && port.size() <= 5 && std::stoi(port) >= 1 && std::stoi(port) <= 65535;
    if (!inRange) {
      parsed.problem = "port '" + port + "' in " + text + " is not a number from 1 to 65535";
      return parsed;
    }
    // Written back from the number, so leading zeros go: "00502" becomes "502".
    parsed.address.port = std::to_string(std::stoi(port));
  }
  parsed.address.host = host;
  return parsed;
}

// Whether a connected socket can still carry a transaction: no pending
// error, and the peer has not closed or reset it.
bool connectionIsUp(int fd) {
  // Reading SO_ERROR also clears it, so a pending error is seen once.
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return false;
  }
  // A zero time-out makes poll answer at once. POLLRDHUP has to be asked for, while the other
  // three flags are reported unasked.
  pollfd socket{fd, POLLRDHUP, 0};
  if (poll(&socket, 1, 0) < 0) {
    return false;
  }
  return (socket.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace

std::string LinkAddress::text() const {
  if (!isTcp()) {
    return device;
  }
  const bool ipv6 = host.find(':') != std::string::npos;
  return tcpScheme + (ipv6 ? "[" + host + "]" : host) + ":" + port;
}

ParsedLinkAddress parseLinkAddress(const std::string& text) {
  if (text.compare(0, tcpScheme.size(), tcpScheme) == 0) {
    return tcpAddress(text);
  }
  ParsedLinkAddress parsed;
  if (text.find("://") != std::string::npos) {
    parsed.problem = "unknown kind of link address " + text +
                     " (give a serial device path or tcp://HOST[:PORT])";
    return parsed;
  }
  if (text.empty()) {
    parsed.problem = "the link address is empty (give a serial device path or tcp://HOST[:PORT])";
    return parsed;
  }
  parsed.address.device = text;
  return parsed;
}

// Answers an empty text when the name resolves, and for a serial device, which has no host. It
// blocks for as long as the system's resolver takes.
std::string hostLookupProblem(const LinkAddress& address) {
  if (!address.isTcp()) {
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
  if (found != nullptr) {
    freeaddrinfo(found);
  }
  if (rc == 0) {
    return {};
  }
  return "cannot find the host " + address.host + ": " + gai_strerror(rc);
}

// Answers 0 or an errno value as its result. The time-out holds for each address tried, not for
// the lookup or the sum: a host with two unresponsive addresses can take twice as long.
int connectionError(const LinkAddress& address, std::chrono::milliseconds timeout) {
  if (!address.isTcp()) {
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) != 0) {
    return EHOSTDOWN;
  }
  int error = ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      // The socket is non-blocking, so this only means that the connect is under way. It has ended
      // once the socket is writable, and SO_ERROR then overwrites error with the outcome, 0 for
      // success.
      if (error == EINPROGRESS) {
        pollfd pending{fd, POLLOUT, 0};
        const int ready = poll(&pending, 1, static_cast<int>(timeout.count()));
        socklen_t size = sizeof error;
        if (ready <= 0) {
          error = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
          error = errno;
        }
      }
    }
    // Closed even after a success, since this is only a trial; the Modbus context makes its own
    // connection. When every address fails, the error of the last one is answered.
    close(fd);
    if (error == 0) {
      break;
    }
  }
  freeaddrinfo(found);
  return error;
}

// The context comes back unconnected, and the caller must free it. A null text is treated as an
// empty one and refused with EINVAL; the serial settings play no part for a TCP address.
modbus_t* newLinkContext(const char* text, const DtuSettings& settings) {
  const ParsedLinkAddress parsed = parseLinkAddress(text != nullptr ? text : "");
  if (!parsed.ok()) {
    errno = EINVAL;
    return nullptr;
  }
  const LinkAddress& address = parsed.address;
  if (address.isTcp()) {
    return modbus_new_tcp_pi(address.host.c_str(), address.port.c_str());
  }
  modbus_t* modbus = modbus_new_rtu(address.device.c_str(), settings.baudRate, settings.parity,
                                    settings.dataBits, settings.stopBits);
  if (modbus != nullptr) {
    // Asked before the port is open, so the library refuses it and the
    // adapter keeps direction control; kept for lines where it takes.
    modbus_rtu_set_serial_mode(modbus, MODBUS_RTU_RS485);
  }
  return modbus;
}

// True also for a null or serial context, where there is no connection to restore, so it does not
// prove that the link works. The same context is reconnected, so pointers to it stay valid.
bool restoreDroppedConnection(modbus_t* modbus) {
  if (modbus == nullptr || modbus_get_header_length(modbus) != mbapHeaderLength) {
    return true;
  }
  const int fd = modbus_get_socket(modbus);
  if (fd >= 0 && connectionIsUp(fd)) {
    return true;
  }
  // Whatever the old connection still held belongs to requests that are
  // over; a new one starts clean.
  modbus_close(modbus);
  return modbus_connect(modbus) == 0;
}

bool isNetworkAddress(const std::string& text) { return parseLinkAddress(text).address.isTcp(); }

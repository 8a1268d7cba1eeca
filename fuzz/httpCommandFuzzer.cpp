// What our HTTP handlers read of a command request, from any bytes: the
// Authorization header through the bearer token, the serial number of the
// path and the JSON body, then the payload it gives through the same reading
// as an MQTT command. The input is the three parts separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/bearerToken.h"
#include "http/commandBody.h"
#include "service/commandPath.h"

namespace {

const std::string secret = "s3cr3t-token";

// The next part up to a NUL byte, or the rest.
std::string part(const std::string& input, std::size_t& at) {
  const std::size_t end = std::min(input.find('\0', at), input.size());
  std::string taken = input.substr(at, end - at);
  at = end < input.size() ? end + 1 : end;
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  const std::string authorization = part(input, at);
  const std::string serialText = part(input, at);
  const std::string body = input.substr(at);

  static const BearerToken token(secret);
  static const BearerToken nobody("");
  // Only the scheme and the exact secret are let in; an empty secret
  // admits no one at all.
  const bool admitted = token.admits(authorization);
  const bool exact = authorization == "Bearer " + secret;
  if (admitted && authorization.find(secret) == std::string::npos) {
    std::abort();
  }
  if (exact && !admitted) {
    std::abort();
  }
  if (nobody.admits(authorization)) {
    std::abort();
  }

  const auto serial = parseSerial(serialText);
  if (serial && (*serial < 0 || std::to_string(*serial).size() > serialText.size())) {
    std::abort();
  }

  std::string problem;
  const auto payload = payloadOf(body, problem);
  if (payload.has_value() == !problem.empty()) {
    std::abort();
  }
  if (payload) {
    for (const CommandKind kind : {CommandKind::limit, CommandKind::power}) {
      const ParsedValue parsed = parseCommandValue(kind, *payload);
      if (parsed.value && kind == CommandKind::limit &&
          (*parsed.value < 0 || *parsed.value > 100)) {
        std::abort();
      }
    }
  }
  return 0;
}

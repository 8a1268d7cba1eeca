// What the object model writes on std::cout or std::cerr during a call.
#ifndef HOYMILES_SOAK_STREAM_CAPTURE_H
#define HOYMILES_SOAK_STREAM_CAPTURE_H

#include <ostream>
#include <sstream>
#include <string>

namespace soak {

// Swaps the stream's buffer for the length of the call; restored even when
// the call throws.
template <typename Call>
std::string captured(std::ostream& stream, Call&& call) {
  std::ostringstream text;
  struct Restore {
    std::ostream& stream;
    std::streambuf* buffer;
    ~Restore() { stream.rdbuf(buffer); }
  } restore{stream, stream.rdbuf(text.rdbuf())};
  call();
  stream.flush();
  return text.str();
}

}  // namespace soak

#endif

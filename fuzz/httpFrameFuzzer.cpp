// Where the first HTTP request in any bytes ends, as the server's gate reads
// it before a worker sees the request: a whole request lies within the
// bytes and keeps to the bounds; more bytes never make a whole request
// incomplete again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/requestFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const RequestFrameLimits limits{2048, 256};
  const RequestFrame frame = frameRequest(bytes, limits);
  if (frame.state == RequestFrame::State::whole) {
    if (frame.length == 0 || frame.length > size ||
        frame.length > limits.headBytes + 2 * limits.bodyBytes + 4096) {
      std::abort();
    }
    // The request alone frames the same way.
    const RequestFrame alone = frameRequest(bytes.substr(0, frame.length), limits);
    if (alone.state != RequestFrame::State::whole || alone.length != frame.length) {
      std::abort();
    }
  }
  // A prefix is never more than incomplete where the whole is whole.
  if (frame.state == RequestFrame::State::whole && size > 0) {
    const RequestFrame shorter = frameRequest(bytes.substr(0, frame.length - 1), limits);
    if (shorter.state == RequestFrame::State::whole) {
      std::abort();
    }
  }
  return 0;
}

#ifndef HOYMILES_HTTP_REQUEST_FRAME_H
#define HOYMILES_HTTP_REQUEST_FRAME_H

#include <cstddef>
#include <string_view>

// Where the first HTTP/1.1 request in a connection's bytes ends, read from
// its head alone: the blank line that ends the head, then a body of
// Content-Length bytes or of chunks up to the last one. The server hands a
// request to a worker only once it is whole, so that no worker ever waits
// for a client that sends slowly.
struct RequestFrame {
  enum class State {
    // More bytes are needed.
    incomplete,
    // `length` bytes hold the request, head and body.
    whole,
    // The head is longer than its bound.
    headTooLarge,
    // The body (as declared, or as its chunks add up) is longer than its bound.
    bodyTooLarge,
    // A head that no request can have: a Content-Length that is no number
    // or given twice with two values, a Transfer-Encoding other than
    // chunked or beside a Content-Length (the two would frame the body in
    // two ways), a chunk size that is no number.
    malformed,
  };
  State state = State::incomplete;
  std::size_t length = 0;
};

struct RequestFrameLimits {
  std::size_t headBytes = 16 * 1024;
  std::size_t bodyBytes = 1024;
};

RequestFrame frameRequest(std::string_view bytes, const RequestFrameLimits& limits);

#endif

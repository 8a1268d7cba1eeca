// Where a request ends, read from its head: what the server waits for before
// a worker sees the request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/requestFrame.h"

namespace {

using State = RequestFrame::State;

// `length` is compared only when `state` is `whole`; the other rows just carry a 0 there.
struct Case {
  const char* what;
  std::string bytes;
  State state;
  std::size_t length;  // for a whole request
};

// Frames each row on its own with the default limits. A whole request must also give its exact
// size, from the first byte of the head to the last of the body, without any bytes of a request
// that follows.
TEST(RequestFrame, TellsAWholeRequestFromAPartAndFromOneThatCannotBe) {
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The 12 announced here is the size of {"value": 5}, which the rows below append whole or cut
  // off.
  const std::string post = "POST /api/plant/limit HTTP/1.1\r\nContent-Length: 12\r\n\r\n";
  const std::string chunked = "POST /x HTTP/1.1\r\ntransfer-encoding: Chunked\r\n\r\n";
  // The lengths given as numbers can be counted out. The request with content-LENGTH has 17 + 19 +
  // 2 bytes of head and 2 of body, 40 in all. After the chunked head come 10 + 6 + 3 + 2 = 21
  // bytes, or 3 + 4 + 3 + 10 + 2 = 22 with the trailer. Chunk sizes are hexadecimal, so 401 means
  // 1025, the same size that is refused as a Content-Length.
  const std::vector<Case> cases = {
      {"nothing yet", "", State::incomplete, 0},
      {"a head without its blank line", "GET / HTTP/1.1\r\nHost: a\r\n", State::incomplete, 0},
      {"a whole GET", get, State::whole, get.size()},
      {"a GET and the start of the next", get + "GET /", State::whole, get.size()},
      {"a body still coming", post + "{\"value\"", State::incomplete, 0},
      {"a whole body", post + "{\"value\": 5}", State::whole, post.size() + 12},
      {"the name in another case", "POST / HTTP/1.1\r\ncontent-LENGTH: 2\r\n\r\n{}", State::whole,
       40},
      {"a body over the bound, refused before it comes",
       "POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", State::bodyTooLarge, 0},
      {"two lengths that differ",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", State::malformed, 0},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       State::malformed, 0},
      {"a length and chunks",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       State::malformed, 0},
      {"a coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       State::malformed, 0},
      {"chunks still coming", chunked + "4\r\nabcd\r\n", State::incomplete, 0},
      {"chunks to the last", chunked + "4;name=x\r\nabcd\r\n0\r\n\r\n", State::whole,
       chunked.size() + 21},
      {"chunks with a trailer", chunked + "2\r\nab\r\n0\r\nX-Sum: 1\r\n\r\n", State::whole,
       chunked.size() + 22},
      {"a chunk size that is no number", chunked + "zz\r\nab\r\n", State::malformed, 0},
      {"a chunk without its line end", chunked + "2\r\nabcd\r\n", State::malformed, 0},
      {"chunks over the bound", chunked + "401\r\n", State::bodyTooLarge, 0},
      {"a head over the bound", "GET / HTTP/1.1\r\nX: " + std::string(17000, 'a'),
       State::headTooLarge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RequestFrame frame = frameRequest(c.bytes, RequestFrameLimits{});
    EXPECT_EQ(frame.state, c.state);
    if (c.state == State::whole) {
      EXPECT_EQ(frame.length, c.length);
    }
  }
}

}  // namespace

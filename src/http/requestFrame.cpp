/*
 * Decides from the bytes received so far whether they hold one whole HTTP/1 request and, if so,
 * where it ends. The head is bounded and scanned first, because its headers settle how the body is
 * measured: by a length, by chunks, or as empty. Nothing is kept between calls, so each one starts
 * again from the first byte. The number returned beside the state is an end offset only when the
 * request is whole, and 0 otherwise. Limits are checked before more bytes are asked for, so an
 * oversized request is refused early.
 */
#include "http/requestFrame.h"

#include <cctype>
#include <optional>
#include <string>

namespace {

using State = RequestFrame::State;

// What chunk sizes, extensions and line ends may add to a chunked body's
// data before the body counts as too large.
constexpr std::size_t chunkOverheadBytes = 4096;

// Compares without regard to case. The cast matters: std::tolower is undefined for negative char
// values.
bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Digits only: a sign, an inner space or empty text gives nullopt. Fifteen digits at most keep the
// sum far from overflowing a 64-bit size.
std::optional<std::size_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 15) {
    return std::nullopt;
  }
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// Eight digits at most, so the value stays within 32 bits. "1a" gives 1 * 16 + 10 = 26.
std::optional<std::size_t> hexadecimal(std::string_view text) {
  if (text.empty() || text.size() > 8) {
    return std::nullopt;
  }
  std::size_t value = 0;
  for (const char c : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::size_t>(digit);
  }
  return value;
}

// The chunked body that starts at `start`: where it ends, after the last
// chunk and the trailer's blank line.
RequestFrame chunkedBody(std::string_view bytes, std::size_t start,
                         const RequestFrameLimits& limits) {
  std::size_t at = start;
  std::size_t data = 0;
  for (;;) {
    if (at - start > limits.bodyBytes + chunkOverheadBytes) {
      return {State::bodyTooLarge, 0};
    }
    const auto lineEnd = bytes.find("\r\n", at);
    if (lineEnd == std::string_view::npos) {
      // Without this check, a size line that never ends would be waited for without bound.
      return {bytes.size() - start > limits.bodyBytes + chunkOverheadBytes ? State::bodyTooLarge
                                                                           : State::incomplete,
              0};
    }
    std::string_view sizeLine = bytes.substr(at, lineEnd - at);
    // An extension after ';' is dropped: "1a;x=y" leaves "1a". With no ';', substr takes the whole
    // line.
    sizeLine = trimmed(sizeLine.substr(0, sizeLine.find(';')));
    const auto size = hexadecimal(sizeLine);
    if (!size) {
      return {State::malformed, 0};
    }
    at = lineEnd + 2;
    if (*size == 0) {
      // Trailer lines, then a blank one.
      for (;;) {
        const auto end = bytes.find("\r\n", at);
        if (end == std::string_view::npos) {
          return {bytes.size() - start > limits.bodyBytes + chunkOverheadBytes ? State::bodyTooLarge
                                                                               : State::incomplete,
                  0};
        }
        // A line end right at the start of a line is the blank one that closes the body.
        if (end == at) {
          return {State::whole, end + 2};
        }
        at = end + 2;
        if (at - start > limits.bodyBytes + chunkOverheadBytes) {
          return {State::bodyTooLarge, 0};
        }
      }
    }
    // The sum is checked before the chunk has arrived, so its size line alone is enough to refuse
    // it.
    data += *size;
    if (data > limits.bodyBytes) {
      return {State::bodyTooLarge, 0};
    }
    // The 2 is the line end that must follow the data, which is compared next.
    if (bytes.size() < at + *size + 2) {
      return {State::incomplete, 0};
    }
    if (bytes.compare(at + *size, 2, "\r\n") != 0) {
      return {State::malformed, 0};
    }
    // For "4\r\nWiki\r\n0\r\n\r\n" from offset 0, the data starts at 3 and the next size line at 3
    // + 4 + 2 = 9; the zero chunk then ends the body at 14.
    at += *size + 2;
  }
}

}  // namespace

RequestFrame frameRequest(std::string_view bytes, const RequestFrameLimits& limits) {
  const auto headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos || headEnd + 4 > limits.headBytes) {
    // The head is too large if its end was found past the limit, or if more bytes than the limit
    // came without one.
    const bool tooLong = headEnd != std::string_view::npos || bytes.size() > limits.headBytes;
    return {tooLong ? State::headTooLarge : State::incomplete, 0};
  }
  const std::size_t bodyStart = headEnd + 4;

  std::optional<std::size_t> contentLength;
  bool chunked = false;
  bool otherCoding = false;
  // The request line first, then one header a line.
  std::size_t at = bytes.find("\r\n");
  // The last header's line end is the one at headEnd, which stops the loop. With no headers, the
  // request line's end is already there and the loop never runs.
  while (at < headEnd) {
    at += 2;
    const auto end = bytes.find("\r\n", at);
    const std::string_view line = bytes.substr(at, end - at);
    at = end;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (sameWord(name, "Content-Length")) {
      const auto length = decimal(value);
      // A repeated length is accepted only when it has the same value.
      if (!length || (contentLength && *contentLength != *length)) {
        return {State::malformed, 0};
      }
      contentLength = length;
    } else if (sameWord(name, "Transfer-Encoding")) {
      // The last coding must be chunked, and only chunked is spoken here.
      if (sameWord(value, "chunked")) {
        chunked = true;
      } else {
        otherCoding = true;
      }
    }
  }
  // Chunks and a length together could give two different ends for one body.
  if (otherCoding || (chunked && contentLength)) {
    return {State::malformed, 0};
  }
  if (chunked) {
    return chunkedBody(bytes, bodyStart, limits);
  }
  // Without a length the body is empty and the request ends with its head.
  const std::size_t body = contentLength.value_or(0);
  if (body > limits.bodyBytes) {
    return {State::bodyTooLarge, 0};
  }
  if (bytes.size() < bodyStart + body) {
    return {State::incomplete, 0};
  }
  // Bytes past this offset are not part of the request.
  return {State::whole, bodyStart + body};
}

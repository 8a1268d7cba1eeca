#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// Cuts the byte stream that arrives on the line into request frames.
//
// Frames of a function with a fixed length (0x03, 0x04, 0x06) are recognised
// as soon as their bytes are there and their CRC matches, so back-to-back
// requests are answered without waiting. Frames of other functions have no
// known length and end at a silence on the line. Bytes that do not start a
// frame with a valid CRC are dropped one at a time, which resynchronises on
// the next good frame after garbage or a corrupted request.
// Pure: no I/O and no clock; the owner says when the line fell silent.
class RequestAssembler {
 public:
  // Longest RTU frame; a pending unknown-length frame never grows past it.
  static constexpr std::size_t maxFrameSize = 256;

  // Appends bytes read from the line.
  void feed(const std::uint8_t* data, std::size_t size);

  // Next frame with a valid CRC that is complete already, if any.
  std::optional<std::vector<std::uint8_t>> nextFrame();

  // The line was silent for a frame gap: returns every frame the pending
  // bytes hold, taken as ended, and drops the rest.
  std::vector<std::vector<std::uint8_t>> endOfBurst();

  // True while bytes wait for more bytes or for a silence.
  bool hasPendingBytes() const;

  // Drops the pending bytes (they are not counted as discarded).
  void clear();

  // Bytes dropped so far because they were not part of a valid frame.
  std::uint64_t discardedBytes() const;

 private:
  std::optional<std::vector<std::uint8_t>> scan(bool burstEnded);
  std::vector<std::uint8_t> take(std::size_t length);
  void dropFirstByte();

  std::vector<std::uint8_t> pending_;
  std::uint64_t discarded_ = 0;
};

}  // namespace sim

/*
 * Cuts a stream of bytes into request frames. feed() appends to pending_ and scan() works on its
 * front: it takes a frame off when length and CRC fit, or drops one byte and tries again from the
 * next, so noise ahead of a frame is skipped and counted. nextFrame() gives only frames whose
 * length follows from the function code; endOfBurst() settles the rest once the line has gone
 * silent.
 */
#include "simulator/requestAssembler.h"

#include "simulator/rtuFrame.h"

namespace sim {

void RequestAssembler::feed(const std::uint8_t* data, std::size_t size) {
  pending_.insert(pending_.end(), data, data + size);
}

std::optional<std::vector<std::uint8_t>> RequestAssembler::nextFrame() { return scan(false); }

std::vector<std::vector<std::uint8_t>> RequestAssembler::endOfBurst() {
  std::vector<std::vector<std::uint8_t>> frames;
  // scan(true) does not wait for more bytes, so it ends with pending_ empty.
  while (auto frame = scan(true)) {
    frames.push_back(std::move(*frame));
  }
  return frames;
}

bool RequestAssembler::hasPendingBytes() const { return !pending_.empty(); }

void RequestAssembler::clear() { pending_.clear(); }

std::uint64_t RequestAssembler::discardedBytes() const { return discarded_; }

std::optional<std::vector<std::uint8_t>> RequestAssembler::scan(bool burstEnded) {
  while (!pending_.empty()) {
    if (pending_.size() < 2) {
      if (!burstEnded) {
        return std::nullopt;
      }
      dropFirstByte();
      continue;
    }
    const std::size_t fixed = fixedRequestLength(pending_[1]);
    if (fixed != 0) {
      if (pending_.size() < fixed) {
        if (!burstEnded) {
          return std::nullopt;
        }
        // The silence means the missing bytes will not come, but a shorter frame may still start
        // further in.
        dropFirstByte();
        continue;
      }
      if (hasValidCrc(pending_.data(), fixed)) {
        return take(fixed);
      }
      // Only one byte goes, not all of them: the real frame may begin inside these bytes.
      dropFirstByte();
      continue;
    }
    // No length to go by: the frame is whatever came before the silence.
    if (pending_.size() > maxFrameSize) {
      dropFirstByte();
      continue;
    }
    if (!burstEnded) {
      return std::nullopt;
    }
    if (hasValidCrc(pending_.data(), pending_.size())) {
      return take(pending_.size());
    }
    dropFirstByte();
  }
  return std::nullopt;
}

std::vector<std::uint8_t> RequestAssembler::take(std::size_t length) {
  std::vector<std::uint8_t> frame(pending_.begin(),
                                  pending_.begin() + static_cast<std::ptrdiff_t>(length));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
  return frame;
}

void RequestAssembler::dropFirstByte() {
  pending_.erase(pending_.begin());
  ++discarded_;
}

}  // namespace sim

/*
 * Translates between Modbus RTU frames, which end in a CRC, and Modbus TCP ADUs, which start with
 * an MBAP header, and cuts a TCP byte stream into such ADUs. Both directions keep the unit and PDU
 * bytes as they are and swap only the wrapping. MbapAssembler buffers what feed brings until
 * nextAdu finds a complete ADU, and a bad header stops it for good.
 */
#include "simulator/mbapFrame.h"

#include <algorithm>

#include "simulator/rtuFrame.h"

namespace sim {

namespace {

constexpr std::size_t crcSize = 2;
// The length field counts the unit byte, which the header holds.
constexpr std::size_t bytesBeforeUnit = mbapHeaderSize - 1;
constexpr std::uint16_t shortestLength = 2;  // unit and function
constexpr std::uint16_t longestLength = maxMbapAduSize - bytesBeforeUnit;

void appendWord(std::vector<std::uint8_t>& bytes, std::uint16_t word) {
  bytes.push_back(static_cast<std::uint8_t>(word >> 8));
  bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

}  // namespace

// All fields are big-endian. Null or too few bytes give no header, which the assembler takes as a
// sign to wait for more; the values are not judged here.
std::optional<MbapHeader> parseMbapHeader(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < mbapHeaderSize) {
    return std::nullopt;
  }
  MbapHeader header;
  header.transactionId = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  header.protocolId = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
  header.length = static_cast<std::uint16_t>((data[4] << 8) | data[5]);
  header.unit = data[6];
  return header;
}

bool isValidMbapHeader(const MbapHeader& header) {
  return header.protocolId == 0 && header.length >= shortestLength &&
         header.length <= longestLength;
}

std::optional<std::vector<std::uint8_t>> rtuFrameOfAdu(const std::vector<std::uint8_t>& adu) {
  const auto header = parseMbapHeader(adu.data(), adu.size());
  // The size must match exactly, so trailing bytes are refused as well as missing ones. A read
  // request has length 6 and thus 12 bytes in all.
  if (!header || !isValidMbapHeader(*header) || adu.size() != bytesBeforeUnit + header->length) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> frame(adu.begin() + bytesBeforeUnit, adu.end());
  appendCrc(frame);
  return frame;
}

std::optional<std::vector<std::uint8_t>> aduOfRtuFrame(std::uint16_t transactionId,
                                                       const std::vector<std::uint8_t>& rtuFrame) {
  if (!hasValidCrc(rtuFrame.data(), rtuFrame.size())) {
    return std::nullopt;
  }
  // A frame with a valid CRC has at least these two bytes, so the subtraction cannot wrap.
  const std::size_t unitAndPdu = rtuFrame.size() - crcSize;
  if (unitAndPdu > longestLength) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> adu;
  adu.reserve(bytesBeforeUnit + unitAndPdu);
  appendWord(adu, transactionId);
  appendWord(adu, 0);
  appendWord(adu, static_cast<std::uint16_t>(unitAndPdu));
  adu.insert(adu.end(), rtuFrame.begin(), rtuFrame.end() - crcSize);
  return adu;
}

void MbapAssembler::feed(const std::uint8_t* data, std::size_t size) {
  if (!broken_ && data != nullptr) {
    pending_.insert(pending_.end(), data, data + size);
  }
}

// Returns one ADU per call and keeps the rest: of 17 bytes holding a 12-byte ADU, 5 stay pending.
// Call it until it returns nothing, since one feed may complete several.
std::optional<std::vector<std::uint8_t>> MbapAssembler::nextAdu() {
  if (broken_) {
    return std::nullopt;
  }
  const auto header = parseMbapHeader(pending_.data(), pending_.size());
  if (!header) {
    return std::nullopt;
  }
  if (!isValidMbapHeader(*header)) {
    // The length field is the only way to find the next header, so after a bad one the stream
    // cannot be picked up again. Later input is ignored.
    broken_ = true;
    pending_.clear();
    return std::nullopt;
  }
  const std::size_t size = bytesBeforeUnit + header->length;
  if (pending_.size() < size) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> adu(pending_.begin(), pending_.begin() + static_cast<long>(size));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(size));
  return adu;
}

}  // namespace sim

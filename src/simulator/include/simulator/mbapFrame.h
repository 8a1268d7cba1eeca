#pragma once

// Modbus TCP framing (the MBAP header): cutting a byte stream into request
// ADUs and turning the RTU frames of the rest of the simulator into ADUs and
// back. Pure functions on bytes, with no I/O, so they can be fed from a
// fuzzer, as rtuFrame is for the serial line.
//
// An ADU is the 7-byte header (transaction id, protocol id 0, length of what
// follows, unit) and the PDU (function and data). An RTU frame is the unit,
// the same PDU and a CRC, so the two convert into each other without looking
// at the PDU: the register model and the faults stay the same on both links.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

constexpr std::size_t mbapHeaderSize = 7;
// Header, then at most a 253-byte PDU.
constexpr std::size_t maxMbapAduSize = 260;

struct MbapHeader {
  std::uint16_t transactionId = 0;
  std::uint16_t protocolId = 0;
  // Bytes after the length field: the unit and the PDU.
  std::uint16_t length = 0;
  std::uint8_t unit = 0;
};

// The header at the start of `data`; empty when fewer than 7 bytes are
// there. Does not judge the fields (see isValidMbapHeader).
std::optional<MbapHeader> parseMbapHeader(const std::uint8_t* data, std::size_t size);

// True for a header a Modbus TCP client sends: protocol id 0 and a length
// that covers at least the unit and a function code and at most a whole PDU.
bool isValidMbapHeader(const MbapHeader& header);

// The RTU frame that carries the same request: unit, PDU, CRC. Empty when
// `adu` is not one whole ADU with a valid header.
std::optional<std::vector<std::uint8_t>> rtuFrameOfAdu(const std::vector<std::uint8_t>& adu);

// The ADU that carries the same reply as `rtuFrame` under `transactionId`:
// empty when `rtuFrame` is not a frame with a valid CRC (garbage, a spoiled
// reply), which has no MBAP form.
std::optional<std::vector<std::uint8_t>> aduOfRtuFrame(std::uint16_t transactionId,
                                                       const std::vector<std::uint8_t>& rtuFrame);

// Cuts the byte stream of one TCP connection into ADUs. Unlike a serial
// line, the stream has no silences and cannot resynchronise: once a header
// is not one a client sends, everything after it is suspect and the
// connection has to go (broken()).
class MbapAssembler {
 public:
  void feed(const std::uint8_t* data, std::size_t size);

  // The next whole ADU, if its bytes are all there.
  std::optional<std::vector<std::uint8_t>> nextAdu();

  // True once the stream held a header with a protocol id other than 0 or
  // an impossible length.
  bool broken() const { return broken_; }

  // Bytes that wait for the rest of their ADU.
  std::size_t pendingBytes() const { return pending_.size(); }

 private:
  std::vector<std::uint8_t> pending_;
  bool broken_ = false;
};

}  // namespace sim

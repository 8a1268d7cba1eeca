// The simulator's side of a Modbus TCP connection: any bytes, in any
// pieces, through the MBAP assembler and the conversions to and from RTU
// frames. Every ADU that comes out converts to an RTU frame with a valid
// CRC and back to the same bytes; the bytes fed in are all in ADUs, still
// pending, or behind a header that broke the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzzInput.h"
#include "simulator/mbapFrame.h"
#include "simulator/rtuFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> whole(data, data + size);
  if (const auto frame = sim::rtuFrameOfAdu(whole)) {
    if (!sim::hasValidCrc(frame->data(), frame->size())) {
      std::abort();
    }
  }
  (void)sim::aduOfRtuFrame(0x1234, whole);

  // Each piece: one byte for its length, then the bytes.
  fuzz::FuzzInput input(data, size);
  sim::MbapAssembler assembler;
  std::uint64_t fed = 0;
  std::uint64_t assembled = 0;
  while (!input.empty() && !assembler.broken()) {
    const std::vector<std::uint8_t> piece = input.bytes(input.byte() & 0x3F);
    assembler.feed(piece.data(), piece.size());
    fed += piece.size();
    while (auto adu = assembler.nextAdu()) {
      const auto frame = sim::rtuFrameOfAdu(*adu);
      if (!frame || !sim::hasValidCrc(frame->data(), frame->size())) {
        std::abort();
      }
      const auto header = sim::parseMbapHeader(adu->data(), adu->size());
      const auto back = sim::aduOfRtuFrame(header->transactionId, *frame);
      if (!back || *back != *adu) {
        std::abort();
      }
      assembled += adu->size();
    }
  }
  if (!assembler.broken() && assembled + assembler.pendingBytes() != fed) {
    std::abort();
  }
  return 0;
}

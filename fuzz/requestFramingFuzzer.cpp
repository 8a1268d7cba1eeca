// The simulator's side of the line: any bytes, in any pieces and with
// silences anywhere, through the request parser and the frame assembler.
// Every frame that comes out has a valid CRC and parses, and every byte fed
// in is either in a frame or counted as discarded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzzInput.h"
#include "simulator/requestAssembler.h"
#include "simulator/rtuFrame.h"

namespace {

void checkFrame(const std::vector<std::uint8_t>& frame, std::uint64_t& framed) {
  if (!sim::hasValidCrc(frame.data(), frame.size()) || !sim::parseRequest(frame)) {
    std::abort();
  }
  framed += frame.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sim::parseRequest(data, size);

  // Each piece: one control byte (its length, and whether a silence follows), then the bytes.
  fuzz::FuzzInput input(data, size);
  sim::RequestAssembler assembler;
  std::uint64_t fed = 0;
  std::uint64_t framed = 0;
  while (!input.empty()) {
    const std::uint8_t control = input.byte();
    const std::vector<std::uint8_t> piece = input.bytes(control & 0x3F);
    assembler.feed(piece.data(), piece.size());
    fed += piece.size();
    while (auto frame = assembler.nextFrame()) {
      checkFrame(*frame, framed);
    }
    if ((control & 0x40) != 0) {
      for (const auto& frame : assembler.endOfBurst()) {
        checkFrame(frame, framed);
      }
    }
  }
  for (const auto& frame : assembler.endOfBurst()) {
    checkFrame(frame, framed);
  }
  if (assembler.hasPendingBytes() || framed + assembler.discardedBytes() != fed) {
    std::abort();
  }
  return 0;
}

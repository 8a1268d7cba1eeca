// Reads a fuzzer's bytes as the values a target needs, and runs short:
// past the end every value reads as zero.
#ifndef HOYMILES_FUZZ_INPUT_H
#define HOYMILES_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint16_t word() {
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }
  std::vector<std::uint16_t> words(std::size_t count) {
    std::vector<std::uint16_t> taken(count);
    for (auto& w : taken) {
      w = word();
    }
    return taken;
  }
  // Up to `count` bytes, fewer when the input ends.
  std::vector<std::uint8_t> bytes(std::size_t count) {
    const std::size_t taken = count < size - at ? count : size - at;
    std::vector<std::uint8_t> out(data + at, data + at + taken);
    at += taken;
    return out;
  }
  bool empty() const { return at >= size; }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
};

}  // namespace fuzz

#endif

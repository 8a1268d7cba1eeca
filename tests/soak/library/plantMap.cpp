/*
 * Works out from plain register blocks what a correct device answers to a request, and carries out
 * writes on them. A request is checked for its unit, then its function, then its addresses; a read
 * is put together word by word, from a block or by the out-of-map policy. Answering leaves the map
 * alone: a write counts only once apply() is called, so writes must be applied in log order for
 * later answers to be right.
 */
#include "plantMap.h"

namespace soak {

namespace {

constexpr std::uint8_t readHolding = 0x03;
constexpr std::uint8_t readInput = 0x04;
constexpr std::uint8_t writeSingle = 0x06;
constexpr std::uint32_t addressSpace = 0x10000;
constexpr std::uint16_t maxReadCount = 125;

Answer exception() {
  Answer answer;
  answer.kind = Answer::Kind::exception;
  return answer;
}

}  // namespace

Answer PlantMap::answer(const sim::Request& request) const {
  // A unit that is not in the map gets silence, Kind::none, not an exception.
  if (request.unit != dtuUnit && request.unit != sunspecUnit) {
    return {};
  }
  if (request.function == readHolding || request.function == readInput) {
    return read(request);
  }
  if (request.function != writeSingle || request.unit != dtuUnit) {
    return exception();
  }
  std::size_t port = 0;
  std::size_t offset = 0;
  if (!statusIndex(request.address, port, offset)) {
    return exception();
  }
  Answer echo;
  echo.kind = Answer::Kind::writeEcho;
  return echo;
}

// Tests the same conditions under which answer() gives an echo, so a write it would refuse changes
// nothing.
void PlantMap::apply(const sim::Request& write) {
  std::size_t port = 0;
  std::size_t offset = 0;
  if (write.unit == dtuUnit && write.function == writeSingle &&
      statusIndex(write.address, port, offset)) {
    status[port].word(offset, write.value);
  }
}

// Expects the words of exactly this read, because words[i] is taken to belong to address + i.
std::vector<std::uint16_t> PlantMap::withSiblingBlock(const sim::Request& read,
                                                      std::vector<std::uint16_t> words) const {
  if (read.unit != dtuUnit) {
    return words;
  }
  const auto serialOf = [&](std::size_t port) {
    const sim::DataBlock& block = data[port];
    return std::vector<std::uint16_t>{block.word(1), block.word(2), block.word(3)};
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint32_t address = read.address + i;
    // The lower bound comes first, as the unsigned subtraction would wrap round below it.
    if (address < dataBase || (address - dataBase) / sim::DataBlock::size >= data.size()) {
      continue;
    }
    const std::size_t port = (address - dataBase) / sim::DataBlock::size;
    // Wraps round, so later ports are tried before earlier ones: from port 2 of 4 the order is 3,
    // 0, 1. The port itself is never tried.
    for (std::size_t step = 1; step < data.size(); ++step) {
      const std::size_t other = (port + step) % data.size();
      if (serialOf(other) != serialOf(port)) {
        continue;
      }
      // Replaces this one port's words at their own offsets, so a read that starts or ends inside
      // a block still lines up.
      for (std::size_t k = 0; k < words.size(); ++k) {
        const std::uint32_t at = read.address + k;
        if (at >= dataBase && (at - dataBase) / sim::DataBlock::size == port) {
          words[k] = data[other].word((at - dataBase) % sim::DataBlock::size);
        }
      }
      return words;
    }
  }
  return words;
}

Answer PlantMap::read(const sim::Request& request) const {
  // The sum is taken in 32 bits, so a read may end at 0xFFFF but not run past it: one word from
  // 0xFFFF is fine, two are refused.
  if (request.value < 1 || request.value > maxReadCount ||
      std::uint32_t{request.address} + request.value > addressSpace) {
    return exception();
  }
  Answer answer;
  answer.kind = Answer::Kind::registers;
  for (std::uint32_t address = request.address; address < request.address + request.value;
       ++address) {
    std::uint16_t word = 0;
    if (mapped(request, address, word)) {
      answer.words.push_back(word);
    } else if (policy == sim::OutOfMapPolicy::exception) {
      // One unmapped address fails the whole read, and the words gathered so far are dropped.
      return exception();
    } else {
      answer.words.push_back(unmapped(request, address));
    }
  }
  return answer;
}

bool PlantMap::mapped(const sim::Request& request, std::uint32_t address,
                      std::uint16_t& word) const {
  if (request.unit == sunspecUnit) {
    if (request.function == readHolding && address < sunspec.size()) {
      word = sunspec[address];
      return true;
    }
    return false;
  }
  if (address >= dataBase && (address - dataBase) / sim::DataBlock::size < data.size()) {
    word = data[(address - dataBase) / sim::DataBlock::size].word((address - dataBase) %
                                                                  sim::DataBlock::size);
    return true;
  }
  std::size_t port = 0;
  std::size_t offset = 0;
  if (request.function == readInput && statusIndex(address, port, offset)) {
    word = status[port].word(offset);
    return true;
  }
  return false;
}

std::uint16_t PlantMap::unmapped(const sim::Request& request, std::uint32_t address) const {
  // A DTU that answers everywhere repeats its last port's data block over
  // the rest of the data region; its status region past the map reads 0.
  if (policy != sim::OutOfMapPolicy::answerEveryAddress || request.unit != dtuUnit ||
      data.empty() || address < dataBase ||
      (request.function == readInput && address >= statusBase)) {
    return 0;
  }
  // With 3 ports, 0x404B lies 75 words past the base, just beyond the map, and gives word 0 of the
  // last block.
  return data.back().word((address - dataBase) % sim::DataBlock::size);
}

bool PlantMap::statusIndex(std::uint32_t address, std::size_t& port, std::size_t& offset) const {
  if (address < statusBase) {
    return false;
  }
  // 0xD00D is 7 past the base, so port 1, offset 1. Both outputs are written even when the port
  // turns out not to exist, so they mean nothing after false.
  port = (address - statusBase) / sim::StatusBlock::size;
  offset = (address - statusBase) % sim::StatusBlock::size;
  return port < status.size();
}

}  // namespace soak

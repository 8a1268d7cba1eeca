/*
 * Answers Modbus requests from register values held in memory: a data block and a status block for
 * each port, and a flat array for a second unit. A request is routed by unit and then by function
 * code, and a read looks up its addresses one by one, with the policy deciding what an unmapped
 * address yields. A port's index fixes its place in the address map, because blocks lie back to
 * back from their base. There is no locking here, so callers that share a model between threads
 * must serialise their calls.
 */
#include "simulator/registerModel.h"

#include <stdexcept>
#include <utility>

#include "simulator/rtuFrame.h"

namespace sim {

namespace {

// One past the highest 16-bit address, so a read may end exactly on this value.
constexpr std::uint32_t addressSpace = 0x10000;

}  // namespace

// answer() tests the DTU unit first, so with equal units the SunSpec registers could never be
// reached. Until they are set, they read as zeros over the default size.
RegisterModel::RegisterModel(std::uint8_t dtuUnit, std::uint8_t sunspecUnit)
    : dtuUnit_(dtuUnit), sunspecUnit_(sunspecUnit), sunspec_(defaultSunspecSize, 0) {
  if (dtuUnit == sunspecUnit) {
    throw std::invalid_argument("the DTU and its SunSpec block need two units");
  }
}

std::uint8_t RegisterModel::dtuUnit() const { return dtuUnit_; }

std::uint8_t RegisterModel::sunspecUnit() const { return sunspecUnit_; }

// Both vectors grow together, so the returned index names the same port in each.
std::size_t RegisterModel::addPort(const DataBlock& data, const StatusBlock& status) {
  data_.push_back(data);
  status_.push_back(status);
  return data_.size() - 1;
}

std::size_t RegisterModel::portCount() const { return data_.size(); }

// The sizes are compared before anything is assigned, so a throw leaves the old ports in place.
void RegisterModel::replacePorts(std::vector<DataBlock> data, std::vector<StatusBlock> status) {
  if (data.size() != status.size()) {
    throw std::invalid_argument("a port needs both a data block and a status block");
  }
  data_ = std::move(data);
  status_ = std::move(status);
  // The overrides are keyed by port index and would otherwise apply to unrelated new ports.
  holding_.clear();
}

void RegisterModel::setDataBlock(std::size_t port, const DataBlock& data) { data_.at(port) = data; }

const DataBlock& RegisterModel::dataBlock(std::size_t port) const { return data_.at(port); }

// Overrides what holding-register reads of this port return; input-register reads still come from
// data_.
void RegisterModel::setHoldingDataBlock(std::size_t port, const DataBlock& data) {
  // Called for its range check alone: holding_[port] would create an entry even for a port that
  // does not exist.
  static_cast<void>(data_.at(port));
  holding_[port] = data;
}

void RegisterModel::setStatusBlock(std::size_t port, const StatusBlock& status) {
  status_.at(port) = status;
}

const StatusBlock& RegisterModel::statusBlock(std::size_t port) const { return status_.at(port); }

// The vector's length also sets how many addresses, counted from 0, are mapped on this unit.
void RegisterModel::setSunspecRegisters(std::vector<std::uint16_t> registers) {
  sunspec_ = std::move(registers);
}

const std::vector<std::uint16_t>& RegisterModel::sunspecRegisters() const { return sunspec_; }

void RegisterModel::setOutOfMapPolicy(OutOfMapPolicy policy) { policy_ = policy; }

OutOfMapPolicy RegisterModel::outOfMapPolicy() const { return policy_; }

// A unit that is neither of the two gets silence, not an exception, as a request for another
// device on the bus would.
Reply RegisterModel::answer(const Request& request) {
  if (request.unit == dtuUnit_) {
    return answerDtu(request);
  }
  if (request.unit == sunspecUnit_) {
    return answerSunspec(request);
  }
  return Reply::noReply();
}

Reply RegisterModel::answerDtu(const Request& request) {
  switch (request.function) {
    case functionCode::readHoldingRegisters:
    case functionCode::readInputRegisters:
      return read(request);
    case functionCode::writeSingleRegister: {
      // Writes reach status blocks only. An address of statusBase + StatusBlock::size + 2 gives
      // port 1, word 2; one below the base or past the last port falls through to the address
      // exception.
      if (request.address >= statusBase) {
        const std::uint32_t offset = request.address - statusBase;
        const std::size_t port = offset / StatusBlock::size;
        if (port < status_.size()) {
          status_[port].word(offset % StatusBlock::size, request.value);
          return Reply::writeEchoOf(request.unit, request.address, request.value);
        }
      }
      return Reply::exceptionOf(request.unit, request.function, exceptionCode::illegalDataAddress);
    }
    default:
      return Reply::exceptionOf(request.unit, request.function, exceptionCode::illegalFunction);
  }
}

Reply RegisterModel::answerSunspec(const Request& request) const {
  switch (request.function) {
    case functionCode::readHoldingRegisters:
    case functionCode::readInputRegisters:
      return read(request);
    case functionCode::writeSingleRegister:
      return Reply::exceptionOf(request.unit, request.function, exceptionCode::illegalDataAddress);
    default:
      return Reply::exceptionOf(request.unit, request.function, exceptionCode::illegalFunction);
  }
}

Reply RegisterModel::read(const Request& request) const {
  // For reads, the request's value field holds the number of registers.
  const std::uint16_t count = request.value;
  if (count < 1 || count > maxReadCount) {
    return Reply::exceptionOf(request.unit, request.function, exceptionCode::illegalDataValue);
  }
  // Widened to 32 bits so that the sum cannot wrap: address 65535 with count 1 gives 65536 and
  // passes, with count 2 it gives 65537 and is refused.
  if (std::uint32_t(request.address) + count > addressSpace) {
    return Reply::exceptionOf(request.unit, request.function, exceptionCode::illegalDataAddress);
  }
  std::vector<std::uint16_t> words;
  words.reserve(count);
  for (std::uint32_t address = request.address; address < request.address + count; ++address) {
    if (const auto word = mappedWord(request.unit, request.function, address)) {
      words.push_back(*word);
    } else if (policy_ == OutOfMapPolicy::exception) {
      // One unmapped address fails the whole read; the words gathered so far are dropped.
      return Reply::exceptionOf(request.unit, request.function, exceptionCode::illegalDataAddress);
    } else {
      words.push_back(unmappedWord(request.unit, request.function, address));
    }
  }
  return Reply::readResult(request.unit, request.function, std::move(words));
}

// An empty result means the address is not mapped, which read() must tell apart from a mapped
// register holding zero.
std::optional<std::uint16_t> RegisterModel::mappedWord(std::uint8_t unit, std::uint8_t function,
                                                       std::uint32_t address) const {
  // This unit maps holding registers only; an input-register read of it is left to the policy.
  if (unit == sunspecUnit_) {
    if (function == functionCode::readHoldingRegisters && address < sunspec_.size()) {
      return sunspec_[address];
    }
    return std::nullopt;
  }
  // Data is tried before status, so an address covered by both ranges reads as data.
  if (const auto word = dataWord(address)) {
    const std::size_t port = (address - dataBase) / DataBlock::size;
    const auto holding = holding_.find(port);
    if (function == functionCode::readHoldingRegisters && holding != holding_.end()) {
      return holding->second.word((address - dataBase) % DataBlock::size);
    }
    return word;
  }
  // Status blocks are input registers only.
  if (function == functionCode::readInputRegisters) {
    return statusWord(address);
  }
  return std::nullopt;
}

std::uint16_t RegisterModel::unmappedWord(std::uint8_t unit, std::uint8_t function,
                                          std::uint32_t address) const {
  // Past the map, answerEveryAddress repeats the last port's data block: with two ports, offset 2
  // * DataBlock::size + 5 reads word 5 of port 1. The check for no ports must come before back()
  // is called.
  if (policy_ != OutOfMapPolicy::answerEveryAddress || unit != dtuUnit_ || data_.empty() ||
      address < dataBase) {
    return 0;
  }
  // Input-register reads reach the status region up there; it reads as
  // zeros past the map rather than as more copies.
  if (function == functionCode::readInputRegisters && address >= statusBase) {
    return 0;
  }
  return data_.back().word((address - dataBase) % DataBlock::size);
}

// Builds the reply in which one port's words are swapped for those of another port with the same
// serial. The first port in the reply that has such a sibling is chosen, and words of other ports
// stay as they were. Without a sibling the correct reply comes back unchanged.
Reply RegisterModel::withSiblingBlock(const Request& request, const Reply& correct) const {
  if (correct.kind != Reply::Kind::registers || request.unit != dtuUnit_) {
    return correct;
  }
  std::optional<std::size_t> port;
  std::optional<std::size_t> sibling;
  for (std::size_t i = 0; i < correct.registers.size() && !sibling; ++i) {
    const std::uint32_t address = request.address + i;
    if (!dataWord(address)) {
      continue;
    }
    port = (address - dataBase) / DataBlock::size;
    sibling = siblingOf(*port);
  }
  if (!sibling) {
    return correct;
  }
  Reply altered = correct;
  for (std::size_t i = 0; i < altered.registers.size(); ++i) {
    const std::uint32_t address = request.address + i;
    if (dataWord(address) && (address - dataBase) / DataBlock::size == *port) {
      altered.registers[i] = data_[*sibling].word((address - dataBase) % DataBlock::size);
    }
  }
  return altered;
}

// The search starts after the given port and wraps round, never testing the port itself: with four
// ports and port 2, it tries 3, 0, 1.
std::optional<std::size_t> RegisterModel::siblingOf(std::size_t port) const {
  const auto sameSerial = [&](std::size_t other) {
    for (std::size_t w = sim::dataWord::serial; w < sim::dataWord::serial + 3; ++w) {
      if (data_[other].word(w) != data_[port].word(w)) {
        return false;
      }
    }
    return true;
  };
  for (std::size_t step = 1; step < data_.size(); ++step) {
    const std::size_t other = (port + step) % data_.size();
    if (sameSerial(other)) {
      return other;
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> RegisterModel::dataWord(std::uint32_t address) const {
  // Checked before the subtraction, which is unsigned and would wrap to a huge offset.
  if (address < dataBase) {
    return std::nullopt;
  }
  const std::uint32_t offset = address - dataBase;
  const std::size_t port = offset / DataBlock::size;
  if (port >= data_.size()) {
    return std::nullopt;
  }
  return data_[port].word(offset % DataBlock::size);
}

// Knows nothing of function codes; mappedWord() must restrict it to input-register reads.
std::optional<std::uint16_t> RegisterModel::statusWord(std::uint32_t address) const {
  if (address < statusBase) {
    return std::nullopt;
  }
  const std::uint32_t offset = address - statusBase;
  const std::size_t port = offset / StatusBlock::size;
  if (port >= status_.size()) {
    return std::nullopt;
  }
  return status_[port].word(offset % StatusBlock::size);
}

}  // namespace sim

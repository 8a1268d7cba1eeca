#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "simulator/dataBlock.h"
#include "simulator/reply.h"
#include "simulator/request.h"
#include "simulator/statusBlock.h"

namespace sim {

// How the device answers a read of registers outside its map.
enum class OutOfMapPolicy {
  // Exception 0x02 (illegal data address), as a well-behaved DTU does.
  exception,
  // Every register outside the map reads as 0.
  zeros,
  // A misbehaving DTU that never says an address is wrong: past the last
  // port the data region repeats the last port's block (same marker and
  // serial) every 25 registers up to 0xFFFF, so a naive discovery never
  // ends; status registers past the map, and anything else, read as 0.
  answerEveryAddress,
};

// The registers of a DTU and of its SunSpec unit, and the Modbus rules that
// turn a request into a reply. Not thread-aware: the owner locks.
//
// DTU unit: port n has a data block of 25 registers at 0x4000 + 25 n
// (0x03 and 0x04) and a status block of 6 registers at 0xD006 + 6 n (0x04
// reads, 0x06 writes). SunSpec unit: holding registers (0x03) from 0.
// Requests for any other unit get no reply.
class RegisterModel {
 public:
  static constexpr std::uint16_t dataBase = 0x4000;
  static constexpr std::uint16_t statusBase = 0xD006;
  // Zero words served by the SunSpec unit until a test sets others.
  static constexpr std::size_t defaultSunspecSize = 40;

  // Throws std::invalid_argument when both units are the same.
  explicit RegisterModel(std::uint8_t dtuUnit = 101, std::uint8_t sunspecUnit = 102);

  std::uint8_t dtuUnit() const;
  std::uint8_t sunspecUnit() const;

  // Appends a port and returns its index.
  std::size_t addPort(const DataBlock& data, const StatusBlock& status = StatusBlock());
  std::size_t portCount() const;
  // Replaces the whole plant: the blocks of port n go to port n's
  // addresses, as on a DTU whose plant changed between two discoveries.
  // Throws std::invalid_argument when the two lists differ in length.
  void replacePorts(std::vector<DataBlock> data, std::vector<StatusBlock> status);

  // Access by port index; throw std::out_of_range for a port that does not exist.
  void setDataBlock(std::size_t port, const DataBlock& data);
  const DataBlock& dataBlock(std::size_t port) const;
  void setStatusBlock(std::size_t port, const StatusBlock& status);
  const StatusBlock& statusBlock(std::size_t port) const;
  // What reads of holding registers (0x03), discovery's, find in port n's
  // data block, where it differs from what input-register reads (0x04),
  // a refresh's, find: the DTU does not promise the two hold the same
  // values. Until set, and after replacePorts, both find the data block.
  void setHoldingDataBlock(std::size_t port, const DataBlock& data);

  void setSunspecRegisters(std::vector<std::uint16_t> registers);
  const std::vector<std::uint16_t>& sunspecRegisters() const;

  void setOutOfMapPolicy(OutOfMapPolicy policy);
  OutOfMapPolicy outOfMapPolicy() const;

  // Serves one request; a 0x06 write to a status register changes the
  // model. Reads of 1 to 125 registers are served (others: exception
  // 0x03); writes anywhere but a status register, and ranges past 0xFFFF,
  // get exception 0x02; unknown function codes exception 0x01.
  Reply answer(const Request& request);

  // `correct`, the reply to a read of data blocks, with the words of the
  // first port it covers that has a sibling (another port with the same
  // serial number) replaced by the sibling's words at the same offsets;
  // the sibling is the next such port in map order, the first one after
  // the last. Any other reply comes back unchanged.
  Reply withSiblingBlock(const Request& request, const Reply& correct) const;

 private:
  Reply answerDtu(const Request& request);
  Reply answerSunspec(const Request& request) const;
  Reply read(const Request& request) const;
  std::optional<std::uint16_t> mappedWord(std::uint8_t unit, std::uint8_t function,
                                          std::uint32_t address) const;
  std::uint16_t unmappedWord(std::uint8_t unit, std::uint8_t function, std::uint32_t address) const;
  std::optional<std::uint16_t> dataWord(std::uint32_t address) const;
  std::optional<std::uint16_t> statusWord(std::uint32_t address) const;
  std::optional<std::size_t> siblingOf(std::size_t port) const;

  std::uint8_t dtuUnit_;
  std::uint8_t sunspecUnit_;
  std::vector<DataBlock> data_;
  std::map<std::size_t, DataBlock> holding_;
  std::vector<StatusBlock> status_;
  std::vector<std::uint16_t> sunspec_;
  OutOfMapPolicy policy_ = OutOfMapPolicy::exception;
};

}  // namespace sim

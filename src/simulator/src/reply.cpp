/*
 * Keeps a reply as a tagged value and turns it into RTU bytes only when asked. The factories set
 * kind and the fields that go with it and leave the others at their defaults. toFrame() picks the
 * frame builder by kind, so kind decides which fields are read.
 */
#include "simulator/reply.h"

#include <utility>

#include "simulator/rtuFrame.h"

namespace sim {

Reply Reply::noReply() { return Reply(); }

Reply Reply::readResult(std::uint8_t unit, std::uint8_t function,
                        std::vector<std::uint16_t> registers) {
  Reply reply;
  reply.kind = Kind::registers;
  reply.unit = unit;
  reply.function = function;
  reply.registers = std::move(registers);
  return reply;
}

Reply Reply::writeEchoOf(std::uint8_t unit, std::uint16_t address, std::uint16_t value) {
  Reply reply;
  reply.kind = Kind::writeEcho;
  reply.unit = unit;
  // The function is fixed, as buildWriteEcho() takes none and writes this same code itself.
  reply.function = functionCode::writeSingleRegister;
  reply.address = address;
  reply.value = value;
  return reply;
}

Reply Reply::exceptionOf(std::uint8_t unit, std::uint8_t function, std::uint8_t code) {
  Reply reply;
  reply.kind = Kind::exception;
  reply.unit = unit;
  reply.function = function;
  reply.exceptionCode = code;
  return reply;
}

std::vector<std::uint8_t> Reply::toFrame() const {
  switch (kind) {
    case Kind::registers:
      return buildReadReply(unit, function, registers);
    case Kind::writeEcho:
      return buildWriteEcho(unit, address, value);
    case Kind::exception:
      return buildExceptionReply(unit, function, exceptionCode);
    // No reply is an empty byte vector, without even a CRC.
    case Kind::none:
      break;
  }
  return {};
}

}  // namespace sim

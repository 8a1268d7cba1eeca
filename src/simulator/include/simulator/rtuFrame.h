#pragma once

// Modbus RTU framing: CRC, request parsing and reply building.
// Pure functions on bytes, with no I/O, so they can be fed from a fuzzer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "simulator/request.h"

namespace sim {

namespace functionCode {
constexpr std::uint8_t readHoldingRegisters = 0x03;
constexpr std::uint8_t readInputRegisters = 0x04;
constexpr std::uint8_t writeSingleRegister = 0x06;
// Set in the function byte of a reply that carries an exception code.
constexpr std::uint8_t exceptionFlag = 0x80;
}  // namespace functionCode

namespace exceptionCode {
constexpr std::uint8_t illegalFunction = 0x01;
constexpr std::uint8_t illegalDataAddress = 0x02;
constexpr std::uint8_t illegalDataValue = 0x03;
constexpr std::uint8_t serverDeviceFailure = 0x04;
}  // namespace exceptionCode

// Most registers one read may ask for.
constexpr std::uint16_t maxReadCount = 125;

// Modbus CRC-16 (polynomial 0xA001 reflected, initial value 0xFFFF).
std::uint16_t crc16(const std::uint8_t* data, std::size_t size);
std::uint16_t crc16(const std::vector<std::uint8_t>& bytes);

// Appends the CRC of `frame`, low byte first as it goes on the wire.
void appendCrc(std::vector<std::uint8_t>& frame);

// True when the last two bytes are the CRC of the bytes before them.
// Frames shorter than unit + function + CRC are never valid.
bool hasValidCrc(const std::uint8_t* data, std::size_t size);

// Length of a request frame with this function code, CRC included, when the
// function code fixes it (8 for 0x03, 0x04 and 0x06); 0 when it does not.
std::size_t fixedRequestLength(std::uint8_t function);

// Decodes a whole request frame. Empty when the CRC is wrong, the frame is too
// short, or its length does not fit its function code.
std::optional<Request> parseRequest(const std::uint8_t* data, std::size_t size);
std::optional<Request> parseRequest(const std::vector<std::uint8_t>& frame);

// Request frame as a client sends it for 0x03 / 0x04 (value = count) or
// 0x06 (value = written word); also usable for any function of that shape.
std::vector<std::uint8_t> buildRequest(std::uint8_t unit, std::uint8_t function,
                                       std::uint16_t address, std::uint16_t value);

// Reply to a register read: unit, function, byte count, words big-endian, CRC.
// Throws std::invalid_argument for more registers than a byte count can hold.
std::vector<std::uint8_t> buildReadReply(std::uint8_t unit, std::uint8_t function,
                                         const std::vector<std::uint16_t>& registers);

// Reply to a single-register write: the request echoed.
std::vector<std::uint8_t> buildWriteEcho(std::uint8_t unit, std::uint16_t address,
                                         std::uint16_t value);

// Exception reply: function with the exception flag set, then the code.
std::vector<std::uint8_t> buildExceptionReply(std::uint8_t unit, std::uint8_t function,
                                              std::uint8_t code);

}  // namespace sim

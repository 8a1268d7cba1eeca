/*
 * Holds one libmodbus context per client and turns each call on it into a ModbusResult. Both
 * constructors create a context, RTU or TCP, and then share connect(), which sets the timeout,
 * opens the line and selects the unit. Requests block until a reply, an error or the timeout, and
 * copy errno into the result before anything else can change it.
 */
#include "modbusClient.h"

#include <cerrno>
#include <ostream>
#include <stdexcept>

namespace simtest {

std::ostream& operator<<(std::ostream& out, const ModbusResult& result) {
  out << "rc " << result.rc;
  if (result.rc < 0) {
    out << " (" << modbus_strerror(result.error) << ")";
  }
  return out;
}

ModbusClient::ModbusClient(const std::string& device, int unit,
                           std::chrono::milliseconds responseTimeout)
    : ctx_(modbus_new_rtu(device.c_str(), 9600, 'N', 8, 1)) {
  if (ctx_ == nullptr) {
    throw std::runtime_error("modbus_new_rtu failed");
  }
  connect(responseTimeout, unit);
}

ModbusClient::ModbusClient(const TcpPeer& peer, int unit, std::chrono::milliseconds responseTimeout)
    : ctx_(modbus_new_tcp_pi(peer.host.c_str(), std::to_string(peer.port).c_str())) {
  if (ctx_ == nullptr) {
    throw std::runtime_error("modbus_new_tcp_pi failed");
  }
  connect(responseTimeout, unit);
}

void ModbusClient::connect(std::chrono::milliseconds responseTimeout, int unit) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(responseTimeout).count();
  // libmodbus takes whole seconds and the remaining microseconds separately: 1500 ms becomes 1 and
  // 500000, the default 50 ms becomes 0 and 50000.
  modbus_set_response_timeout(ctx_, static_cast<uint32_t>(us / 1000000),
                              static_cast<uint32_t>(us % 1000000));
  if (modbus_connect(ctx_) != 0) {
    // The text is taken before modbus_free, which may change errno. The context is freed here
    // because a constructor that throws never gets its destructor run.
    const std::string why = modbus_strerror(errno);
    modbus_free(ctx_);
    throw std::runtime_error("modbus_connect: " + why);
  }
  setUnit(unit);
}

bool ModbusClient::reconnect() {
  // The context itself is kept, so the unit and timeout set earlier still apply to the new
  // connection.
  modbus_close(ctx_);
  return modbus_connect(ctx_) == 0;
}

ModbusClient::~ModbusClient() {
  modbus_close(ctx_);
  modbus_free(ctx_);
}

void ModbusClient::setUnit(int unit) {
  if (modbus_set_slave(ctx_, unit) != 0) {
    throw std::invalid_argument("modbus_set_slave refused the unit");
  }
}

ModbusResult ModbusClient::readHolding(std::uint16_t address, int count) {
  return read(0x03, address, count);
}

ModbusResult ModbusClient::readInput(std::uint16_t address, int count) {
  return read(0x04, address, count);
}

ModbusResult ModbusClient::read(std::uint8_t function, std::uint16_t address, int count) {
  ModbusResult result;
  // The buffer must have its full size before libmodbus writes into it. A count of zero or less
  // gives an empty vector instead of a huge size from the cast.
  result.words.assign(count > 0 ? static_cast<std::size_t>(count) : 0, 0);
  // A successful call does not reset errno, so an old failure would otherwise show up in this
  // result.
  errno = 0;
  // Any function other than 0x03 is sent as 0x04.
  result.rc = function == 0x03
                  ? modbus_read_registers(ctx_, address, count, result.words.data())
                  : modbus_read_input_registers(ctx_, address, count, result.words.data());
  result.error = errno;
  if (result.rc < 0) {
    // Without this a failed read would hand back zeros that look like register values.
    result.words.clear();
  }
  return result;
}

ModbusResult ModbusClient::writeRegister(std::uint16_t address, std::uint16_t value) {
  ModbusResult result;
  errno = 0;
  result.rc = modbus_write_register(ctx_, address, value);
  result.error = errno;
  return result;
}

ModbusResult ModbusClient::rawRequest(const std::vector<std::uint8_t>& frame,
                                      std::vector<std::uint8_t>& reply) {
  ModbusResult result;
  errno = 0;
  result.rc = modbus_send_raw_request(ctx_, frame.data(), static_cast<int>(frame.size()));
  if (result.rc >= 0) {
    // The TCP limit is the larger of the two ADU limits, so the buffer suits both kinds of
    // connection. It is cut to the received length afterwards; when sending fails, `reply` keeps
    // its old contents.
    reply.assign(MODBUS_TCP_MAX_ADU_LENGTH, 0);
    result.rc = modbus_receive_confirmation(ctx_, reply.data());
    reply.resize(result.rc > 0 ? static_cast<std::size_t>(result.rc) : 0);
  }
  result.error = errno;
  return result;
}

}  // namespace simtest

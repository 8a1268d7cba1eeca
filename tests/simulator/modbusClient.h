#pragma once

// The real libmodbus RTU client on a simulated line, as a test sees it.

#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace simtest {

// Outcome of one libmodbus call, with errno taken right after it.
struct ModbusResult {
  int rc = 0;
  int error = 0;
  std::vector<std::uint16_t> words;

  bool ok() const { return rc >= 0; }
};
std::ostream& operator<<(std::ostream& out, const ModbusResult& result);

// A Modbus TCP server to connect to instead of a serial device.
struct TcpPeer {
  std::string host;
  int port = 0;
};

// Connected on construction, closed and freed on destruction.
class ModbusClient {
 public:
  ModbusClient(const std::string& device, int unit,
               std::chrono::milliseconds responseTimeout = std::chrono::milliseconds(50));
  ModbusClient(const TcpPeer& peer, int unit,
               std::chrono::milliseconds responseTimeout = std::chrono::milliseconds(50));
  ~ModbusClient();
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  void setUnit(int unit);
  ModbusResult readHolding(std::uint16_t address, int count);
  ModbusResult readInput(std::uint16_t address, int count);
  ModbusResult read(std::uint8_t function, std::uint16_t address, int count);
  ModbusResult writeRegister(std::uint16_t address, std::uint16_t value);
  // Sends `frame` (CRC appended by libmodbus) and returns the raw reply.
  ModbusResult rawRequest(const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& reply);

  modbus_t* context() { return ctx_; }
  // Closes the connection and opens it again (Modbus TCP); false with
  // errno when the new one fails.
  bool reconnect();

 private:
  void connect(std::chrono::milliseconds responseTimeout, int unit);

  modbus_t* ctx_ = nullptr;
};

}  // namespace simtest

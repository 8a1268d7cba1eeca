// A simulated DTU and the helpers that the object-model tests share.
#ifndef HOYMILES_TESTS_PLANT_FIXTURE_H
#define HOYMILES_TESTS_PLANT_FIXTURE_H

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "simulator/simulatedDtu.h"

namespace plant {

constexpr std::uint8_t dtuUnit = 101;
constexpr std::uint8_t sunspecUnit = 102;

inline sim::Request holding(std::uint16_t address, std::uint16_t count,
                            std::uint8_t unit = dtuUnit) {
  return {unit, 0x03, address, count};
}
inline sim::Request input(std::uint16_t address, std::uint16_t count, std::uint8_t unit = dtuUnit) {
  return {unit, 0x04, address, count};
}
inline sim::Request write(std::uint16_t address, std::uint16_t value, std::uint8_t unit = dtuUnit) {
  return {unit, 0x06, address, value};
}
// What every new microinverter sends: its SunSpec block read.
inline sim::Request sunspecRead() { return holding(0, 20, sunspecUnit); }
// Discovery's read of the data block of port n.
inline sim::Request discoveryRead(int n) {
  return holding(static_cast<std::uint16_t>(0x4000 + 25 * n), 19);
}

// A port block of the microinverter with the serial words (0x1161, middle, 0x6789).
inline sim::DataBlock portOf(std::uint16_t middle) {
  return sim::DataBlock().serial(0x1161, middle, 0x6789);
}
inline long long serialOf(std::uint16_t middle) {
  // Each hex digit of the words is a decimal digit of the serial number.
  char digits[13];
  std::snprintf(digits, sizeof digits, "1161%04x6789", static_cast<unsigned>(middle));
  return std::stoll(digits);
}

// A libmodbus context on the simulated DTU, connected and set to unit 101,
// as a Dtu leaves it; time-outs are short so failures stay cheap.
class Context {
 public:
  explicit Context(const std::string& path)
      : modbus(modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1)) {
    EXPECT_NE(modbus, nullptr);
    EXPECT_EQ(modbus_connect(modbus), 0) << modbus_strerror(errno);
    modbus_set_response_timeout(modbus, 0, 100000);
    modbus_set_slave(modbus, dtuUnit);
  }
  ~Context() {
    modbus_close(modbus);
    modbus_free(modbus);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  modbus_t* get() const { return modbus; }

 private:
  modbus_t* modbus;
};

// Standard output of a call, libmodbus's trace included.
template <typename Call>
std::string stdoutOf(Call&& call) {
  testing::internal::CaptureStdout();
  call();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

template <typename Call>
std::string stderrOf(Call&& call) {
  testing::internal::CaptureStderr();
  call();
  std::fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

}  // namespace plant

#endif

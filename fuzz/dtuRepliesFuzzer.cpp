// Arbitrary bytes as the DTU's answer to each request of a discovery, both
// refreshes, a status write and a listing, through the real libmodbus on a
// pseudo-terminal.
//
// Input: one byte for the plant (microinverters, ports each, what the DTU
// answers past its map), then one piece per request in the order the
// requests go out: a flags byte, a length byte and that many bytes. Flags
// bit 0 appends the CRC of the piece, so that well-formed frames with any
// content are within the fuzzer's reach; bit 1 lets the request through
// to the device's correct answer instead. Requests past the last piece are
// answered correctly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzzInput.h"
#include "hoymiles/dtu.h"
#include "simulator/rtuFrame.h"
#include "simulator/simulatedDtu.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t maxPieces = 48;

std::ostringstream& sink() {
  static std::ostringstream text;
  text.str("");
  return text;
}

void addPlant(sim::SimulatedDtu& simulated, std::uint8_t shape) {
  const int microinverters = shape & 0x3;
  const int ports = ((shape >> 2) & 0x3) + 1;
  for (int m = 0; m < microinverters; ++m) {
    const sim::DataBlock prototype =
        sim::DataBlock()
            .serial(0x1161, static_cast<std::uint16_t>(0x1000 + m), 0x6789)
            .pvVoltage(30.0)
            .currentRegister(150)
            .pvPower(45.0);
    simulated.addMicroinverter(prototype, static_cast<std::size_t>(ports));
  }
  simulated.setOutOfMapPolicy((shape & 0x10) != 0 ? sim::OutOfMapPolicy::zeros
                                                  : sim::OutOfMapPolicy::exception);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  sim::SimulatedDtu simulated;
  addPlant(simulated, input.byte());
  for (std::size_t request = 0; request < maxPieces && !input.empty(); ++request) {
    const std::uint8_t flags = input.byte();
    std::vector<std::uint8_t> piece = input.bytes(input.byte());
    if ((flags & 2) != 0) {
      continue;
    }
    if ((flags & 1) != 0) {
      sim::appendCrc(piece);
    }
    simulated.addFault(sim::FaultMatch::requestAt(request), sim::Fault::garbage(piece));
  }

  DtuSettings settings;
  settings.trace = false;
  // Short, so that each failed request costs a few milliseconds.
  settings.responseTimeout = 4ms;
  settings.byteTimeout = 2ms;
  std::streambuf* standardError = std::cerr.rdbuf(sink().rdbuf());
  Dtu dtu(simulated.devicePath().c_str(), settings);
  std::cerr.rdbuf(standardError);

  std::vector<std::string> names;
  std::vector<long long> all;
  dtu.updateMicroinverters(names, true, all);
  dtu.updatePlant();
  all.clear();
  (void)dtu.setStatusMicroinverters(0, "onOff", all);
  std::streambuf* standardOutput = std::cout.rdbuf(sink().rdbuf());
  all.clear();
  dtu.printMicroinverters(names, true, all, false, true, true);
  std::cout.rdbuf(standardOutput);
  return 0;
}

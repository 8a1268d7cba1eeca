/*
 * Writes a text log of the plant map and of line events to one file, which stays open from
 * constructor to destructor. Each line reaches stdio in a single call, and stays in its buffer
 * until flush(), a full buffer or the destructor sends it on.
 */
#include "servedLog.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

namespace {

double secondsOf(std::chrono::steady_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

}  // namespace

// Mode "w" empties a file left by an earlier run; "e" closes the descriptor in programs started by
// exec.
ServedLog::ServedLog(const std::string& path) : file(std::fopen(path.c_str(), "we")) {
  if (file == nullptr) {
    throw std::runtime_error(std::strerror(errno));
  }
}

ServedLog::~ServedLog() { std::fclose(file); }

void ServedLog::plant(const PlantDescription& description) {
  std::string line = "plant " + std::to_string(secondsOf(std::chrono::steady_clock::now()));
  for (const auto& microinverter : description.microinverters) {
    line += " " + microinverter.serialNumber + ":" + std::to_string(microinverter.ports);
  }
  line += "\n";
  std::fputs(line.c_str(), file);
}

void ServedLog::event(const sim::LineEvent& event) {
  // stdio locks the stream for each call: lines of two threads never mix.
  if (event.kind == sim::LineEvent::Kind::received) {
    std::fprintf(file, "rx %" PRIu64 " %.6f %u %u %u %u %s\n", event.tag, secondsOf(event.when),
                 event.request.unit, event.request.function, event.request.address,
                 event.request.value, event.fault ? sim::toString(*event.fault) : "-");
    return;
  }
  std::string hex;
  hex.reserve(event.frame.size() * 2);
  static const char digits[] = "0123456789abcdef";
  for (const auto byte : event.frame) {
    // High half first: byte 0xA5 becomes "a5", so the text reads in wire order.
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0F];
  }
  std::fprintf(file, "tx %" PRIu64 " %.6f %s\n", event.tag, secondsOf(event.when), hex.c_str());
}

void ServedLog::flush() { std::fflush(file); }

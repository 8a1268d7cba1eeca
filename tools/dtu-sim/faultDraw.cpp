#include "faultDraw.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "common/numbers.h"
#include "simulator/registerModel.h"
#include "simulator/rtuFrame.h"

namespace {

constexpr std::uint8_t writeSingle = 0x06;

// Holds the names parseFaultKinds() accepts, the meaning of "all" and the list in the error
// message. A kind added here also needs a case in make(), or it comes out as silence.
const sim::FaultKind everyKind[] = {
    sim::FaultKind::silence,
    sim::FaultKind::exception,
    sim::FaultKind::badCrc,
    sim::FaultKind::wrongUnit,
    sim::FaultKind::fewerRegisters,
    sim::FaultKind::garbage,
    sim::FaultKind::delay,
    sim::FaultKind::duplicate,
    sim::FaultKind::exceptionThenReply,
    sim::FaultKind::previousReply,
    sim::FaultKind::wrongEcho,
    sim::FaultKind::siblingBlock,
};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::vector<sim::FaultKind> parseFaultKinds(const std::string& text) {
  const std::string wanted = lowered(text);
  if (wanted == "none" || wanted.empty()) {
    return {};
  }
  if (wanted == "all") {
    return {std::begin(everyKind), std::end(everyKind)};
  }
  std::vector<sim::FaultKind> kinds;
  std::stringstream names(wanted);
  std::string name;
  // Names are not trimmed, so "badCrc, delay" looks up " delay" and throws. A comma at the very
  // end adds no name.
  while (std::getline(names, name, ',')) {
    const auto found =
        std::find_if(std::begin(everyKind), std::end(everyKind),
                     [&](sim::FaultKind kind) { return lowered(sim::toString(kind)) == name; });
    if (found == std::end(everyKind)) {
      std::string known;
      for (const auto kind : everyKind) {
        known += std::string(known.empty() ? "" : ",") + sim::toString(kind);
      }
      throw std::invalid_argument("unknown fault '" + name + "'; give some of " + known +
                                  ", or all, or none");
    }
    // A repeated name is dropped so that it does not raise the kind's odds: "delay,delay,badCrc"
    // leaves two kinds, each drawn half the time.
    if (std::find(kinds.begin(), kinds.end(), *found) == kinds.end()) {
      kinds.push_back(*found);
    }
  }
  return kinds;
}

FaultSettings parseFaultFile(const std::string& text, std::chrono::milliseconds clientTimeout) {
  std::stringstream words(text);
  std::string kinds;
  std::string rate;
  std::string more;
  words >> kinds >> rate >> more;
  FaultSettings settings;
  settings.clientTimeout = clientTimeout;
  settings.kinds = parseFaultKinds(kinds);
  if (!more.empty()) {
    throw std::invalid_argument("more than KINDS and RATE on the line");
  }
  // Without kinds the second word is not looked at and the rate stays 0.
  if (!settings.kinds.empty()) {
    const auto share = tools::parseDecimal(rate, 0.0, 1.0);
    if (!share) {
      throw std::invalid_argument("bad rate '" + rate + "': give a share from 0 to 1");
    }
    settings.rate = *share;
  }
  return settings;
}

FaultDraw::FaultDraw(FaultSettings settings, std::uint32_t seed)
    : settings(std::move(settings)), random(seed) {}

int FaultDraw::between(int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

bool FaultDraw::chance(double probability) {
  return std::uniform_real_distribution<double>(0.0, 1.0)(random) < probability;
}

std::optional<sim::Fault> FaultDraw::draw(const sim::Request& request) {
  if (quietRequests > 0) {
    --quietRequests;
    return std::nullopt;
  }
  if (!settings.any() || !chance(settings.rate)) {
    return std::nullopt;
  }
  const auto kind =
      settings
          .kinds[static_cast<std::size_t>(between(0, static_cast<int>(settings.kinds.size()) - 1))];
  sim::Fault fault = make(kind);
  const bool dataRead =
      request.function != writeSingle && request.address < sim::RegisterModel::statusBase;
  // A sibling's block is told from the port's own only by a data block's
  // port number, so it stays off status reads like every stray frame.
  const bool stray = sim::mayAnswerAnotherRequest(fault, settings.clientTimeout) ||
                     fault.kind == sim::FaultKind::siblingBlock;
  // Dropped, not drawn again, so status reads and writes can meet fewer faults than the rate says.
  if (stray && !dataRead) {
    return std::nullopt;
  }
  // Reached only by a fault that is really returned; a dropped one starts no quiet spell.
  if (sim::keepsTheDeviceBusy(fault)) {
    quietRequests = 4;
  }
  return fault;
}

sim::Fault FaultDraw::make(sim::FaultKind kind) {
  const int t = static_cast<int>(settings.clientTimeout.count());
  switch (kind) {
    case sim::FaultKind::silence:
      return sim::Fault::silence();
    case sim::FaultKind::exception: {
      // The index range is written out by hand, here and for the tables below, so it must follow
      // the table's length: ten codes, 0 to 9.
      static const std::uint8_t codes[] = {1, 2, 3, 4, 6, 0, 0x0B, 0x0C, 0x7F, 0xFF};
      return sim::Fault::exception(codes[between(0, 9)]);
    }
    case sim::FaultKind::badCrc:
      return sim::Fault::badCrc();
    case sim::FaultKind::wrongUnit: {
      static const std::uint8_t units[] = {0, 1, 100, 103, 247, 255};
      return sim::Fault::replyFromUnit(units[between(0, 5)]);
    }
    case sim::FaultKind::fewerRegisters:
      // Half the draws take 1 or 2 registers and half take 1 to 125, so 1 or 2 comes up in about
      // 51 % of these faults.
      return sim::Fault::fewerRegisters(
          static_cast<std::uint16_t>(chance(0.5) ? between(1, 2) : between(1, 125)));
    case sim::FaultKind::garbage:
      return sim::Fault::garbage(garbage());
    // Three ranges with equal odds. For a time-out of 500 ms they are 0 to 490, 510 to 990 and
    // 1010 to 1500 ms. The time-out must be at least 20 ms for the middle range to hold.
    case sim::FaultKind::delay:
      // Clear of the time-out and of the settle after it by 10 ms, so that
      // the client's side of each boundary is known.
      switch (between(0, 2)) {
        case 0:
          return sim::Fault::delay(std::chrono::milliseconds(between(0, std::max(0, t - 10))));
        case 1:
          return sim::Fault::delay(std::chrono::milliseconds(between(t + 10, 2 * t - 10)));
        default:
          return sim::Fault::delay(std::chrono::milliseconds(between(2 * t + 10, 3 * t)));
      }
    case sim::FaultKind::duplicate:
      return sim::Fault::replySentTwice(gap());
    case sim::FaultKind::exceptionThenReply: {
      static const std::uint8_t codes[] = {1, 2, 3, 4, 6};
      return sim::Fault::exceptionThenReply(codes[between(0, 4)], gap());
    }
    case sim::FaultKind::previousReply:
      return sim::Fault::replyToPreviousRequest();
    case sim::FaultKind::wrongEcho:
      // Outside the status blocks, and above any value a client writes, so
      // the echo is never by chance the right one.
      return chance(0.5)
                 ? sim::Fault::echoAnotherAddress(static_cast<std::uint16_t>(between(0, 0x3FFF)))
                 : sim::Fault::echoAnotherValue(
                       static_cast<std::uint16_t>(between(0x8000, 0xFFFF)));
    case sim::FaultKind::siblingBlock:
      return sim::Fault::blockOfSiblingPort();
    default:
      return sim::Fault::silence();
  }
}

std::vector<std::uint8_t> FaultDraw::garbage() {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(between(1, 20)));
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(between(0, 255));
  }
  // No prefix may pass for a frame: whatever length a client reads by the
  // header, it finds a wrong CRC, a wrong unit or too few bytes.
  for (std::size_t length = 4; length <= bytes.size(); ++length) {
    while (sim::hasValidCrc(bytes.data(), length)) {
      // Changing the last byte alters the CRC the prefix carries but not the bytes it is worked
      // out from, so the match breaks. Going from short to long leaves the prefixes already
      // checked as they were.
      bytes[length - 1] ^= 0x5A;
    }
  }
  return bytes;
}

// Four gaps in ten are zero; the rest run from 1 ms to three time-outs, so the second frame may
// come in time or long after the client has given up.
std::chrono::microseconds FaultDraw::gap() {
  if (chance(0.4)) {
    return std::chrono::microseconds(0);  // both frames in one write
  }
  return std::chrono::milliseconds(
      between(1, 3 * static_cast<int>(settings.clientTimeout.count())));
}

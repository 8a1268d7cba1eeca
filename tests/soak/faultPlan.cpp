#include "faultPlan.h"

#include "simulator/rtuFrame.h"

namespace soak {

namespace {

constexpr std::uint8_t writeSingle = 0x06;

// Makes sure that no prefix of `bytes` is a frame with a valid CRC: whatever
// length the client reads by the header, it then finds a wrong CRC, a wrong
// unit or too few bytes.
void spoilEveryValidPrefix(std::vector<std::uint8_t>& bytes) {
  for (std::size_t length = 4; length <= bytes.size(); ++length) {
    while (sim::hasValidCrc(bytes.data(), length)) {
      bytes[length - 1] ^= 0x5A;
    }
  }
}

std::vector<std::uint8_t> randomBytes(Random& random, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) {
    byte = random.byte();
  }
  return bytes;
}

}  // namespace

Outcome outcomeOf(const sim::Request& request, const Answer& answer, const sim::Fault* fault) {
  const bool isWrite = request.function == writeSingle;
  const bool actedOn = isWrite && answer.kind == Answer::Kind::writeEcho;
  Outcome correct;
  correct.succeeded =
      answer.kind == Answer::Kind::registers || answer.kind == Answer::Kind::writeEcho;
  correct.words = answer.words;
  correct.writeLanded = actedOn;
  correct.exceptionReply = answer.kind == Answer::Kind::exception;
  correct.silent = answer.kind == Answer::Kind::none;
  if (fault == nullptr) {
    return correct;
  }
  Outcome spoiled;
  switch (fault->kind) {
    case sim::FaultKind::silence:
      spoiled.silent = true;
      return spoiled;
    case sim::FaultKind::garbage:
      spoiled.silent = fault->garbageBytes.empty();
      return spoiled;
    case sim::FaultKind::exception:
      spoiled.exceptionReply = fault->exceptionCode >= 1 && fault->exceptionCode <= 11;
      return spoiled;
    case sim::FaultKind::closeLine:
      spoiled.closesLine = true;
      return spoiled;
    case sim::FaultKind::cutReply:
      spoiled.closesLine = true;
      spoiled.writeLanded = actedOn;
      return spoiled;
    case sim::FaultKind::otherTransaction:
      // A serial line has no transaction ids: the reply goes out whole.
      return correct;
    case sim::FaultKind::delay:
      // It comes after the time-out.
      spoiled.silent = true;
      spoiled.writeLanded = actedOn;
      return spoiled;
    case sim::FaultKind::badCrc:
      spoiled.writeLanded = actedOn;
      return spoiled;
    case sim::FaultKind::wrongUnit:
      if (fault->unit == request.unit) {
        return correct;
      }
      spoiled.writeLanded = actedOn;
      return spoiled;
    case sim::FaultKind::fewerRegisters:
      // A write echo or an exception carries no registers and goes out whole.
      if (answer.kind == Answer::Kind::writeEcho || answer.kind == Answer::Kind::exception) {
        return correct;
      }
      return spoiled;
  }
  return spoiled;
}

FaultPlan::FaultPlan(Random& random, std::chrono::milliseconds responseTimeout)
    : random(random), responseTimeout(responseTimeout) {
  // Most scenarios see a few faults; some none, some a storm.
  static const double rates[] = {0.0, 0.003, 0.01, 0.02, 0.05, 0.15};
  faultRate = rates[random.between(0, 5)];
  closeLineRate = random.chance(0.25) ? 0.1 : 0.0;
  // Any fault ends discovery, so half the scenarios spare it: their
  // refreshes then meet the faults with the whole plant discovered.
  quietDiscovery = random.chance(0.5);
}

void FaultPlan::arm(sim::SimulatedDtu& simulated, std::size_t first, std::size_t count,
                    bool discovery) {
  if (discovery && quietDiscovery) {
    return;
  }
  const bool closeSomewhere = count > 0 && random.chance(closeLineRate);
  const std::size_t closeAt =
      closeSomewhere
          ? first + static_cast<std::size_t>(random.between(0, static_cast<std::int64_t>(count) - 1))
          : 0;
  for (std::size_t index = first; index < first + count; ++index) {
    if (closeSomewhere && index == closeAt) {
      faults[index] = sim::Fault::closeLine();
    } else if (faultRate > 0 && random.chance(faultRate)) {
      faults[index] = draw();
    } else {
      continue;
    }
    simulated.addFault(sim::FaultMatch::requestAt(index), faults[index]);
  }
}

void FaultPlan::disarm(sim::SimulatedDtu& simulated, std::size_t logSize) {
  simulated.clearFaults();
  faults.erase(faults.lower_bound(logSize), faults.end());
}

const sim::Fault* FaultPlan::at(std::size_t logIndex) const {
  const auto found = faults.find(logIndex);
  return found == faults.end() ? nullptr : &found->second;
}

sim::Fault FaultPlan::draw() {
  switch (random.between(0, 6)) {
    case 0:
      return sim::Fault::silence();
    case 1: {
      static const std::uint8_t codes[] = {1, 2, 3, 4, 6, 0, 0x0B, 0x0C, 0x7F, 0xFF};
      return sim::Fault::exception(codes[random.between(0, 9)]);
    }
    case 2:
      return sim::Fault::badCrc();
    case 3: {
      // 101 and 102 are the DTU's and the SunSpec block's own units: right
      // for one kind of request, wrong for the other.
      static const std::uint8_t units[] = {0, 1, 100, 101, 102, 103, 247, 255};
      return sim::Fault::replyFromUnit(units[random.between(0, 7)]);
    }
    case 4: {
      const std::int64_t missing = random.chance(0.5) ? random.between(1, 2) : random.between(1, 125);
      return sim::Fault::fewerRegisters(static_cast<std::uint16_t>(missing));
    }
    case 5:
      return sim::Fault::garbage(garbage(random));
    default: {
      // Past the time-out, but before the client has finished settling
      // the line (one more time-out): the reply must be dropped.
      const auto t = responseTimeout.count();
      return sim::Fault::delay(std::chrono::milliseconds(random.between(t + 10, 2 * t - 10)));
    }
  }
}

std::vector<std::uint8_t> FaultPlan::garbage(Random& random) {
  std::vector<std::uint8_t> bytes;
  switch (random.between(0, 5)) {
    case 0:  // nothing at all
      return bytes;
    case 1:
      bytes = randomBytes(random, static_cast<std::size_t>(random.between(1, 40)));
      break;
    case 2: {  // a plausible header, then noise
      static const std::uint8_t functions[] = {0x03, 0x04, 0x06, 0x83, 0x84};
      bytes = {static_cast<std::uint8_t>(random.chance(0.8) ? 101 : 102),
               functions[random.between(0, 4)]};
      const auto rest = randomBytes(random, static_cast<std::size_t>(random.between(0, 60)));
      bytes.insert(bytes.end(), rest.begin(), rest.end());
      break;
    }
    case 3: {  // a well-formed frame whose odd byte count fits no request
      const auto count = static_cast<std::uint8_t>(2 * random.between(0, 30) + 1);
      bytes = {static_cast<std::uint8_t>(random.chance(0.8) ? 101 : 102),
               static_cast<std::uint8_t>(random.chance(0.5) ? 0x03 : 0x04), count};
      const auto data = randomBytes(random, count);
      bytes.insert(bytes.end(), data.begin(), data.end());
      sim::appendCrc(bytes);
      return bytes;
    }
    case 4: {  // a well-formed exception reply
      bytes = {static_cast<std::uint8_t>(random.chance(0.8) ? 101 : 102),
               static_cast<std::uint8_t>(0x80 | random.byte()), random.byte()};
      sim::appendCrc(bytes);
      return bytes;
    }
    default:  // longer than any frame
      bytes = randomBytes(random, static_cast<std::size_t>(random.between(100, 300)));
      break;
  }
  spoilEveryValidPrefix(bytes);
  return bytes;
}

}  // namespace soak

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
    case sim::FaultKind::duplicate:
    case sim::FaultKind::exceptionThenReply:
    case sim::FaultKind::previousReply:
    case sim::FaultKind::wrongEcho:
    case sim::FaultKind::siblingBlock:
      // Only the line model judges these: their outcome depends on the
      // requests around them.
      return spoiled;
  }
  return spoiled;
}

FaultPlan::FaultPlan(Random& random, std::chrono::milliseconds responseTimeout, FaultSet set)
    : random(random), responseTimeout(responseTimeout), set(set) {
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
  const std::size_t closeAt = closeSomewhere ? first + static_cast<std::size_t>(random.between(
                                                           0, static_cast<std::int64_t>(count) - 1))
                                             : 0;
  std::size_t quietUntil = first;
  for (std::size_t index = first; index < first + count; ++index) {
    if (set == FaultSet::all && index < quietUntil && !(closeSomewhere && index == closeAt)) {
      // A device still busy with a held-back frame answers the next
      // requests late too; a fault of their own on top would push a status
      // reply past any settle.
      continue;
    }
    if (closeSomewhere && index == closeAt) {
      faults[index] = sim::Fault::closeLine();
    } else if (faultRate > 0 && random.chance(faultRate)) {
      faults[index] = draw();
      // Discovery cannot know which port a block should be, so another
      // port's block passes for a port of its own there: no client can
      // tell, and the fault is for refreshes only.
      while (discovery && faults[index].kind == sim::FaultKind::siblingBlock) {
        faults[index] = draw();
      }
    } else {
      continue;
    }
    // A status block carries nothing by which a client could tell it from
    // another one of the same size, so no sound client survives a stray
    // status reply: those faults stay below the status blocks.
    const bool stray =
        set == FaultSet::all && sim::mayAnswerAnotherRequest(faults[index], responseTimeout);
    if (set == FaultSet::all && sim::keepsTheDeviceBusy(faults[index])) {
      quietUntil = index + 4;
    }
    simulated.addFault(stray ? sim::FaultMatch::requestAt(index).addressBelow(PlantMap::statusBase)
                             : sim::FaultMatch::requestAt(index),
                       faults[index]);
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
  switch (random.between(0, set == FaultSet::all ? 11 : 6)) {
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
      const std::int64_t missing =
          random.chance(0.5) ? random.between(1, 2) : random.between(1, 125);
      return sim::Fault::fewerRegisters(static_cast<std::uint16_t>(missing));
    }
    case 5:
      return sim::Fault::garbage(garbage(random));
    case 6:
      return drawDelay();
    case 7:
      return sim::Fault::replySentTwice(drawGap());
    case 8: {
      static const std::uint8_t codes[] = {1, 2, 3, 4, 6};
      return sim::Fault::exceptionThenReply(codes[random.between(0, 4)], drawGap());
    }
    case 9:
      return sim::Fault::replyToPreviousRequest();
    case 10:
      // Outside the status blocks, and above any value the soak writes, so
      // the echo never happens to be the right one.
      return random.chance(0.5) ? sim::Fault::echoAnotherAddress(
                                      static_cast<std::uint16_t>(random.between(0, 0x3FFF)))
                                : sim::Fault::echoAnotherValue(
                                      static_cast<std::uint16_t>(random.between(0x8000, 0xFFFF)));
    default:
      return sim::Fault::blockOfSiblingPort();
  }
}

sim::Fault FaultPlan::drawDelay() {
  // Clear of the time-out and of the end of the settle that follows it by
  // 10 ms, so that the client's side of each boundary is known.
  const auto t = responseTimeout.count();
  if (set == FaultSet::classic) {
    // Past the time-out, but before the client has finished settling
    // the line (one more time-out): the reply must be dropped.
    return sim::Fault::delay(std::chrono::milliseconds(random.between(t + 10, 2 * t - 10)));
  }
  switch (random.between(0, 2)) {
    case 0:
      return sim::Fault::delay(std::chrono::milliseconds(random.between(0, t - 10)));
    case 1:
      return sim::Fault::delay(std::chrono::milliseconds(random.between(t + 10, 2 * t - 10)));
    default:
      return sim::Fault::delay(std::chrono::milliseconds(random.between(2 * t + 10, 3 * t)));
  }
}

std::chrono::microseconds FaultPlan::drawGap() {
  if (random.chance(0.4)) {
    return std::chrono::microseconds(0);  // both frames in one write
  }
  return std::chrono::milliseconds(random.between(1, 3 * responseTimeout.count()));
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

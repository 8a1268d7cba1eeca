/*
 * Replays the simulator's log to work out what the client can have received for each request on a
 * serial line, where a late or extra reply may pass for the answer to a later request. For each
 * new log entry, follow asks the plant map for the correct reply and addFrames turns it and the
 * fault into the frames that went out. Then judge finds which frame, if any, the request could
 * have taken, and marks a frame as consumed when there is no other possibility. Timings that no
 * fault explains are collected on the side by noteDisturbance. Requests and frames persist between
 * calls.
 */
#include "lineModel.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>

#include "simulator/rtuFrame.h"

namespace soak {

namespace {

using Clock = sim::Exchange::Clock;
using std::chrono::milliseconds;

constexpr std::uint8_t readHolding = 0x03;
constexpr std::uint8_t readInput = 0x04;
constexpr std::uint8_t writeSingle = 0x06;
constexpr std::uint16_t blockMarker = 12;

sim::Reply replyOf(const sim::Request& request, const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::registers:
      return sim::Reply::readResult(request.unit, request.function, answer.words);
    case Answer::Kind::writeEcho:
      return sim::Reply::writeEchoOf(request.unit, request.address, request.value);
    case Answer::Kind::exception:
      return sim::Reply::exceptionOf(request.unit, request.function,
                                     sim::exceptionCode::illegalDataAddress);
    case Answer::Kind::none:
      break;
  }
  return sim::Reply::noReply();
}

std::string describe(const sim::Request& request) {
  std::ostringstream text;
  text << request;
  return text.str();
}

// Truncates, so 97.9 ms is reported as 97. Only the message texts use it; the limits are compared
// at the clock's full resolution.
long long millisecondsOf(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

}  // namespace

LineModel::LineModel(PlantMap& map, const FaultPlan& faults, milliseconds responseTimeout)
    : map(map), initialData(map.data), faults(faults), timeout(responseTimeout) {}

// Takes the whole log from its first entry on every call, not just the new part: log positions
// index the requests already modelled, and frames refer to them.
void LineModel::follow(const std::vector<sim::Exchange>& log) {
  // Replies still on their way when the last call looked have left since.
  for (FrameOnLine& frame : frames) {
    if (!frame.leftAt && frame.answers < log.size()) {
      std::size_t order = 0;
      for (const FrameOnLine& other : frames) {
        if (&other == &frame) {
          break;
        }
        // Frames of one request are stored in the order they are sent, so the count of its earlier
        // ones is the index of its send time. The second frame of a duplicate gets order 1 and
        // reads repliesSentAt[1].
        order += other.answers == frame.answers ? 1 : 0;
      }
      const auto& sent = log[frame.answers].repliesSentAt;
      // A frame that still has no send time keeps leftAt empty, and judge passes over it.
      if (order < sent.size()) {
        frame.leftAt = sent[order];
      }
    }
  }
  const std::size_t first = requests.size();
  for (std::size_t index = first; index < log.size(); ++index) {
    const sim::Exchange& exchange = log[index];
    Modelled modelled;
    modelled.request = exchange.request;
    modelled.receivedAt = exchange.receivedAt;
    modelled.fault = faults.at(index);
    if (exchange.fault && modelled.fault == nullptr) {
      problems.push_back("the simulator applied a fault at log position " + std::to_string(index) +
                         " that the plan did not arm");
    }
    if (!exchange.fault) {
      modelled.fault = nullptr;  // armed, but its match left this request alone
    } else if (modelled.fault != nullptr && modelled.fault->kind != *exchange.fault) {
      problems.push_back(std::string("at log position ") + std::to_string(index) +
                         " the simulator applied " + sim::toString(*exchange.fault) +
                         " where the plan armed " + sim::toString(modelled.fault->kind));
    }
    // Some faults keep the request from reaching the device's model at all. Then the plant must
    // stay unchanged too, or a write that never landed would show up in later reads.
    modelled.served =
        modelled.fault == nullptr || !sim::faultSkipsModel(modelled.fault->kind, exchange.request);
    if (modelled.served) {
      modelled.correct = replyOf(exchange.request, map.answer(exchange.request));
      if (modelled.correct.kind == sim::Reply::Kind::writeEcho) {
        // The answer is worked out before the write is applied, and entries are taken in log
        // order, so each read sees just the writes served before it.
        map.apply(exchange.request);
      }
    }
    requests.push_back(std::move(modelled));
    addFrames(index, exchange);
  }
  // Runs in ascending order because each judgement depends on the frames consumed by earlier
  // requests, and noteDisturbance looks at the verdict on the request before.
  for (std::size_t index = first; index < log.size(); ++index) {
    judge(index);
    // The first request of this call follows work of the soak, not of the client.
    noteDisturbance(index, log[index], index == first);
  }
}

// Lists the frames the fault makes of the correct reply, in the order they leave, then pairs them
// by index with the logged send times. A new fault kind must keep that order, or frames get each
// other's times.
void LineModel::addFrames(std::size_t index, const sim::Exchange& exchange) {
  const Modelled& modelled = requests[index];
  const sim::Request& request = modelled.request;
  const sim::Reply& correct = modelled.correct;
  const bool replies = correct.kind != sim::Reply::Kind::none;
  std::vector<FrameOnLine> sent;
  auto intact = [&](sim::Reply reply) {
    FrameOnLine frame;
    frame.answers = index;
    frame.reply = std::move(reply);
    sent.push_back(frame);
  };
  auto corrupt = [&] {
    FrameOnLine frame;
    frame.answers = index;
    frame.intact = false;
    sent.push_back(frame);
  };
  const sim::Fault* fault = modelled.fault;
  if (fault == nullptr) {
    if (replies) {
      intact(correct);
    }
  } else {
    switch (fault->kind) {
      case sim::FaultKind::silence:
      case sim::FaultKind::closeLine:
        break;
      case sim::FaultKind::exception:
        intact(sim::Reply::exceptionOf(request.unit, request.function, fault->exceptionCode));
        break;
      case sim::FaultKind::badCrc:
        if (replies) {
          corrupt();
        }
        break;
      case sim::FaultKind::garbage:
        if (!fault->garbageBytes.empty()) {
          corrupt();
        }
        break;
      case sim::FaultKind::wrongUnit:
        if (replies) {
          sim::Reply altered = correct;
          altered.unit = fault->unit;
          intact(altered);
        }
        break;
      case sim::FaultKind::fewerRegisters:
        if (replies) {
          sim::Reply altered = correct;
          // The cut is capped at what the reply holds: 125 missing from a reply of 40 registers
          // leaves an empty one instead of wrapping below zero.
          const std::size_t missing =
              std::min<std::size_t>(fault->missingRegisters, altered.registers.size());
          altered.registers.resize(altered.registers.size() - missing);
          intact(altered);
        }
        break;
      case sim::FaultKind::delay:
        if (replies) {
          // The frame is the same as without a fault; the delay shows only in its logged send
          // time.
          intact(correct);
        }
        break;
      case sim::FaultKind::duplicate:
        if (replies) {
          intact(correct);
          intact(correct);
        }
        break;
      case sim::FaultKind::exceptionThenReply:
        intact(sim::Reply::exceptionOf(request.unit, request.function, fault->exceptionCode));
        if (replies) {
          intact(correct);
        }
        break;
      case sim::FaultKind::previousReply:
        // What goes out is the correct reply to the previous request, even if a fault spoiled the
        // frame that request got. The first request has no predecessor, so nothing is sent.
        if (index > 0 && requests[index - 1].correct.kind != sim::Reply::Kind::none) {
          intact(requests[index - 1].correct);
        }
        break;
      case sim::FaultKind::wrongEcho:
        if (request.function == writeSingle) {
          // A fault sets the address or the value to lie about; whichever it leaves unset is
          // echoed as requested.
          intact(sim::Reply::writeEchoOf(request.unit, fault->echoAddress.value_or(request.address),
                                         fault->echoValue.value_or(request.value)));
        } else if (replies) {
          intact(correct);
        }
        break;
      case sim::FaultKind::otherTransaction:
        // A serial line has no transaction ids: the reply goes out unchanged.
        if (replies) {
          intact(correct);
        }
        break;
      case sim::FaultKind::cutReply:
        // Half a frame, then the line is gone.
        if (replies) {
          corrupt();
        }
        break;
      case sim::FaultKind::siblingBlock:
        if (correct.kind == sim::Reply::Kind::registers) {
          sim::Reply altered = correct;
          altered.registers = map.withSiblingBlock(request, altered.registers);
          intact(altered);
        } else if (replies) {
          intact(correct);
        }
        break;
    }
  }
  // More frames than expected is a problem, but fewer is not: a frame may still be on its way, and
  // a later follow fills in its time.
  if (exchange.repliesSentAt.size() > sent.size()) {
    problems.push_back("the simulator sent " + std::to_string(exchange.repliesSentAt.size()) +
                       " frames for " + describe(request) + " at log position " +
                       std::to_string(index) + ", the soak expected " +
                       std::to_string(sent.size()));
  }
  for (std::size_t k = 0; k < sent.size(); ++k) {
    if (k < exchange.repliesSentAt.size()) {
      sent[k].leftAt = exchange.repliesSentAt[k];
    }
    frames.push_back(sent[k]);
  }
}

// Applies the client's checks on a reply: an intact frame, the right unit, the right function,
// then the right shape. No frame means a time-out, and a frame that fails a check leaves both
// answered and exception false.
Received LineModel::receive(const sim::Request& request, std::optional<std::size_t> frame) const {
  Received received;
  received.frame = frame;
  if (!frame) {
    return received;
  }
  received.frameAnswers = frames[*frame].answers;
  if (!frames[*frame].intact) {
    return received;
  }
  const sim::Reply& reply = frames[*frame].reply;
  if (reply.unit != request.unit) {
    return received;
  }
  if (reply.kind == sim::Reply::Kind::exception) {
    received.exception = reply.function == request.function;
    return received;
  }
  if (reply.function != request.function) {
    return received;
  }
  if (request.function == readHolding || request.function == readInput) {
    // The register count is the only link between a read and its reply, since the reply names no
    // address. A stray reply of the same length therefore counts as an answer.
    if (reply.kind == sim::Reply::Kind::registers && reply.registers.size() == request.value) {
      received.answered = true;
      received.words = reply.registers;
    }
    return received;
  }
  if (request.function == writeSingle && reply.kind == sim::Reply::Kind::writeEcho) {
    // An echo counts as an answer even if its address or value differs from the request; both are
    // handed on for the caller to compare.
    received.answered = true;
    received.echoAddress = reply.address;
    received.echoValue = reply.value;
  }
  return received;
}

void LineModel::judge(std::size_t index) {
  Modelled& modelled = requests[index];
  const Clock::time_point start = modelled.receivedAt;
  const Clock::time_point end = start + timeout;
  // Whatever left no later than a frame an earlier request surely took was
  // on the line before this request's flush.
  std::optional<Clock::time_point> flushedUpTo;
  for (const FrameOnLine& frame : frames) {
    if (frame.consumed && frame.answers < index && frame.leftAt &&
        (!flushedUpTo || *frame.leftAt > *flushedUpTo)) {
      flushedUpTo = frame.leftAt;
    }
  }
  // The client flushes the line just before it sends, so a frame that left
  // before the device had the request is gone, and the first one after it
  // is the reply, unless it came too late.
  std::optional<std::size_t> first;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const FrameOnLine& frame = frames[k];
    // A frame for a later request cannot have been sent yet. The comparison with flushedUpTo
    // includes equality, so the twin of a consumed frame that left in the same write is ruled out
    // with it.
    if (frame.answers > index || frame.consumed || !frame.leftAt || *frame.leftAt < start ||
        (flushedUpTo && *frame.leftAt <= *flushedUpTo)) {
      continue;
    }
    if (!first || *frame.leftAt < *frames[*first].leftAt) {
      first = k;
    }
  }
  // Near the time-out both outcomes are kept, as the send times cannot tell which one the client
  // saw. With a time-out of 100 ms and a slack of 5, a frame at 95 ms was received, one at 98 ms
  // may or may not have been, and one at 106 ms was missed.
  if (first && *frames[*first].leftAt <= end + slack) {
    modelled.possible.push_back(receive(modelled.request, first));
  }
  if (!first || *frames[*first].leftAt > end - slack) {
    modelled.possible.push_back(receive(modelled.request, std::nullopt));
  }
  // A frame that was only possibly taken stays unconsumed, so a later request may still be judged
  // to have received it.
  if (modelled.possible.size() == 1 && modelled.possible.front().frame) {
    frames[*modelled.possible.front().frame].consumed = true;
  }
  const sim::Request& request = modelled.request;
  // Status reads are told from data reads by their length: a data read covers whole data blocks,
  // so its count is a multiple of the block size.
  const bool statusRead = request.function == readInput && request.unit == map.dtuUnit &&
                          request.value % sim::DataBlock::size != 0;
  for (const Received& received : modelled.possible) {
    // A stray reply with the same words as the correct one does no harm and is not recorded. One
    // entry per request is enough, hence the break.
    if (statusRead && received.answered && received.frameAnswers != index &&
        received.words != modelled.correct.registers) {
      confused.push_back(describe(request) + " at log position " + std::to_string(index) +
                         " may have had the reply to log position " +
                         std::to_string(received.frameAnswers));
      break;
    }
  }
}

// True if the request surely got its own fault-free reply and nothing in it gives the client cause
// to pause. Only then does noteDisturbance hold the gap before the next request against the line.
bool LineModel::plainlyAnswered(std::size_t index) const {
  const Modelled& modelled = requests[index];
  if (modelled.fault != nullptr || modelled.possible.size() != 1 ||
      !modelled.possible.front().answered || modelled.possible.front().frameAnswers != index) {
    return false;
  }
  const sim::Request& request = modelled.request;
  if (request.unit != map.dtuUnit || request.function != readHolding) {
    return true;
  }
  // In discovery, a block that is not what the walk expects, or that
  // repeats a port seen before, may rightly make the client settle the line.
  const auto& words = modelled.possible.front().words;
  std::set<std::vector<std::uint16_t>> seen;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint32_t address = request.address + i;
    const std::size_t port = (address - PlantMap::dataBase) / sim::DataBlock::size;
    const std::size_t offset = (address - PlantMap::dataBase) % sim::DataBlock::size;
    if (port >= initialData.size()) {
      return false;
    }
    if (offset <= sim::dataWord::portNumber && words[i] != initialData[port].word(offset)) {
      return false;
    }
    if (offset == 0 && words[i] != blockMarker) {
      return false;
    }
  }
  // Goes through all ports, not just those in this read, because the first holder of the same four
  // words may lie in an earlier block. Only the later holder counts as the repeat, and only if its
  // block starts within this read.
  for (std::size_t port = 0; port < initialData.size(); ++port) {
    const auto& w = initialData[port].words();
    const std::vector<std::uint16_t> pair(w.begin() + 1, w.begin() + 5);
    const std::uint32_t address = PlantMap::dataBase + port * sim::DataBlock::size;
    if (!seen.insert(pair).second && address >= request.address &&
        address < request.address + words.size()) {
      return false;
    }
  }
  return true;
}

void LineModel::noteDisturbance(std::size_t index, const sim::Exchange& exchange,
                                bool firstOfCall) {
  const Modelled& modelled = requests[index];
  const sim::Fault* fault = modelled.fault;
  const auto intended = fault != nullptr && fault->kind == sim::FaultKind::delay
                            ? fault->replyDelay
                            : std::chrono::microseconds(0);
  // Lateness counts from when the device was free: a reply held back by a
  // fault keeps the next request waiting too.
  auto idleFrom = exchange.receivedAt;
  for (const FrameOnLine& frame : frames) {
    if (frame.answers < index && frame.leftAt && *frame.leftAt > idleFrom) {
      idleFrom = *frame.leftAt;
    }
  }
  if (!exchange.repliesSentAt.empty()) {
    const auto took = exchange.repliesSentAt.front() - idleFrom;
    // A delay that was itself meant to reach the limit is not reported. With a limit of 95 ms, a
    // reply meant for 60 ms that took 97 is slow, while one meant for 110 ms is not.
    if (intended < timeout - slack && took > timeout - slack) {
      slowAt.push_back(index);
      slowLine.push_back("the reply to " + describe(modelled.request) + " at log position " +
                         std::to_string(index) + " left " + std::to_string(millisecondsOf(took)) +
                         " ms after the device had it, with no fault asking for it");
    }
  }
  if (firstOfCall || index == 0 || !plainlyAnswered(index - 1)) {
    return;
  }
  const Modelled& before = requests[index - 1];
  // Both dereferences rely on plainlyAnswered: an answered outcome has a frame, and judge picks
  // only frames whose send time is known.
  const auto& leftAt = frames[*before.possible.front().frame].leftAt;
  const auto pause = modelled.receivedAt - *leftAt;
  if (pause > timeout - slack) {
    slowAt.push_back(index);
    slowLine.push_back(describe(modelled.request) + " at log position " + std::to_string(index) +
                       " reached the device " + std::to_string(millisecondsOf(pause)) +
                       " ms after the plain reply before it");
  }
}

// Hands over the problems and leaves the list empty, so each is reported once. The confused and
// slow-line records are not touched.
std::vector<std::string> LineModel::takeProblems() {
  std::vector<std::string> taken;
  taken.swap(problems);
  return taken;
}

}  // namespace soak

#include "service/commandPath.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "link/lineFault.h"
#include "plantControl/responseWatch.h"

struct CommandPath::Command {
  CommandResult result;
  ResultCallback callback;
  std::size_t unresolved = 0;
  bool fromPlantControl = false;
  CommandPath::Clock::time_point sentAt;
  std::optional<CommandPath::Clock::time_point> expiresAt;
};

namespace {

// The result is a view into the caller's text, so it lives no longer than that text. The casts
// matter because std::isspace is undefined for negative char values.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return result;
}

ParsedValue invalid(std::string reason) { return {std::nullopt, std::move(reason)}; }

// A whole percent; "50.0" is taken as 50, since some consumers send a
// number control's value with a decimal point.
ParsedValue parseLimit(std::string_view text) {
  if (text.empty()) {
    return invalid("the payload is empty; send a whole number from 0 to 100");
  }
  std::size_t digits = 0;
  long value = 0;
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    // Later digits are still counted but no longer added, so a long number cannot overflow:
    // 99999999999 stops at 9999, which the range check then turns down.
    if (value <= 1000) {
      value = value * 10 + (text[i] - '0');
    }
  }
  bool wholeFraction = true;
  // Zeros after the point are skipped, and a digit left after them means a real fraction. So "50."
  // and "50.0" give 50, while "50.5" clears wholeFraction.
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && text[i] == '0'; ++i) {
    }
    wholeFraction = i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]));
    // The remaining decimals are read to the end so that "50.5" gets the message about whole
    // numbers; text left over, as in "50.5x", makes it no number at all.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    }
  }
  if (digits == 0 || i != text.size()) {
    // The payload itself is not repeated: it may be any bytes, and what a
    // sender sent is not for every reader of the result.
    return invalid("the payload is not a number; send a whole number from 0 to 100");
  }
  if (!wholeFraction) {
    return invalid("the limit must be a whole number of percent, from 0 to 100");
  }
  // "-0" passes as 0. The text can be quoted here because the checks above leave only a sign,
  // digits and a point in it.
  if ((negative && value != 0) || value > 100) {
    return invalid("the limit " + std::string(text) + " is out of range; send 0 to 100 (percent)");
  }
  return {static_cast<int>(value), {}};
}

ParsedValue parsePower(std::string_view text) {
  const std::string word = upper(text);
  if (word == "ON" || word == "1") {
    return {1, {}};
  }
  if (word == "OFF" || word == "0") {
    return {0, {}};
  }
  if (text.empty()) {
    return invalid("the payload is empty; send ON or OFF (or 1 or 0)");
  }
  return invalid("the payload is neither ON nor OFF; send ON or OFF (or 1 or 0)");
}

// Why a write got no answer. Besides the library's errors the line
// thread's writer answers ENOTCONN (the line is not open), EBUSY (another
// program's turn) and ESTALE (the check before the write found the
// microinverter's blocks carrying another one: nothing was sent).
std::string noAnswerReason(int error) {
  if (error == ESTALE) {
    return "the write was not sent: the microinverter's blocks carry another one now; the plant "
           "is being discovered again";
  }
  const std::string why = error == ENOTCONN ? std::string("the serial line is not open")
                          : error == EBUSY  ? std::string("another program holds the line")
                                            : lineFaultText(error);
  return "the DTU did not answer the write: " + why;
}

std::string secondsText(std::chrono::milliseconds span) {
  const long long tenths = (span.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
}

CommandStatus overall(const std::vector<TargetResult>& targets) {
  for (CommandStatus status :
       {CommandStatus::invalid, CommandStatus::expired, CommandStatus::noAnswer,
        CommandStatus::refused, CommandStatus::superseded}) {
    for (const auto& target : targets) {
      if (target.status == status) {
        return status;
      }
    }
  }
  return CommandStatus::ok;
}

}  // namespace

const char* toString(CommandKind kind) { return kind == CommandKind::limit ? "limit" : "power"; }

const char* toString(CommandStatus status) {
  switch (status) {
    case CommandStatus::ok:
      return "ok";
    case CommandStatus::refused:
      return "refused";
    case CommandStatus::noAnswer:
      return "no_answer";
    case CommandStatus::superseded:
      return "superseded";
    case CommandStatus::invalid:
      return "invalid";
    case CommandStatus::partial:
      return "partial";
    case CommandStatus::expired:
      return "expired";
  }
  return "invalid";
}

StatusSetting settingOf(CommandKind kind) {
  return kind == CommandKind::limit ? StatusSetting::limitActivePower : StatusSetting::onOff;
}

// The size is checked before trimming, so surrounding spaces count towards the 64 bytes.
ParsedValue parseCommandValue(CommandKind kind, std::string_view payload) {
  if (payload.size() > maxCommandPayload) {
    return invalid("the payload is " + std::to_string(payload.size()) + " bytes long; at most " +
                   std::to_string(maxCommandPayload) + " are read");
  }
  const std::string_view text = trimmed(payload);
  return kind == CommandKind::limit ? parseLimit(text) : parsePower(text);
}

CommandPath::CommandPath(CommandSettings settings) : settings(settings) {}

void CommandPath::onQueued(std::function<void()> wakeUp) {
  std::lock_guard<std::mutex> lock(mutex);
  wake = std::move(wakeUp);
}

std::string CommandPath::staleness(const Command& command, Clock::time_point due,
                                   Clock::time_point now) const {
  if (command.expiresAt && now > *command.expiresAt) {
    return "its MQTT message had expired when dtud got to it; it was not written";
  }
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - due);
  if (settings.maxAge.count() > 0 && age > settings.maxAge) {
    return "it was " + secondsText(age) + " s old when dtud got to it, more than " +
           secondsText(settings.maxAge) + " s (commands.max_age); it was not written";
  }
  return {};
}

// The caller must hold the mutex. A written value goes before a read one, since the last status
// read may be older than the write. Without either, the empty result equals no requested value, so
// the command gets written.
std::optional<int> CommandPath::inForce(long long serialNumber, CommandKind kind) const {
  const Key key{serialNumber, kind};
  if (auto written = writtenValues.find(key); written != writtenValues.end()) {
    return written->second.value;
  }
  if (auto read = readValues.find(key); read != readValues.end()) {
    return read->second;
  }
  return std::nullopt;
}

void CommandPath::resolve(const std::shared_ptr<Command>& command, std::size_t target,
                          CommandStatus status, bool written, const std::string& reason,
                          std::vector<std::shared_ptr<Command>>& finished, Clock::time_point at) {
  TargetResult& result = command->result.microinverters[target];
  result.status = status;
  result.written = written;
  result.reason = reason;
  if (--command->unresolved > 0) {
    return;
  }
  CommandResult& whole = command->result;
  whole.status = overall(whole.microinverters);
  whole.reason.clear();
  for (const auto& part : whole.microinverters) {
    if (part.status == whole.status && !part.reason.empty()) {
      whole.reason = part.reason;
      break;
    }
  }
  if (whole.status == CommandStatus::ok && !whole.unreached.empty()) {
    // Every microinverter found did it; the plant is more than they.
    whole.status = CommandStatus::partial;
    whole.reason = "the plant is known only in part; the microinverters found were written";
  }
  const bool anyWritten = std::any_of(whole.microinverters.begin(), whole.microinverters.end(),
                                      [](const TargetResult& part) { return part.written; });
  if (whole.status == CommandStatus::ok && anyWritten) {
    watches.push_back({command, settings.appliedReads, at});
  } else {
    whole.applied = whole.status == CommandStatus::ok;
  }
  finished.push_back(command);
}

std::pair<CommandStatus, std::string> CommandPath::unknownMicroinverter(long long serial) const {
  const std::string who = "microinverter " + std::to_string(serial);
  if (plantPartialBecause.empty()) {
    return {CommandStatus::invalid, who + " is not behind the DTU"};
  }
  // It may sit in the part of the plant discovery did not reach.
  return {CommandStatus::noAnswer, who + " was not found, but the plant is known only in part (" +
                                       plantPartialBecause + "); try again once it is whole"};
}

// Must be called without the mutex: a callback that submits another command would otherwise lock
// it twice.
void CommandPath::deliver(std::vector<std::shared_ptr<Command>>& finished) {
  for (const auto& command : finished) {
    command->callback(command->result);
  }
  finished.clear();
}

void CommandPath::submit(const CommandRequest& request, ResultCallback onResult) {
  auto command = std::make_shared<Command>();
  command->callback = std::move(onResult);
  CommandResult& result = command->result;
  result.kind = request.kind;
  result.plant = !request.serialNumber.has_value();
  result.serialNumber = request.serialNumber.value_or(0);

  const ParsedValue parsed = parseCommandValue(request.kind, request.payload);
  if (!parsed.value) {
    result.status = CommandStatus::invalid;
    result.reason = parsed.reason;
    result.applied = false;
    command->callback(result);
    return;
  }
  result.value = parsed.value;
  command->fromPlantControl = request.fromPlantControl;
  const auto now = Clock::now();
  command->sentAt = std::min(request.sentAt.value_or(now), now);
  command->expiresAt = request.expiresAt;
  if (const std::string stale = staleness(*command, command->sentAt, now); !stale.empty()) {
    // Old already as it comes: nothing of it is looked at.
    result.status = CommandStatus::expired;
    result.reason = stale;
    result.applied = false;
    command->callback(result);
    return;
  }

  std::vector<std::shared_ptr<Command>> finished;
  std::function<void()> wakeUp;
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<long long> targets;
    if (!closedBecause.empty()) {
      result.status = CommandStatus::noAnswer;
      result.reason = closedBecause;
      result.applied = false;
      finished.push_back(command);
    } else if (request.kind == CommandKind::limit && !request.fromPlantControl &&
               !limitsHeldBecause.empty()) {
      result.status = CommandStatus::refused;
      result.reason = limitsHeldBecause;
      result.applied = false;
      finished.push_back(command);
    } else if (request.serialNumber) {
      if (plantKnown && std::find(knownSerials.begin(), knownSerials.end(),
                                  *request.serialNumber) == knownSerials.end()) {
        const auto [status, reason] = unknownMicroinverter(*request.serialNumber);
        result.status = status;
        result.reason = reason;
        result.applied = false;
        finished.push_back(command);
      } else {
        targets.push_back(*request.serialNumber);
      }
    } else if (!plantKnown || knownSerials.empty()) {
      result.status = CommandStatus::noAnswer;
      result.reason = "no microinverter has been discovered yet";
      result.applied = false;
      finished.push_back(command);
    } else {
      targets = knownSerials;
      if (!plantPartialBecause.empty()) {
        result.unreached = "every microinverter whose blocks discovery did not reach (" +
                           plantPartialBecause + ")";
      }
    }

    for (long long serial : targets) {
      result.microinverters.push_back({serial, CommandStatus::ok, false, {}});
    }
    command->unresolved = targets.size();
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const Key key{targets[i], request.kind};
      auto older = pending.find(key);
      if (older != pending.end()) {
        resolve(older->second.command, older->second.target, CommandStatus::superseded, false,
                "a newer value came before this one was written", finished, Clock::now());
        pending.erase(older);
      }
      // A write of this setting on the line now may change what is in force,
      // so the command waits for its answer and is judged behind it.
      if (onTheLine.count(key) == 0 && inForce(targets[i], request.kind) == parsed.value) {
        resolve(command, i, CommandStatus::ok, false, "the value is in force already", finished,
                Clock::now());
        continue;
      }
      pending[key] = Pending{command, i, *parsed.value};
    }
    wakeUp = wake;
  }
  deliver(finished);
  if (wakeUp) {
    wakeUp();
  }
}

// Written values count as well as watches: a command that was written to one microinverter and
// refused by another has no watch, yet its written value still has to be confirmed.
bool CommandPath::awaitingStatus() const {
  std::lock_guard<std::mutex> lock(mutex);
  return !watches.empty() || !writtenValues.empty();
}

// Takes no lock itself, because nextDue does and the mutex is not recursive.
bool CommandPath::anyDue(Clock::time_point now) const {
  const auto due = nextDue();
  return due && *due <= now;
}

std::optional<CommandPath::Clock::time_point> CommandPath::nextDue() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::optional<Clock::time_point> earliest;
  for (const auto& [key, waiting] : pending) {
    // The minimum means due at once, which holds for power commands and for a limit with no
    // earlier write on record. With the default interval, a limit last written at 5 s falls due at
    // 15 s.
    Clock::time_point due = Clock::time_point::min();
    if (key.second == CommandKind::limit) {
      if (auto last = lastLimitWrite.find(key.first); last != lastLimitWrite.end()) {
        due = last->second + settings.limitInterval;
      }
    }
    if (!earliest || due < *earliest) {
      earliest = due;
    }
  }
  return earliest;
}

std::size_t CommandPath::runDue(const CommandWriter& write, Clock::time_point now) {
  std::size_t writes = 0;
  for (;;) {
    std::vector<std::shared_ptr<Command>> finished;
    Key key{};
    Pending job;
    // Settled without a write. A plant command finishes only with its last
    // microinverter, so `finished` alone does not tell.
    bool settled = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto next = pending.end();
      // Since when the command could have been written: its slot may have
      // come after it did.
      Clock::time_point due{};
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        due = it->second.command->sentAt;
        if (it->first.second == CommandKind::limit) {
          auto last = lastLimitWrite.find(it->first.first);
          if (last != lastLimitWrite.end() && now < last->second + settings.limitInterval) {
            continue;
          }
          if (last != lastLimitWrite.end()) {
            due = std::max(due, last->second + settings.limitInterval);
          }
        }
        next = it;
        break;
      }
      if (next == pending.end()) {
        return writes;
      }
      key = next->first;
      job = next->second;
      pending.erase(next);
      if (const std::string stale = staleness(*job.command, due, now); !stale.empty()) {
        resolve(job.command, job.target, CommandStatus::expired, false, stale, finished, now);
        settled = true;
      } else if (inForce(key.first, key.second) == job.value) {
        // A refresh since it was queued shows the value in force.
        resolve(job.command, job.target, CommandStatus::ok, false, "the value is in force already",
                finished, now);
        settled = true;
      } else {
        onTheLine[key] = job.value;
      }
    }
    if (settled) {
      deliver(finished);
      continue;
    }

    const WriteAnswer answer = write(key.first, key.second, job.value);
    ++writes;
    {
      std::lock_guard<std::mutex> lock(mutex);
      onTheLine.erase(key);
      if (answer.acknowledged) {
        writtenValues[key] = Written{job.value, settings.appliedReads};
        if (key.second == CommandKind::limit) {
          lastLimitWrite[key.first] = now;
        }
        resolve(job.command, job.target, CommandStatus::ok, true, {}, finished, now);
      } else if (isModbusException(answer.error)) {
        resolve(job.command, job.target, CommandStatus::refused, false,
                std::string("the DTU refused the write: ") + modbus_strerror(answer.error),
                finished, now);
      } else {
        // The write may have reached the microinverter all the same, so it
        // takes the limit's slot.
        if (key.second == CommandKind::limit) {
          lastLimitWrite[key.first] = now;
        }
        // Nor is the value read before it known any more.
        writtenValues.erase(key);
        readValues.erase(key);
        resolve(job.command, job.target, CommandStatus::noAnswer, false,
                noAnswerReason(answer.error), finished, now);
      }
    }
    deliver(finished);
  }
}

void CommandPath::observe(const PlantSnapshot& snapshot, Clock::time_point now) {
  std::vector<std::shared_ptr<Command>> finished;
  std::vector<std::shared_ptr<Command>> notices;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (snapshot.discovered) {
      plantKnown = true;
      knownSerials.clear();
      for (const auto& microinverter : snapshot.microinverters) {
        knownSerials.push_back(microinverter.serialNumber);
      }
      plantPartialBecause = snapshot.wholePlant ? std::string() : snapshot.partialBecause;
    }
    for (const auto& microinverter : snapshot.microinverters) {
      for (CommandKind kind : {CommandKind::limit, CommandKind::power}) {
        const Key key{microinverter.serialNumber, kind};
        const auto& read = kind == CommandKind::limit ? microinverter.limit : microinverter.onOff;
        if (!microinverter.available || !read) {
          // An old reading is no ground for leaving a write out.
          readValues.erase(key);
          continue;
        }
        readValues[key] = static_cast<int>(*read);
        auto written = writtenValues.find(key);
        if (written != writtenValues.end() &&
            (written->second.value == *read || --written->second.readsLeft <= 0)) {
          writtenValues.erase(written);
        }
      }
    }

    for (auto watch = watches.begin(); watch != watches.end();) {
      CommandResult& result = watch->command->result;
      bool allSeen = true;
      bool anyRead = false;
      std::string shown;
      for (const auto& part : result.microinverters) {
        if (!part.written) {
          continue;
        }
        const MicroinverterSnapshot* microinverter = snapshot.find(part.serialNumber);
        const auto* read = microinverter == nullptr || !microinverter->available
                               ? nullptr
                               : (result.kind == CommandKind::limit ? &microinverter->limit
                                                                    : &microinverter->onOff);
        if (read != nullptr && read->has_value()) {
          anyRead = true;
          if (**read != *result.value) {
            allSeen = false;
            shown = "microinverter " + std::to_string(part.serialNumber) + " still shows " +
                    std::to_string(**read);
          }
        } else {
          allSeen = false;
        }
      }
      if (anyRead) {
        --watch->readsLeft;
      }
      std::string above;
      const auto followed = allSeen && result.kind == CommandKind::limit
                                ? powerFollowed(snapshot, result, above)
                                : std::nullopt;
      if (followed == false && now < watch->writtenAt + settings.followTime) {
        // In force, but the microinverter may still be on its way to it.
        ++watch;
        continue;
      }
      if (allSeen || watch->readsLeft <= 0) {
        result.notice = true;
        result.applied = allSeen;
        result.followed = followed;
        result.reason =
            allSeen ? above : (shown.empty() ? "no status read since the write" : shown);
        notices.push_back(watch->command);
        watch = watches.erase(watch);
      } else {
        ++watch;
      }
    }

    if (plantKnown) {
      for (auto it = pending.begin(); it != pending.end();) {
        if (std::find(knownSerials.begin(), knownSerials.end(), it->first.first) ==
            knownSerials.end()) {
          const auto [status, reason] = unknownMicroinverter(it->first.first);
          resolve(it->second.command, it->second.target, status, false, reason, finished, now);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  deliver(finished);
  deliver(notices);
}

void CommandPath::abandonAll(const std::string& reason) {
  std::vector<std::shared_ptr<Command>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [key, waiting] : pending) {
      resolve(waiting.command, waiting.target, CommandStatus::noAnswer, false, reason, finished,
              Clock::now());
    }
    pending.clear();
    closedBecause = reason.empty() ? std::string("the service is stopping") : reason;
  }
  deliver(finished);
}

std::optional<bool> CommandPath::powerFollowed(const PlantSnapshot& snapshot,
                                               const CommandResult& result, std::string& above) {
  bool all = true;
  for (const auto& part : result.microinverters) {
    if (!part.written) {
      continue;
    }
    const MicroinverterSnapshot* microinverter = snapshot.find(part.serialNumber);
    if (microinverter == nullptr || !microinverter->available || !microinverter->power ||
        !microinverter->ratedPower) {
      return std::nullopt;
    }
    const double power = microinverter->power->value;
    if (!plantControl::deliversWithin(power, *microinverter->ratedPower, *result.value)) {
      all = false;
      char text[160];
      std::snprintf(text, sizeof text,
                    "microinverter %lld delivers %.0f W, more than %d %% of its %.0f W",
                    part.serialNumber, power, *result.value, *microinverter->ratedPower);
      above = text;
    }
  }
  return all;
}

void CommandPath::holdLimits(const std::string& reason) {
  std::vector<std::shared_ptr<Command>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex);
    limitsHeldBecause =
        reason.empty() ? std::string("the plant controller holds the limits") : reason;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->first.second == CommandKind::limit && !it->second.command->fromPlantControl) {
        resolve(it->second.command, it->second.target, CommandStatus::refused, false,
                limitsHeldBecause, finished, Clock::now());
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  deliver(finished);
}

void CommandPath::releaseLimits() {
  std::lock_guard<std::mutex> lock(mutex);
  limitsHeldBecause.clear();
}

void CommandPath::requestStatusRead() {
  std::function<void()> wakeUp;
  {
    std::lock_guard<std::mutex> lock(mutex);
    statusRequested = true;
    wakeUp = wake;
  }
  if (wakeUp) {
    wakeUp();
  }
}

bool CommandPath::statusReadRequested() const {
  std::lock_guard<std::mutex> lock(mutex);
  return statusRequested;
}

bool CommandPath::takeStatusRequest() {
  std::lock_guard<std::mutex> lock(mutex);
  const bool requested = statusRequested;
  statusRequested = false;
  return requested;
}

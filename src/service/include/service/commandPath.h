#ifndef HOYMILES_SERVICE_COMMAND_PATH_H
#define HOYMILES_SERVICE_COMMAND_PATH_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hoymiles/statusSetting.h"
#include "service/plantSnapshot.h"

// The commands a consumer may give the plant, with the rules that protect
// the microinverters, in one place for every protocol (MQTT, HTTP):
//
// - a payload is checked before anything is queued (limit: a whole number
//   0..100, percent; power: ON/OFF or 1/0);
// - a value that is in force already is not written again; while a write
//   of the same setting is on the line, nothing is in force until its
//   answer is in (and after an unanswered one, not until a status read);
// - only the newest pending value per microinverter and setting is kept;
//   an older one is answered `superseded`;
// - a limit is written to one microinverter at most once per limit
//   interval, since microinverters may keep it in non-volatile memory; a
//   limit that comes sooner waits for its slot (and may be superseded
//   there) rather than being dropped;
// - writes happen on the line thread, between refreshes, under the line lock;
// - a command older than the command age bound when the line thread gets to
//   it (counted from when it was sent, or from when its limit's slot came)
//   is answered `expired` and not written: a value sent long ago may no
//   longer be meant (dtud was stopped, the line held for long). So is one
//   past the expiry its sender gave (MQTT 5).
//
// - while the plant controller holds the limits (a cap or zero export is in
//   force), a limit command of a consumer is refused, naming why: whatever
//   it wrote would break the cap or be undone at the controller's next
//   decision. Power commands still go through.
//
// Each command gets exactly one result. A command answered `ok` after a write
// gets a second, final notice once later status reads have been seen:
// `applied` true when one shows the value, false when three did not. `ok`
// means the DTU acknowledged the write, no more: for a limit the notice also
// says whether the power followed (`followed`, where the microinverter's
// rated power is known), waiting for that up to the follow time after the
// write.

enum class CommandKind { limit, power };

// partial: a plant command while the plant is known only in part (its
// discovery stopped early): the microinverters found were answered for
// one by one, the rest of the plant was not reached. expired: the command
// was older than its bound when the line thread got to it, and not written.
enum class CommandStatus { ok, refused, noAnswer, superseded, invalid, partial, expired };
constexpr CommandStatus everyCommandStatus[] = {CommandStatus::ok,       CommandStatus::refused,
                                                CommandStatus::noAnswer, CommandStatus::superseded,
                                                CommandStatus::invalid,  CommandStatus::partial,
                                                CommandStatus::expired};

// "limit", "power"; "ok", "refused", "no_answer", "superseded", "invalid",
// "partial", "expired".
const char* toString(CommandKind kind);
const char* toString(CommandStatus status);

// The status setting a command writes.
StatusSetting settingOf(CommandKind kind);

// Reads a payload; the value to write, or why not.
struct ParsedValue {
  std::optional<int> value;
  std::string reason;  // empty when `value` is set
};
// The largest payload looked at; a longer one is invalid at once.
constexpr std::size_t maxCommandPayload = 64;
ParsedValue parseCommandValue(CommandKind kind, std::string_view payload);

// The outcome for one microinverter of a command.
struct TargetResult {
  long long serialNumber = 0;
  CommandStatus status = CommandStatus::ok;
  // The value was written (false when it was in force already).
  bool written = false;
  std::string reason;
};

struct CommandResult {
  CommandKind kind = CommandKind::limit;
  // The whole plant rather than one microinverter.
  bool plant = false;
  long long serialNumber = 0;  // when not `plant`
  // The value asked for; absent when the payload was invalid.
  std::optional<int> value;
  // The command's outcome: `ok` when every microinverter's is, otherwise the
  // first of invalid, expired, no_answer, refused, superseded among them;
  // `partial` for a plant command that reached only the part of the plant
  // discovery found.
  CommandStatus status = CommandStatus::ok;
  std::string reason;
  // What a plant command could not reach; empty when it reached the whole plant.
  std::string unreached;
  // Absent in a first result whose writes are still to show; set in the
  // final notice, and at once when nothing had to be written.
  std::optional<bool> applied;
  // In the notice of a limit shown in force: every microinverter written
  // delivers within it; absent where a rated power is not known.
  std::optional<bool> followed;
  // True for the second message of a command (the applied notice).
  bool notice = false;
  std::vector<TargetResult> microinverters;
};

using ResultCallback = std::function<void(const CommandResult&)>;

// A command as a protocol adapter hands it over.
struct CommandRequest {
  CommandKind kind = CommandKind::limit;
  // Empty: every microinverter of the plant.
  std::optional<long long> serialNumber;
  std::string payload;
  // The plant controller's own limit, which its hold does not refuse.
  bool fromPlantControl = false;
  // When it was sent, as well as the adapter can tell (its arrival); unset:
  // when it is submitted.
  std::optional<std::chrono::steady_clock::time_point> sentAt{};
  // The sender's own bound (MQTT 5 message expiry): not written after it.
  std::optional<std::chrono::steady_clock::time_point> expiresAt{};
};

// What the line thread does for the command path: one write to one
// microinverter. An exception errno (EMBXILFUN..EMBXGTAR) is a refusal;
// ENOTCONN says the line is not open, EBUSY that another program held it.
struct WriteAnswer {
  bool acknowledged = false;
  int error = 0;
};
using CommandWriter = std::function<WriteAnswer(long long serialNumber, CommandKind, int value)>;

struct CommandSettings {
  // The shortest time between two limit writes to one microinverter.
  std::chrono::milliseconds limitInterval{10000};
  // Status reads after a write before the notice gives up on seeing the value.
  int appliedReads = 3;
  // How long after a limit write its notice waits for the power to follow.
  std::chrono::milliseconds followTime{20000};
  // A command older than this when the line thread gets to it is answered
  // `expired` (counted from when it was sent, or its limit's slot came).
  std::chrono::milliseconds maxAge{30000};
};

class CommandPath {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CommandPath(CommandSettings settings = {});

  // Checks and queues a command; `onResult` is called once with its result
  // (and once more with the applied notice), from the line thread or, for an
  // invalid command, at once from this one. Thread-safe.
  void submit(const CommandRequest& request, ResultCallback onResult);

  // The line thread, between refreshes: writes what is due now, under the
  // line lock the caller holds. Returns the number of writes made.
  std::size_t runDue(const CommandWriter& write, Clock::time_point now);

  // The line thread, after each refresh: learns the values in force and
  // sends the applied notices. Also answers `invalid` to commands for
  // microinverters that are no longer behind the DTU.
  void observe(const PlantSnapshot& snapshot, Clock::time_point now = Clock::now());

  // The plant controller holds the limits: consumers' limit commands are
  // refused with `reason` from now on, the waiting ones at once.
  void holdLimits(const std::string& reason);
  void releaseLimits();

  // The plant controller asks for the status blocks to be read at once; the
  // line thread takes the request with the next refresh it makes.
  void requestStatusRead();
  bool statusReadRequested() const;
  // True, and the request cleared, when one was made.
  bool takeStatusRequest();

  // When the next waiting command falls due; absent when none waits.
  std::optional<Clock::time_point> nextDue() const;
  // True when a command is due at `now`.
  bool anyDue(Clock::time_point now) const;
  // True while a written value waits to be seen in the status values: each
  // refresh observed counts as a read of them, so each must read them.
  bool awaitingStatus() const;

  // Called (without the path's lock held) whenever a command is queued, so
  // the line thread can wake up for it.
  void onQueued(std::function<void()> wake);

  // Answers every waiting command with `reason` as no_answer (at shutdown);
  // a command submitted later is answered so at once, since no line thread
  // is left to write it.
  void abandonAll(const std::string& reason);

 private:
  struct Command;

  // One command for one microinverter that waits for the line thread.
  struct Pending {
    std::shared_ptr<Command> command;
    std::size_t target = 0;  // index into command->result.microinverters
    int value = 0;
  };
  // A command whose writes wait to be seen in a status read.
  struct Watch {
    std::shared_ptr<Command> command;
    int readsLeft = 0;
    Clock::time_point writtenAt{};
  };
  using Key = std::pair<long long, CommandKind>;

  void resolve(const std::shared_ptr<Command>& command, std::size_t target, CommandStatus status,
               bool written, const std::string& reason,
               std::vector<std::shared_ptr<Command>>& finished, Clock::time_point at);
  // Whether every microinverter a limit command wrote delivers within it;
  // unset where one's power or rated power is not known. `above` names one
  // that does not.
  static std::optional<bool> powerFollowed(const PlantSnapshot& snapshot,
                                           const CommandResult& result, std::string& above);
  void deliver(std::vector<std::shared_ptr<Command>>& finished);
  std::optional<int> inForce(long long serialNumber, CommandKind kind) const;
  // The answer for a microinverter the plant does not hold: invalid, or no
  // answer while the plant is known only in part.
  std::pair<CommandStatus, std::string> unknownMicroinverter(long long serialNumber) const;
  // Why `command` may not be written at `now`, having been due since
  // `due`; empty when it may.
  std::string staleness(const Command& command, Clock::time_point due, Clock::time_point now) const;

  CommandSettings settings;
  mutable std::mutex mutex;
  std::map<Key, Pending> pending;
  // The value of each write on the line now: until its answer is in, the
  // setting's value is not known, so no command for it is in force already.
  std::map<Key, int> onTheLine;
  std::map<long long, Clock::time_point> lastLimitWrite;
  // The value of each setting as the last status read showed it.
  std::map<Key, int> readValues;
  // A value written and acknowledged, in force until a status read shows
  // it or `readsLeft` status reads have shown another.
  struct Written {
    int value = 0;
    int readsLeft = 0;
  };
  std::map<Key, Written> writtenValues;
  std::vector<long long> knownSerials;
  bool plantKnown = false;
  // Why the plant is known only in part; empty when its discovery was whole.
  std::string plantPartialBecause;
  // Set by abandonAll: why no command is taken any more.
  std::string closedBecause;
  // Set while the plant controller holds the limits: why.
  std::string limitsHeldBecause;
  bool statusRequested = false;
  std::vector<Watch> watches;
  std::function<void()> wake;
};

#endif

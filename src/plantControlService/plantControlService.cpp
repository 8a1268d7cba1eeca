/*
 * Connects the plant controller to the rest of the service: plant snapshots, grid meter messages
 * and commanded settings go in, limit commands and a status for the listener come out. Snapshots,
 * meter messages and most setting changes end in onSnapshot, which lets the controller decide on a
 * step and submits the limits to be written; a change that leaves neither a cap nor zero export
 * goes to freePlant instead. The answers to the commands come back through the callback in
 * submitWrites, which updates both the controller and the status. One mutex guards the state these
 * threads share, and it is released before commands are submitted or the listener is called,
 * because both can lead back into this class.
 */
#include "plantControlService/plantControlService.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace {

using plantControl::Problem;

// Cuts blanks, tabs and line ends off both ends. A text of nothing else becomes empty, which
// setCap takes as lifting the cap.
std::string trimmed(const std::string& payload) {
  const auto first = payload.find_first_not_of(" \t\r\n");
  // Once a first character to keep exists, a last one does too. For " 60%\n" they are at 1 and 3,
  // so 3 - 1 + 1 = 3 characters are kept.
  return first == std::string::npos
             ? ""
             : payload.substr(first, payload.find_last_not_of(" \t\r\n") - first + 1);
}

// The word for a missing cap is the one setCap accepts and restoreState looks for in the kept
// state, so the three have to stay the same.
std::string capText(const std::optional<plantControl::PlantTarget>& cap) {
  return cap ? cap->text() : "none";
}

// What a problem that is gone is said to have become.
std::string mended(const Problem& problem) {
  const std::string name = "microinverter " + std::to_string(problem.serialNumber);
  switch (problem.kind) {
    case Problem::Kind::meter:
      return "the grid meter is heard again";
    case Problem::Kind::cap:
      return "the plant is within its cap again";
    case Problem::Kind::notFollowing:
      return name + " is given limits again";
    case Problem::Kind::ratedPower:
      return name + " delivers within its configured rated power";
    case Problem::Kind::partialPlant:
      return "the whole plant is known again";
    // There is no wording of its own for a settings problem, so its text is repeated after
    // "mended:".
    case Problem::Kind::settings:
      break;
  }
  return "mended: " + problem.text;
}

}  // namespace

// The controller is built from controlSettings, since settings has been moved from by then.
// Members are initialised in the order the class declares them, so controlSettings has to be
// declared before controller.
PlantControlService::PlantControlService(PlantControlSettings settings, PlantState& plantState,
                                         CommandPath& commandPath, const ServiceLog& serviceLog)
    : controlSettings(std::move(settings)),
      state(plantState),
      commands(commandPath),
      log(serviceLog),
      started(std::chrono::steady_clock::now()),
      controller(controlSettings.controller) {
  // Taken before restoreState changes the controller: these texts are what the configuration
  // itself says. Each commanded setting is kept together with its text, so that a later start can
  // tell whether the configuration has changed since.
  configuredCap = capText(controller.cap());
  configuredMode = plantControl::modeName(controller.mode());
  configuredZeroExport = controller.zeroExport() ? "on" : "off";
  {
    std::lock_guard<std::mutex> lock(mutex);
    restoreState();
    showSettings();
  }
  // Called after the block above has released the mutex, because it locks the same one and
  // std::mutex cannot be locked twice by a thread.
  holdOrReleaseLimits();
}

PlantControlService::~PlantControlService() { stop(); }

// Puts the settings kept from earlier commands over the configuration's, each only if the
// configuration still says what it said at the time of the command. With 800W configured and 600W
// commanded, a restart keeps 600W; once the configuration says 700W, the 600W is dropped and 700W
// holds. The caller holds the mutex.
void PlantControlService::restoreState() {
  if (controlSettings.stateFile.empty()) {
    return;
  }
  const ControlStateRead read = readControlState(controlSettings.stateFile);
  // This is what keepState compares with. A setting dropped below as stale makes the state to keep
  // differ from it, so the next keepState writes the file without that setting.
  lastKept = read.state;
  if (!read.problem.empty()) {
    log.warning("the plant control's state file " + controlSettings.stateFile + " is damaged (" +
                read.problem +
                "); ignored: the configuration's settings are in force, and the file is written "
                "anew at the next command");
    return;
  }
  const ControlState& kept = read.state;
  // Only tells the log. The setting is dropped by not being copied into commanded, which leaves
  // the configuration's in force.
  const auto stale = [&](const char* what, const ControlState::Commanded& commandedSetting,
                         const std::string& configured) {
    log.info("the configuration's " + std::string(what) + " (" + configured +
             ") replaces the one set by command (" + commandedSetting.value +
             "), since the configuration changed after it (it said " + commandedSetting.configured +
             ")");
  };
  if (kept.cap) {
    if (kept.cap->configured != configuredCap) {
      stale("cap", *kept.cap, configuredCap);
    } else if (kept.cap->value == "none") {
      controller.clearCap();
      commanded.cap = kept.cap;
    } else if (controller.setCap(kept.cap->value).empty()) {
      commanded.cap = kept.cap;
    }
  }
  if (kept.mode) {
    if (kept.mode->configured != configuredMode) {
      stale("mode", *kept.mode, configuredMode);
    } else if (controller.setMode(kept.mode->value).empty()) {
      commanded.mode = kept.mode;
    }
  }
  if (kept.zeroExport) {
    if (kept.zeroExport->configured != configuredZeroExport) {
      stale("zero export", *kept.zeroExport, configuredZeroExport);
    } else if (controller.setZeroExport(kept.zeroExport->value == "on").empty()) {
      commanded.zeroExport = kept.zeroExport;
    }
  }
  // Learned ratings carry no configured text to compare, so each goes straight to the controller,
  // from which stateToKeep reads them back.
  for (const auto& [serial, rating] : kept.ratedPowers) {
    controller.restoreLearnedRating(serial, rating);
  }
}

// Copies the settings into the status. It has to run with the mutex held after each change of the
// controller's settings or of commanded, or the status goes on showing the old ones. A setting
// counts as commanded when commanded has an entry for it, even if its value equals the configured
// one.
void PlantControlService::showSettings() {
  current.mode = plantControl::modeName(controller.mode());
  current.zeroExport = controller.zeroExport();
  current.zeroExportConfigured = controller.zeroExportConfigured();
  current.target = capText(controller.cap());
  current.cap = controller.cap();
  current.capFrom = commanded.cap ? "command" : "configuration";
  current.modeFrom = commanded.mode ? "command" : "configuration";
  current.zeroExportFrom = commanded.zeroExport ? "command" : "configuration";
}

// Reads the texts from current, so showSettings must have run before; the caller holds the mutex.
void PlantControlService::describeInForce() {
  const std::string where = controlSettings.stateFile.empty()
                                ? std::string(
                                      " (no state file: a command's settings last until "
                                      "dtud stops)")
                                : " (commands' settings kept in " + controlSettings.stateFile + ")";
  log.info("plant control: cap " + current.target + " (" + current.capFrom + "), mode " +
           current.mode + " (" + current.modeFrom + "), zero export " +
           (current.zeroExport ? "on" : "off") + " (" + current.zeroExportFrom + ")" + where);
}

// The ratings are fetched from the controller at each call, because commanded is only updated by
// commands and would miss what has been learned since.
ControlState PlantControlService::stateToKeep() const {
  ControlState kept = commanded;
  kept.ratedPowers = controller.learnedRatings();
  return kept;
}

// Runs after each handled snapshot, so it writes only what differs from the state last read or
// written. After a failed write lastKept stays as it was, and the next call tries again.
void PlantControlService::keepState() {
  if (controlSettings.stateFile.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  const ControlState kept = stateToKeep();
  if (kept == lastKept) {
    return;
  }
  const std::string problem = writeControlState(controlSettings.stateFile, kept);
  if (!problem.empty()) {
    // One warning for a row of failures, since the retries would otherwise repeat it at every
    // refresh. A write that succeeds clears the flag, so a later failure is told again.
    if (!keepFailed) {
      log.warning("cannot keep the plant control's settings across restarts: " + problem +
                  "; they last until dtud stops");
    }
    keepFailed = true;
    return;
  }
  keepFailed = false;
  lastKept = kept;
}

// The cap is looked at first, so with both a cap and zero export in force the reason names the
// cap. With neither, the reason stays empty and the limits are released. The text is built under
// the lock, and the command path is called after it.
void PlantControlService::holdOrReleaseLimits() {
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (controller.cap()) {
      reason = "the plant controller sets the limits while the plant's cap of " +
               controller.cap()->text() +
               " is in force: change the cap or lift it (max_power) instead";
    } else if (controller.zeroExport()) {
      reason =
          "the plant controller sets the limits while zero export is on: switch it off "
          "(zero_export) to set limits yourself";
    }
  }
  if (reason.empty()) {
    commands.releaseLimits();
  } else {
    commands.holdLimits(reason);
  }
}

// Returns an empty text, or why the start failed. The listener is set before the subscription so
// that the first snapshot can already reach it, and the thread is started before it so that a
// failed start leaves no subscription behind.
std::string PlantControlService::start(StatusListener statusListener) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    listener = std::move(statusListener);
    describeInForce();
  }
  // What counts is that zero export is configured, not that it is on now: a command can switch it
  // while the service runs.
  if (controller.zeroExportConfigured()) {
    try {
      meterWatch = std::thread([this] { watchMeter(); });
    } catch (const std::system_error& e) {
      return std::string("cannot start the grid meter's watch (a limit on memory or threads?): ") +
             e.what();
    }
  }
  subscription = state.subscribe([this](const SnapshotPointer& snapshot) { onSnapshot(snapshot); });
  return {};
}

void PlantControlService::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so that watchMeter either sees it before it waits or is already waiting
    // when the notification comes. Without the lock the wake-up could fall between its check and
    // its wait, and the join below would hang.
    stopping = true;
  }
  meterChanged.notify_all();
  if (meterWatch.joinable()) {
    meterWatch.join();
  }
  if (subscription != 0) {
    state.unsubscribe(subscription);
    // Set to 0 so that a second call, such as the destructor's after an explicit stop, does not
    // unsubscribe again.
    subscription = 0;
  }
}

// Acts on a meter that falls silent, which by its nature sends nothing that would trigger a
// refresh. The thread sleeps until the controller's silence time has passed and then runs one
// refresh, so that the controller can leave the meter without waiting for the next snapshot.
void PlantControlService::watchMeter() {
  // The reading whose silence was acted on, by the time it went silent.
  std::optional<double> handled;
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    const auto silentFrom = controller.meterSilentFrom();
    // With no silence time, or one already acted on, only a notification can bring news. Without
    // the check on handled the loop would spin, since the due time of that silence is past and
    // wait_until would return at once.
    if (!silentFrom || silentFrom == handled) {
      meterChanged.wait(lock);
      continue;
    }
    // A little after the time-out, so the reading's age is past it.
    const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(*silentFrom + 0.01));
    // A wake-up can mean a new reading, a changed setting or the stop, so everything is looked at
    // afresh. The silence time is compared as well, because a reading may come in just as the wait
    // runs out.
    if (meterChanged.wait_until(lock, due) != std::cv_status::timeout ||
        controller.meterSilentFrom() != silentFrom) {
      continue;
    }
    handled = silentFrom;
    // A refresh may have fallen back already.
    const bool onMeter =
        controller.lastStep() &&
        controller.lastStep()->basis == plantControl::PlantController::Step::Basis::meter;
    if (onMeter) {
      // onSnapshot locks the same mutex, so it has to be free during the call. The loop then
      // checks stopping and the silence time again, as both may have changed meanwhile.
      lock.unlock();
      onSnapshot(state.latest());
      lock.lock();
    }
  }
}

// Seconds since construction on the steady clock, so that setting the system's clock does not
// shift ages or the meter's time-out.
double PlantControlService::now() const {
  const std::chrono::duration<double> since = std::chrono::steady_clock::now() - started;
  return since.count();
}

// Carries a wall clock moment over to the scale of now() by its age: at now() = 100, a moment 3
// seconds ago becomes 97. A moment that seems to lie ahead, as after the clock was set back, gets
// the age 0 and so is never later than now().
double PlantControlService::steadySecondsOf(WallClock::time_point when) const {
  const std::chrono::duration<double> ago = WallClock::now() - when;
  return now() - std::max(ago.count(), 0.0);
}

std::vector<plantControl::MicroinverterState> PlantControlService::plantOf(
    const PlantSnapshot& snapshot) {
  std::vector<plantControl::MicroinverterState> plant;
  for (const auto& microinverter : snapshot.microinverters) {
    plantControl::MicroinverterState m;
    m.serialNumber = microinverter.serialNumber;
    m.ratedPower = microinverter.ratedPower;
    m.answering = microinverter.available;
    // What has not been read gets a default: an unknown switch state counts as on and, below, an
    // unknown power as 0 W. An unknown limit stays unset instead, so that it is not taken for a
    // real percentage.
    m.on = microinverter.onOff.value_or(1) != 0;
    m.power = microinverter.power ? microinverter.power->value : 0.0;
    if (microinverter.limit) {
      m.limitPercent = static_cast<int>(*microinverter.limit);
    }
    plant.push_back(m);
  }
  return plant;
}

std::string PlantControlService::setCap(const std::string& payload) {
  // As for any command: a cap is a few bytes, and a refusal quotes it.
  if (payload.size() > maxCommandPayload) {
    return "the cap is longer than " + std::to_string(maxCommandPayload) +
           " bytes; send 800W, 60% or none";
  }
  const std::string text = trimmed(payload);
  // A cap the plant cannot take (a watt cap without every rated power, one
  // above the plant's rating) is refused now, while the one in force stays,
  // rather than taken and then found wanting at every refresh.
  const SnapshotPointer snapshot = state.latest();
  // Before the plant is discovered there is nothing to try the cap on, so then it only has to
  // parse.
  const bool known = snapshot && snapshot->discovered;
  const auto plant = known ? plantOf(*snapshot) : std::vector<plantControl::MicroinverterState>{};
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (text.empty() || text == "none") {
      controller.clearCap();
    } else {
      const auto target = plantControl::parsePlantTarget(text);
      if (!target.value) {
        return target.problem;
      }
      if (known) {
        // Only a computation: the cap is shared out over the plant in the current mode to see
        // whether that works, and nothing is written. The real distribution follows through
        // settingChanged.
        const auto trial = plantControl::distribute(plant, *target.value, controller.mode());
        if (!trial.accepted()) {
          return trial.problem;
        }
      }
      controller.setCap(text);
    }
    // Takes the text from the controller rather than the payload, so that an empty payload is kept
    // as "none", which restoreState recognises.
    commanded.cap = ControlState::Commanded{capText(controller.cap()), configuredCap};
    showSettings();
  }
  settingChanged("plant cap now " + capText(controller.cap()), true);
  return "";
}

// The common end of the three setting commands, called without the mutex because the steps below
// lock it themselves. mayFree is true for the cap and zero export, whose change can end the
// control; a mode change passes false, so that it does not send a plant without a cap to 100%.
void PlantControlService::settingChanged(const std::string& said, bool mayFree) {
  log.info(said + ", set by command");
  // Lets watchMeter ask the controller again for the silence time, which the new setting may have
  // changed.
  meterChanged.notify_all();
  keepState();
  holdOrReleaseLimits();
  bool free = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    free = mayFree && !controller.cap() && !controller.zeroExport();
    if (free) {
      // The last step belongs to a control that has ended, and freePlant computes no new one to
      // replace it in the status.
      current.step.reset();
    }
  }
  if (free) {
    freePlant();
  } else {
    // At once on the plant as last read, rather than at the next refresh.
    onSnapshot(state.latest());
  }
}

std::string PlantControlService::setMode(const std::string& payload) {
  if (payload.size() > maxCommandPayload) {
    return "the mode is longer than " + std::to_string(maxCommandPayload) +
           " bytes; send strict or adaptive";
  }
  const std::string text = trimmed(payload);
  const auto mode = plantControl::parseMode(text);
  if (!mode) {
    return "the mode must be strict or adaptive";
  }
  const SnapshotPointer snapshot = state.latest();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The adaptive mode needs every rated power: refused now rather than
    // found wanting at every refresh.
    if (controller.cap() && snapshot && snapshot->discovered) {
      // The new mode is tried with the cap in force. Without a cap or a discovered plant it is
      // taken as soon as it parses.
      const auto trial = plantControl::distribute(plantOf(*snapshot), *controller.cap(), *mode);
      if (!trial.accepted()) {
        return trial.problem;
      }
    }
    controller.setMode(text);
    commanded.mode = ControlState::Commanded{text, configuredMode};
    showSettings();
  }
  settingChanged("plant control mode now " + text, false);
  return "";
}

// Reads the payload by the rules of the power command, so the same texts mean on and off for both;
// any number but 0 is on.
std::string PlantControlService::setZeroExport(const std::string& payload) {
  const ParsedValue parsed = parseCommandValue(CommandKind::power, payload);
  if (!parsed.value) {
    return parsed.reason;
  }
  const bool on = *parsed.value != 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The controller can refuse the switch. Then the method returns before commanded is touched,
    // so nothing refused is shown or kept.
    const std::string problem = controller.setZeroExport(on);
    if (!problem.empty()) {
      return problem;
    }
    commanded.zeroExport = ControlState::Commanded{on ? "on" : "off", configuredZeroExport};
    showSettings();
  }
  settingChanged(std::string("zero export now ") + (on ? "on" : "off"), true);
  return "";
}

std::string PlantControlService::meterMessage(const std::string& payload, bool stored) {
  const std::chrono::duration<double> wall = std::chrono::system_clock::now().time_since_epoch();
  std::string problem;
  {
    std::lock_guard<std::mutex> lock(mutex);
    problem = controller.meterMessage(payload, now(), stored, wall.count());
  }
  // A reading can move the silence time that watchMeter is sleeping towards, so it has to work out
  // its wait anew.
  meterChanged.notify_all();
  // Each reading is acted on at once, on the plant as last refreshed.
  onSnapshot(state.latest());
  return problem;
}

// Takes one snapshot through the controller and carries out what it decides. It must be called
// without the mutex: the decision is made under it, but logProblems, keepState and notify lock it
// again themselves.
void PlantControlService::onSnapshot(const SnapshotPointer& snapshot) {
  // Nothing can be written while the DTU does not answer, and a computation
  // on a plant that is all stale would only say so.
  if (!snapshot || !snapshot->discovered || !snapshot->linkUp) {
    return;
  }
  auto plant = plantOf(*snapshot);
  std::optional<plantControl::PlantController::Step> step;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The status read after a write shows it from the next snapshot on.
    for (auto& microinverter : plant) {
      const auto unseen = unseenWrites.find(microinverter.serialNumber);
      if (unseen == unseenWrites.end()) {
        continue;
      }
      // An entry holds the limit written and the number of the latest snapshot when the answer
      // came. For 40% answered at snapshot 7, snapshot 7 is still taken to have 40% whatever it
      // shows, while snapshot 8 is believed and the entry dropped. Without this the controller
      // would decide on the old limit.
      if (snapshot->sequence > unseen->second.second) {
        unseenWrites.erase(unseen);
      } else {
        microinverter.limitPercent = unseen->second.first;
      }
    }
    plantControl::PlantController::Reading reading;
    reading.microinverters = std::move(plant);
    reading.sequence = snapshot->sequence;
    // Put on the scale of now(), which decide gets as its second argument. Without a refresh time
    // the reading counts as taken now.
    reading.at = snapshot->refreshedAt ? steadySecondsOf(*snapshot->refreshedAt) : now();
    reading.statusRead = snapshot->statusRead;
    if (!snapshot->wholePlant) {
      reading.partialBecause = snapshot->partialBecause.empty()
                                   ? "the DTU's map was not read to its end"
                                   : snapshot->partialBecause;
    }
    step = controller.decide(reading, now());
    current.step = step;
    current.sequence = snapshot->sequence;
    // Without a step the list is empty, and logProblems then reports the earlier problems as
    // mended.
    current.problems = step ? step->problems : std::vector<Problem>{};
  }
  logProblems(step ? step->problems : std::vector<Problem>{});
  if (step && step->statusWanted) {
    commands.requestStatusRead();
  }
  // Outside the lock: an invalid command is answered at once, on this thread.
  if (step && step->distribution.accepted()) {
    submitWrites(step->distribution);
  }
  keepState();
  notify();
}

// Logs changes only, by comparing the problems' keys with those of the last call. If A and B were
// logged and now B and C hold, C is warned about, A is reported as mended and B is passed over. A
// problem whose text changes under the same key is not logged again.
void PlantControlService::logProblems(const std::vector<Problem>& now) {
  std::vector<std::string> appeared;
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<std::string, Problem> seen;
    for (const auto& problem : now) {
      seen.emplace(problem.key(), problem);
      if (logged.count(problem.key()) == 0) {
        appeared.push_back(problem.text);
      }
    }
    for (const auto& [key, problem] : logged) {
      if (seen.count(key) == 0) {
        gone.push_back(mended(problem));
      }
    }
    logged = std::move(seen);
  }
  for (const auto& text : appeared) {
    log.warning("plant control: " + text);
  }
  for (const auto& text : gone) {
    log.info("plant control: " + text);
  }
}

void PlantControlService::freePlant() {
  // Lifting the cap frees the plant: the limits it left would hold it back.
  plantControl::Distribution full;
  for (const auto& microinverter : state.latest()->microinverters) {
    plantControl::MicroinverterLimit limit;
    limit.serialNumber = microinverter.serialNumber;
    limit.percent = 100;
    // Asked of every one: the snapshot may not show a limit written since
    // its refresh, and the command path, which knows what it wrote, leaves
    // alone what is in force already.
    limit.write = true;
    full.limits.push_back(limit);
  }
  // With no control there are no problems, so the empty list reports those still logged as mended.
  logProblems({});
  submitWrites(full);
  notify();
}

void PlantControlService::submitWrites(const plantControl::Distribution& distribution) {
  for (const auto& limit : distribution.limits) {
    if (!limit.write) {
      continue;
    }
    CommandRequest request;
    request.kind = CommandKind::limit;
    request.serialNumber = limit.serialNumber;
    request.payload = std::to_string(limit.percent);
    request.fromPlantControl = true;
    // The callback can run after the loop has moved on, so it gets its own copies instead of
    // references to limit.
    const long long serial = limit.serialNumber;
    const int percent = limit.percent;
    commands.submit(request, [this, serial, percent](const CommandResult& result) {
      // Snapshots up to this one may have been read before the write, so onSnapshot trusts only
      // later ones to show the new limit.
      const auto sequence = state.latest()->sequence;
      {
        std::lock_guard<std::mutex> lock(mutex);
        auto& write = current.writes[serial];
        // A notice brings later news of a limit and only completes its entry, while an answer
        // replaces the whole entry and is counted in writeResults.
        if (result.notice) {
          // A notice about an earlier limit must not mark a newer one: after 40 and then 60, a
          // notice for 40 leaves the entry for 60 as it is.
          if (write.percent == percent) {
            write.applied = result.applied;
            write.followed = result.followed;
          }
          if (result.applied == false) {
            controller.limitNotShown(serial, percent, now());
          }
        } else {
          write = {serial, percent, toString(result.status), result.reason, result.applied, {}};
          ++current.writeResults[toString(result.status)];
          if (result.status == CommandStatus::ok) {
            unseenWrites[serial] = {percent, sequence};
          }
          // The request names a single microinverter, so the first result is the one it was for.
          if (!result.microinverters.empty() && result.microinverters.front().written) {
            controller.limitWritten(serial, percent, now());
          }
        }
      }
      notify();
    });
  }
}

ControlStatus PlantControlService::status() const {
  std::lock_guard<std::mutex> lock(mutex);
  return current;
}

// The listener and the status are copied under the mutex and used after it, so a listener may call
// status() without blocking itself. Before start no listener is set and nothing is called.
void PlantControlService::notify() {
  StatusListener copy;
  ControlStatus now;
  {
    std::lock_guard<std::mutex> lock(mutex);
    copy = listener;
    now = current;
  }
  if (copy) {
    copy(now);
  }
}

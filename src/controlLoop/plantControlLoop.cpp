#include "plantControlLoop.h"

#include <system_error>
#include <utility>

PlantControlLoop::PlantControlLoop(PlantControlSettings settings, PlantState& plantState,
                                   CommandPath& commandPath, const ServiceLog& serviceLog)
    : controlSettings(std::move(settings)),
      state(plantState),
      commands(commandPath),
      log(serviceLog),
      started(std::chrono::steady_clock::now()),
      controller(controlSettings.controller) {
  current.mode = plantControl::modeName(controller.mode());
  current.zeroExport = controller.zeroExport();
  current.target = controller.cap() ? controller.cap()->text() : "none";
  current.cap = controller.cap();
}

PlantControlLoop::~PlantControlLoop() { stop(); }

std::string PlantControlLoop::start(StatusListener statusListener) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    listener = std::move(statusListener);
  }
  if (controller.zeroExport()) {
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

void PlantControlLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  meterChanged.notify_all();
  if (meterWatch.joinable()) {
    meterWatch.join();
  }
  if (subscription != 0) {
    state.unsubscribe(subscription);
    subscription = 0;
  }
}

void PlantControlLoop::watchMeter() {
  // The reading whose silence was acted on, by the time it went silent.
  std::optional<double> handled;
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    const auto silentFrom = controller.meterSilentFrom();
    if (!silentFrom || silentFrom == handled) {
      meterChanged.wait(lock);
      continue;
    }
    // A little after the time-out, so the reading's age is past it.
    const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(*silentFrom + 0.01));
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
      lock.unlock();
      onSnapshot(state.latest());
      lock.lock();
    }
  }
}

double PlantControlLoop::now() const {
  const std::chrono::duration<double> since = std::chrono::steady_clock::now() - started;
  return since.count();
}

std::vector<plantControl::MicroinverterState> PlantControlLoop::plantOf(
    const PlantSnapshot& snapshot) {
  std::vector<plantControl::MicroinverterState> plant;
  for (const auto& microinverter : snapshot.microinverters) {
    plantControl::MicroinverterState m;
    m.serialNumber = microinverter.serialNumber;
    m.ratedPower = microinverter.ratedPower;
    m.answering = microinverter.available;
    m.on = microinverter.onOff.value_or(1) != 0;
    m.power = microinverter.power ? microinverter.power->value : 0.0;
    if (microinverter.limit) {
      m.limitPercent = static_cast<int>(*microinverter.limit);
    }
    plant.push_back(m);
  }
  return plant;
}

std::string PlantControlLoop::setCap(const std::string& payload) {
  // As for any command: a cap is a few bytes, and a refusal quotes it.
  if (payload.size() > maxCommandPayload) {
    return "the cap is longer than " + std::to_string(maxCommandPayload) +
           " bytes; send 800W, 60% or none";
  }
  const auto first = payload.find_first_not_of(" \t\r\n");
  const std::string text =
      first == std::string::npos
          ? ""
          : payload.substr(first, payload.find_last_not_of(" \t\r\n") - first + 1);
  // A cap the plant cannot take (a watt cap without every rated power, one
  // above the plant's rating) is refused now, while the one in force stays,
  // rather than taken and then found wanting at every refresh.
  const SnapshotPointer snapshot = state.latest();
  const bool known = snapshot && snapshot->discovered;
  const auto plant = known ? plantOf(*snapshot) : std::vector<plantControl::MicroinverterState>{};
  bool free = false;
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
        const auto trial = plantControl::distribute(plant, *target.value, controller.mode());
        if (!trial.accepted()) {
          return trial.problem;
        }
      }
      controller.setCap(text);
    }
    current.target = controller.cap() ? controller.cap()->text() : "none";
    current.cap = controller.cap();
    free = !controller.cap() && !controller.zeroExport();
    if (free) {
      current.step.reset();
    }
  }
  log.info("plant cap now " + (text.empty() ? std::string("none") : text));
  if (free) {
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
    submitWrites(full);
    notify();
    return "";
  }
  // At once on the plant as last read, rather than at the next refresh.
  onSnapshot(state.latest());
  return "";
}

std::string PlantControlLoop::meterMessage(const std::string& payload, bool stored) {
  const std::chrono::duration<double> wall = std::chrono::system_clock::now().time_since_epoch();
  std::string problem;
  {
    std::lock_guard<std::mutex> lock(mutex);
    problem = controller.meterMessage(payload, now(), stored, wall.count());
  }
  meterChanged.notify_all();
  return problem;
}

void PlantControlLoop::onSnapshot(const SnapshotPointer& snapshot) {
  // Nothing can be written while the DTU does not answer, and a computation
  // on a plant that is all stale would only say so.
  if (!snapshot || !snapshot->discovered || !snapshot->linkUp) {
    return;
  }
  auto plant = plantOf(*snapshot);
  std::optional<plantControl::PlantController::Step> step;
  std::string problem;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The status read after a write shows it from the next snapshot on.
    for (auto& microinverter : plant) {
      const auto unseen = unseenWrites.find(microinverter.serialNumber);
      if (unseen == unseenWrites.end()) {
        continue;
      }
      if (snapshot->sequence > unseen->second.second) {
        unseenWrites.erase(unseen);
      } else {
        microinverter.limitPercent = unseen->second.first;
      }
    }
    step = controller.decide(plant, now());
    current.step = step;
    current.sequence = snapshot->sequence;
    problem = step ? step->distribution.problem : "";
    if (problem != lastProblem) {
      lastProblem = problem;
    } else {
      problem.clear();
    }
  }
  if (!problem.empty()) {
    log.warning("plant control: " + problem);
  }
  // Outside the lock: an invalid command is answered at once, on this thread.
  if (step && step->distribution.accepted()) {
    submitWrites(step->distribution);
  }
  notify();
}

void PlantControlLoop::submitWrites(const plantControl::Distribution& distribution) {
  for (const auto& limit : distribution.limits) {
    if (!limit.write) {
      continue;
    }
    CommandRequest request;
    request.kind = CommandKind::limit;
    request.serialNumber = limit.serialNumber;
    request.payload = std::to_string(limit.percent);
    const long long serial = limit.serialNumber;
    const int percent = limit.percent;
    commands.submit(request, [this, serial, percent](const CommandResult& result) {
      if (result.notice) {
        return;
      }
      const auto sequence = state.latest()->sequence;
      {
        std::lock_guard<std::mutex> lock(mutex);
        current.writes[serial] = {serial, percent, toString(result.status), result.reason};
        ++current.writeResults[toString(result.status)];
        if (result.status == CommandStatus::ok) {
          unseenWrites[serial] = {percent, sequence};
        }
      }
      notify();
    });
  }
}

ControlStatus PlantControlLoop::status() const {
  std::lock_guard<std::mutex> lock(mutex);
  return current;
}

void PlantControlLoop::notify() {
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

#ifndef HOYMILES_CONTROL_LOOP_PLANT_CONTROL_LOOP_H
#define HOYMILES_CONTROL_LOOP_PLANT_CONTROL_LOOP_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commandPath.h"
#include "plantControl/plantController.h"
#include "plantState.h"
#include "serviceLog.h"

// What the service's plant control runs with.
struct PlantControlSettings {
  plantControl::PlantController::Settings controller;
  // The grid meter's topic, under zero export.
  std::string meterTopic;

  // True when anything is to be controlled or may be (a cap can come by
  // command at any time, so the loop always runs).
  bool zeroExport() const { return controller.zeroExport.has_value(); }
};

// The outcome of one limit the controller asked for.
struct ControlWrite {
  long long serialNumber = 0;
  int percent = 0;
  // "ok", "refused", "no_answer", "superseded", "invalid" (the command path's).
  std::string result;
  std::string reason;
};

// What the controller shows: its mode, target and last computation, and the
// results of its writes.
struct ControlStatus {
  std::string mode;    // "strict" or "adaptive"
  std::string target;  // "800 W", "60 %", or "none"
  // The cap in force, as a number; absent when none.
  std::optional<plantControl::PlantTarget> cap;
  bool zeroExport = false;
  std::optional<plantControl::PlantController::Step> step;
  std::map<long long, ControlWrite> writes;  // the last one per microinverter
  // Every write asked for since the start, by result ("ok", "no_answer", ...).
  std::map<std::string, std::uint64_t> writeResults;
  // The snapshot the step was made on.
  std::uint64_t sequence = 0;
};

// The plant controller in the service. After each refresh it turns the
// snapshot into the controller's view of the plant, decides, and submits
// every limit that is to change as a limit command of the command path, so
// the path's rules (a value in force is not written again, at most one limit
// write per microinverter per interval, the newest value wins) hold for the
// controller as for any consumer. Under zero export a thread of its own
// watches the meter, so that a silent meter brings the fallback as soon as
// its time-out has passed rather than at the next refresh. Thread-safe.
class PlantControlLoop {
 public:
  using StatusListener = std::function<void(const ControlStatus&)>;

  PlantControlLoop(PlantControlSettings settings, PlantState& state, CommandPath& commands,
                   const ServiceLog& log);
  ~PlantControlLoop();

  PlantControlLoop(const PlantControlLoop&) = delete;
  PlantControlLoop& operator=(const PlantControlLoop&) = delete;

  // Subscribes to the plant's snapshots; `listener` hears each new status
  // (on the line thread, or on the caller's for a command). Empty, or why
  // the meter's watch could not start.
  std::string start(StatusListener listener);
  void stop();

  // A cap from a command ("800W", "60%"; "none" or an empty payload lifts
  // it). Empty when taken, otherwise why not.
  std::string setCap(const std::string& payload);
  // A message from the grid meter; empty when it held a reading. `stored`:
  // the broker kept it (retained) from before the subscription (see
  // PlantController::meterMessage).
  std::string meterMessage(const std::string& payload, bool stored = false);

  ControlStatus status() const;
  const PlantControlSettings& settings() const { return controlSettings; }

  // The plant as the controller sees it in `snapshot`, with the rated
  // powers the snapshot carries.
  static std::vector<plantControl::MicroinverterState> plantOf(const PlantSnapshot& snapshot);

 private:
  void onSnapshot(const SnapshotPointer& snapshot);
  void submitWrites(const plantControl::Distribution& distribution);
  void notify();
  double now() const;
  void watchMeter();

  PlantControlSettings controlSettings;
  PlantState& state;
  CommandPath& commands;
  const ServiceLog& log;
  std::chrono::steady_clock::time_point started;

  mutable std::mutex mutex;
  plantControl::PlantController controller;
  ControlStatus current;
  std::string lastProblem;
  StatusListener listener;
  int subscription = 0;
  // Limits written that no snapshot shows yet: by serial number, the
  // percent and the latest snapshot's sequence when the write was
  // confirmed. A decision between refreshes (a silent meter, a new cap) is
  // made on a snapshot read before them, and must not take the old limits
  // for those in force.
  std::map<long long, std::pair<int, std::uint64_t>> unseenWrites;
  // Wakes the meter's watch when a reading comes or the loop stops.
  std::condition_variable meterChanged;
  bool stopping = false;
  std::thread meterWatch;
};

#endif

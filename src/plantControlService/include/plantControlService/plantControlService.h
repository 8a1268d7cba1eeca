#ifndef HOYMILES_PLANT_CONTROL_SERVICE_H
#define HOYMILES_PLANT_CONTROL_SERVICE_H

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

#include "plantControl/plantController.h"
#include "plantControlService/controlStateFile.h"
#include "service/commandPath.h"
#include "service/plantState.h"
#include "service/serviceLog.h"

// What the service's plant control runs with.
struct PlantControlSettings {
  plantControl::PlantController::Settings controller;
  // The grid meter's topic, where zero export is configured.
  std::string meterTopic;
  // Where the settings that commands change are kept across restarts;
  // empty: nowhere (they last until the service stops).
  std::string stateFile;

  // True when zero export is on from the start.
  bool zeroExport() const { return controller.zeroExport && controller.zeroExportOn; }
};

// The outcome of one limit the controller asked for.
struct ControlWrite {
  long long serialNumber = 0;
  int percent = 0;
  // "ok", "refused", "no_answer", "superseded", "invalid" (the command path's).
  std::string result;
  std::string reason;
  // From the notice of an `ok`: the status showed it, the power followed it
  // (absent where not known, or before the notice).
  std::optional<bool> applied;
  std::optional<bool> followed;
};

// What the controller shows: its mode, target and last computation, the
// results of its writes, and what the owner should know.
struct ControlStatus {
  std::string mode;    // "strict" or "adaptive"
  std::string target;  // "800 W", "60 %", or "none"
  // The cap in force, as a number; absent when none.
  std::optional<plantControl::PlantTarget> cap;
  // Where the cap, the mode and zero export in force come from:
  // "configuration" or "command".
  std::string capFrom = "configuration";
  std::string modeFrom = "configuration";
  std::string zeroExportFrom = "configuration";
  bool zeroExport = false;
  // Zero export can be switched on (a meter is configured).
  bool zeroExportConfigured = false;
  std::optional<plantControl::PlantController::Step> step;
  std::map<long long, ControlWrite> writes;  // the last one per microinverter
  // Every write asked for since the start, by result ("ok", "no_answer", ...).
  std::map<std::string, std::uint64_t> writeResults;
  // The snapshot the step was made on.
  std::uint64_t sequence = 0;
  // What is wrong now: those of the last step, and the settings' own.
  std::vector<plantControl::Problem> problems;
};

// The plant controller in the service. After each refresh, and at each
// reading of the grid meter, it turns the latest snapshot into the
// controller's view of the plant, decides, and submits every limit that is
// to change as a limit command of the command path, so the path's rules (a
// value in force is not written again, at most one limit write per
// microinverter per interval, the newest value wins) hold for the
// controller as for any consumer. While it holds the limits (a cap or zero
// export), the path refuses the consumers' limit commands. A microinverter
// above its share brings a status read at once. Under zero export a thread
// of its own watches the meter, so that a silent meter brings the fallback
// as soon as its time-out has passed rather than at the next refresh.
//
// The cap, the mode and zero export set by command are kept in the state
// file, each with the configuration's value when it was set: at the next
// start the command's value holds while the configuration still says the
// same, and the configuration's from the moment it says something else.
// Every problem is logged once when it appears and once when it is gone.
// Thread-safe.
class PlantControlService {
 public:
  using StatusListener = std::function<void(const ControlStatus&)>;

  PlantControlService(PlantControlSettings settings, PlantState& state, CommandPath& commands,
                      const ServiceLog& log);
  ~PlantControlService();

  PlantControlService(const PlantControlService&) = delete;
  PlantControlService& operator=(const PlantControlService&) = delete;

  // Subscribes to the plant's snapshots; `listener` hears each new status
  // (on the line thread, or on the caller's for a command or a meter
  // message). Empty, or why the meter's watch could not start.
  std::string start(StatusListener listener);
  void stop();

  // Commands; each empty when taken, otherwise why not. A cap: "800W",
  // "60%"; "none" or an empty payload lifts it. A mode: "strict" or
  // "adaptive". Zero export: "ON" or "OFF" (or 1, 0).
  std::string setCap(const std::string& payload);
  std::string setMode(const std::string& payload);
  std::string setZeroExport(const std::string& payload);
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
  // Under `mutex`.
  void restoreState();
  void describeInForce();
  void showSettings();
  ControlState stateToKeep() const;
  // Outside `mutex`.
  // After a command changed a setting: logged, kept, the limits held or
  // released, and decided on at once; with `mayFree`, a plant left with
  // neither a cap nor zero export is freed (every limit back to 100 %).
  void settingChanged(const std::string& said, bool mayFree);
  void keepState();
  void holdOrReleaseLimits();
  void onSnapshot(const SnapshotPointer& snapshot);
  void logProblems(const std::vector<plantControl::Problem>& now);
  void freePlant();
  void submitWrites(const plantControl::Distribution& distribution);
  void notify();
  double now() const;
  double steadySecondsOf(WallClock::time_point when) const;
  void watchMeter();

  PlantControlSettings controlSettings;
  PlantState& state;
  CommandPath& commands;
  const ServiceLog& log;
  std::chrono::steady_clock::time_point started;

  mutable std::mutex mutex;
  plantControl::PlantController controller;
  ControlStatus current;
  // What the configuration says, to compare a kept command's against.
  std::string configuredCap;
  std::string configuredMode;
  std::string configuredZeroExport;
  // The settings set by command, as the state file keeps them.
  ControlState commanded;
  ControlState lastKept;
  bool keepFailed = false;
  // The problems logged, by key.
  std::map<std::string, plantControl::Problem> logged;
  StatusListener listener;
  int subscription = 0;
  // Limits written that no snapshot shows yet: by serial number, the
  // percent and the latest snapshot's sequence when the write was
  // confirmed. A decision between refreshes (a meter reading, a new cap) is
  // made on a snapshot read before them, and must not take the old limits
  // for those in force.
  std::map<long long, std::pair<int, std::uint64_t>> unseenWrites;
  // Wakes the meter's watch when a reading comes or the loop stops.
  std::condition_variable meterChanged;
  bool stopping = false;
  std::thread meterWatch;
};

#endif

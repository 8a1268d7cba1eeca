#ifndef HOYMILES_SERVICE_SERVICE_LOOP_H
#define HOYMILES_SERVICE_SERVICE_LOOP_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hoymiles/dtu.h"
#include "plantControl/ratedPowers.h"
#include "plantJson/plantNames.h"
#include "service/commandPath.h"
#include "service/plantState.h"
#include "service/serviceLog.h"

struct ServiceSettings {
  std::string device = "/dev/ttyUSB0";
  DtuSettings link;
  // Time between the starts of two refreshes; a refresh that takes longer
  // is followed by the next one at once (after pending commands).
  std::chrono::milliseconds interval{10000};
  // The status blocks are read at every Nth refresh (the first after a
  // discovery included), at the refresh after every write, and in a
  // refresh made at once when the plant controller asks (see
  // CommandPath::requestStatusRead); the data blocks at every refresh.
  int statusEvery = 6;
  // How long to wait for the line lock that another program holds.
  std::chrono::milliseconds lockPatience{30000};
  // Pause between two attempts to open a line that is absent.
  std::chrono::milliseconds reopenDelay{2000};
  // What the owner says each microinverter is rated for; the DTU does not
  // tell. Every output shows it beside the readings.
  plantControl::RatedPowers ratedPowers;
  // What the owner calls them; shown beside the serial numbers.
  PlantNames names;
  // The file that keeps the plant between starts (see PlantCache); empty:
  // every start discovers. The first open of the line starts from the plant
  // kept there, which its first refresh checks as dtuctl does (every block
  // its own, none past the last); a plant that changed is discovered again.
  std::string plantCacheFile;
};

// Why the serial device could not be opened (`error`: open's errno), with
// what to do about it. `seenBefore`: whether the device was there earlier in
// this run, so that one that never came is not said to be gone.
std::string serialOpenProblem(const std::string& device, int error, bool seenBefore);

// The line thread of the service: opens the line, waits for the DTU while it
// is absent or silent, discovers the plant in runs (again when discovery was
// incomplete or a refresh met a foreign block) or starts from the plant
// cache, keeps what it discovered there, refreshes at the interval (the
// discovery is the first refresh),
// runs due commands between refreshes and publishes a snapshot after each
// refresh. It tells systemd it is alive at least once a second when a
// watchdog is asked for.
class ServiceLoop {
 public:
  ServiceLoop(ServiceSettings settings, PlantState& state, CommandPath& commands,
              const ServiceLog& log);
  ~ServiceLoop();

  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;

  // Starts the line thread; empty, or why it could not start.
  std::string start();
  // Asks the line thread to end after the transaction in progress and waits
  // for it; the line is closed then. Safe to call twice.
  void stop();
  // Wakes the line thread, for a command that was just queued.
  void wake();

 private:
  void run();
  bool waitUntil(std::chrono::steady_clock::time_point when);
  bool stopping() const { return stopRequested.load(); }

  ServiceSettings settings;
  PlantState& state;
  CommandPath& commands;
  const ServiceLog& log;

  std::thread thread;
  std::atomic<bool> stopRequested{false};
  std::mutex wakeMutex;
  std::condition_variable wakeUp;
  bool woken = false;
};

#endif

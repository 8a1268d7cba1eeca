#ifndef HOYMILES_DTU_SIM_GRID_METER_H
#define HOYMILES_DTU_SIM_GRID_METER_H

#include <atomic>
#include <chrono>
#include <string>

struct mosquitto;

// The house's grid meter: publishes the power at the grid connection, in W,
// import positive, to an MQTT broker. The connection is kept by libmosquitto's
// own thread, which reconnects after a broker restart; a reading published
// while the broker is away is lost, as a real meter's would be.
class GridMeter {
 public:
  struct Settings {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string topic = "dtu-sim/grid/power";
    // Empty: the message is the plain number. Otherwise a JSON document with
    // the number at this dot-separated path ("power.total").
    std::string fieldPath;
  };

  // Throws std::runtime_error with a one-line reason when the client cannot
  // be set up; a broker that is not there yet is tried again and again.
  explicit GridMeter(const Settings& settings);
  ~GridMeter();

  GridMeter(const GridMeter&) = delete;
  GridMeter& operator=(const GridMeter&) = delete;

  void publish(double gridPower);

  // The library's callbacks, on its thread.
  void setConnected(bool now) { connected = now; }

  // The message for a reading: "-312.5", or {"power":{"total":-312.5}}.
  static std::string message(double gridPower, const std::string& fieldPath);

 private:
  Settings settings;
  mosquitto* client = nullptr;
  // Set and cleared by the library's thread; libmosquitto's own loop does
  // not try again after a first connect that failed, so publish() does.
  std::atomic<bool> connected{false};
  std::chrono::steady_clock::time_point lastAttempt;
};

#endif

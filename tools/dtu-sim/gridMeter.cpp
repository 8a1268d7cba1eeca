/*
 * Sends power readings to an MQTT broker through one libmosquitto client that lives as long as the
 * GridMeter. The constructor sets the callbacks and starts the library's thread; from then on that
 * thread reports through setConnected() whether the link is up, while publish(), on the caller's
 * thread, formats and sends the reading and asks for a new connect when the link is down.
 */
#include "gridMeter.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace {

constexpr int keepAliveSeconds = 30;
constexpr std::chrono::seconds retryPause{2};

void onConnect(mosquitto*, void* meter, int reason) {
  static_cast<GridMeter*>(meter)->setConnected(reason == 0);
}

void onDisconnect(mosquitto*, void* meter, int) {
  static_cast<GridMeter*>(meter)->setConnected(false);
}

// Once per process, before the first client, as libmosquitto asks.
void initialiseLibrary() {
  static const int once = mosquitto_lib_init();
  (void)once;
}

// Rounds halves away from zero before printing: 0.25 becomes 0.3, where %.1f alone may give 0.2.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::round(value * 10.0) / 10.0);
  return text;
}

}  // namespace

GridMeter::GridMeter(const Settings& meterSettings) : settings(meterSettings) {
  initialiseLibrary();
  const std::string id = "dtu-sim-meter-" + std::to_string(getpid());
  // `this` comes back to the callbacks as their `meter`, so the object must stay where it is for
  // the client's whole life.
  client = mosquitto_new(id.c_str(), true, this);
  if (client == nullptr) {
    throw std::runtime_error("cannot make an MQTT client");
  }
  mosquitto_connect_callback_set(client, onConnect);
  mosquitto_disconnect_callback_set(client, onDisconnect);
  lastAttempt = std::chrono::steady_clock::now();
  mosquitto_reconnect_delay_set(client, 1, 10, true);
  int result =
      mosquitto_connect_async(client, settings.host.c_str(), settings.port, keepAliveSeconds);
  // A broker that refuses now may be starting: the loop keeps trying. Only
  // a host that cannot be resolved or a bad setting ends here.
  if (result != MOSQ_ERR_SUCCESS && result != MOSQ_ERR_ERRNO) {
    // No destructor runs for an object whose constructor throws, so the client is freed here, and
    // likewise below.
    mosquitto_destroy(client);
    throw std::runtime_error("cannot reach the MQTT broker " + settings.host + ":" +
                             std::to_string(settings.port) + ": " + mosquitto_strerror(result));
  }
  result = mosquitto_loop_start(client);
  if (result != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client);
    throw std::runtime_error(std::string("cannot start the MQTT client: ") +
                             mosquitto_strerror(result));
  }
}

GridMeter::~GridMeter() {
  // The order matters: the disconnect lets the thread's loop end, the stop without force waits for
  // that, and only then may the client be freed.
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
}

void GridMeter::publish(double gridPower) {
  const auto now = std::chrono::steady_clock::now();
  if (!connected && now - lastAttempt >= retryPause) {
    lastAttempt = now;
    mosquitto_reconnect_async(client);
  }
  const std::string payload = message(gridPower, settings.fieldPath);
  // Not connected (yet, or for now): this reading is lost, the next one may
  // go through.
  mosquitto_publish(client, nullptr, settings.topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), 0, false);
}

std::string GridMeter::message(double gridPower, const std::string& fieldPath) {
  std::string text = number(gridPower);
  if (fieldPath.empty()) {
    return text;
  }
  std::vector<std::string> steps;
  std::string::size_type start = 0;
  // The <= keeps the last step: in "power.total" the steps end at 5 and at 11, the text's end, and
  // start = 12 stops the loop.
  while (start <= fieldPath.size()) {
    const auto dot = std::min(fieldPath.find('.', start), fieldPath.size());
    steps.push_back(fieldPath.substr(start, dot - start));
    start = dot + 1;
  }
  // From the innermost step outwards.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    // Turns -312.5 into {"total":-312.5}, then into {"power":{"total":-312.5}}.
    text = "{\"" + *step + "\":" + text + "}";
  }
  return text;
}

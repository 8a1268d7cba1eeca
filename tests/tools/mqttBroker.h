// A mosquitto broker of the test's own, on a free loopback port, with its
// configuration under ${TMPDIR:-/tmp}; stopped and cleaned up when the
// object goes.
#ifndef HOYMILES_TESTS_TOOLS_MQTT_BROKER_H
#define HOYMILES_TESTS_TOOLS_MQTT_BROKER_H

#include <memory>
#include <string>

#include "childProcess.h"

class MqttBroker {
 public:
  // Throws std::runtime_error when the broker does not take connections
  // within a few seconds. `port` 0: a free one.
  explicit MqttBroker(int port = 0);
  ~MqttBroker();

  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  int port() const { return brokerPort; }
  // "127.0.0.1:PORT"
  std::string address() const;

  // A loopback port that is free now, for a broker started later.
  static int freePort();

 private:
  std::string folder;
  int brokerPort = 0;
  std::unique_ptr<child::Background> process;
};

#endif

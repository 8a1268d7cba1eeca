// A private mosquitto broker for one test, on a free loopback port, with its
// files under TMPDIR; killed when the object goes.
#ifndef HOYMILES_TESTS_DTUD_BROKER_H
#define HOYMILES_TESTS_DTUD_BROKER_H

#include <memory>
#include <string>

#include "childProcess.h"

class Broker {
 public:
  // `extraConfig`: lines for mosquitto.conf beyond the listener (which
  // otherwise allows anonymous clients). `keepLog`: the broker logs
  // everything it does (each connection, each message sent to a client) to
  // a file that log() reads.
  explicit Broker(const std::string& extraConfig = {}, bool keepLog = false);
  const std::string& directoryPath() const { return directory; }
  ~Broker();

  int port() const { return listenPort; }
  // Kills the broker (its retained messages go with it) and starts a new one
  // on the same port.
  void restart();
  void kill();
  void start();
  // Replaces the lines beyond the listener; they count from the next start
  // or reload on.
  void configure(const std::string& extraConfig);
  // SIGHUP: the broker reads its configuration again (its access rules and
  // password file among it) and keeps its clients.
  void reload();
  // Everything logged so far, by every start of the broker.
  std::string log() const;

 private:
  int listenPort = 0;
  std::string directory;
  std::string configPath;
  bool keepLog = false;
  std::unique_ptr<child::Background> process;
};

// A loopback port free at the moment of asking.
int freeLoopbackPort();

// A scratch directory under TMPDIR (default /tmp), removed with the object.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  const std::string& path() const { return directory; }
  // Writes `text` into `name` in the directory and returns the file's path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string directory;
};

#endif

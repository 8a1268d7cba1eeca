/*
 * Runs a mosquitto process for each Broker object and hands out temporary directories to tests.
 * Construction picks a port, makes a directory, writes the configuration into it and launches the
 * process, and it returns once the port accepts connections. Port and paths then stay fixed for
 * the object's life, so kill, configure and start can bring back a broker with other rules where
 * its clients already look for it. Destruction ends the process before its files are removed.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

// Binding port 0 makes the kernel choose an unused port; getsockname then reads the choice back,
// in network byte order.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

namespace {

// A plain TCP connect, with no MQTT spoken: success shows an open listener, not that a client
// would be let in.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dtud-test-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string and holds the
  // real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a scratch directory under TMPDIR");
  }
  directory = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // The overload with an error code does not throw, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

std::string ScratchDirectory::write(const std::string& name, const std::string& text) const {
  const std::string path = directory + "/" + name;
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(path) << text;
  return path;
}

Broker::Broker(const std::string& extraConfig, bool keepLog)
    : listenPort(freeLoopbackPort()), keepLog(keepLog) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dtud-broker-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a directory for the broker under TMPDIR");
  }
  directory = pattern;
  configPath = directory + "/mosquitto.conf";
  if (keepLog) {
    // mosquitto opens its log after it dropped root's rights, and writes a
    // file line by line (its standard output only in blocks).
    std::ofstream(directory + "/mosquitto.log").flush();
    // mkdtemp creates the directory with mode 0700, and a broker running as another user could not
    // reach its log in there.
    chmod(directory.c_str(), 0755);
    chmod((directory + "/mosquitto.log").c_str(), 0666);
  }
  configure(extraConfig);
  start();
}

// Rewrites the whole file. Lines passed in replace the anonymous default, so they must state their
// own access rule, and they must end in a newline because more settings follow directly.
void Broker::configure(const std::string& extraConfig) {
  std::ofstream(configPath) << "listener " << listenPort << " 127.0.0.1\n"
                            << (extraConfig.empty() ? "allow_anonymous true\n" : extraConfig)
                            << "persistence false\n"
                            << (keepLog ? "log_dest file " + directory +
                                              "/mosquitto.log\nlog_type all\n"
                                        : std::string("log_dest none\n"));
}

void Broker::reload() {
  // With no process there is nothing to signal; the next start reads the file anyway.
  if (process) {
    process->signal(SIGHUP);
  }
}

// Without a kept log the file cannot be opened and the result is an empty string.
std::string Broker::log() const {
  std::ifstream file(directory + "/mosquitto.log");
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

Broker::~Broker() {
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

void Broker::start() {
  process = std::make_unique<child::Background>(MOSQUITTO_PATH,
                                                std::vector<std::string>{"-c", configPath});
  // A launched process does not listen at once, so the port is tried every 20 ms for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(listenPort)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("mosquitto did not listen on port " + std::to_string(listenPort));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Resetting an empty pointer does nothing, so the destructor may follow an explicit kill.
void Broker::kill() { process.reset(); }

void Broker::restart() {
  kill();
  start();
}

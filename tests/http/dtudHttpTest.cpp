// dtud's [http] settings as a user meets them: one line and a non-zero
// status for what would leave control open or cannot be served, and never
// the token in what it prints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "childProcess.h"
#include "http/httpServer.h"
#include "service/plantState.h"

namespace {

// It goes into the configuration file as the token, so the cases that read that file give dtud a
// real chance to print it.
constexpr const char* secret = "never-print-this-token";

// The process id keeps test programs that run side by side apart: process 4242 without TMPDIR gets
// "/tmp/dtud-http.toml-4242". An empty TMPDIR counts as unset.
std::string temporaryPath(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-" +
         std::to_string(getpid());
}

// A loopback port that this test holds, so dtud cannot have it.
class HeldPort {
 public:
  // The port stays zero from the initialisation, so bind takes any free one and getsockname is
  // needed afterwards to learn which. Listening makes the port properly occupied for as long as
  // the object lives.
  HeldPort() : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    number = ntohs(address.sin_port);
  }
  ~HeldPort() { close(fd); }
  int number = 0;

 private:
  int fd;
};

TEST(DtudHttp, RefusesSettingsItCannotServeWithOneLineAndItsStatus) {
  // Must outlive the loop below, since the cases pass its number to dtud.
  const HeldPort held;
  const std::string config = temporaryPath("dtud-http.toml");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the first dtud starts.
  std::ofstream(config) << "id = \"site\"\ndevice = \"/nonexistent/tty\"\n[mqtt]\nport = 1\n"
                        << "[http]\ntoken = \"" << secret << "\"\n";
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"control without a token",
       {"--id", "site", "--device", "/nonexistent/tty", "--http", "--http-control"},
       2,
       "http.control"},
      {"a token file that is not there",
       {"--id", "site", "--device", "/nonexistent/tty", "--http", "--http-control",
        "--http-token-file", "/nonexistent/token"},
       1,
       "cannot read the HTTP token file /nonexistent/token"},
      {"a port another program holds",
       {"-c", config, "--http", "--http-control", "--http-port", std::to_string(held.number)},
       1,
       "another program uses the port"},
      {"an address that is not this machine's",
       {"-c", config, "--http", "--http-listen", "192.0.2.1", "--http-port",
        std::to_string(held.number)},
       1,
       "cannot listen on 192.0.2.1 port " + std::to_string(held.number) +
           ": the address is not one of this machine's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto outcome = child::run(DTUD_PATH, c.arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    // The whole error output is searched first, and the loop further down then asks for more: the
    // same text on a line that starts with the program's name.
    EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
    // Both outputs are checked for the token in all cases, whatever the reason for the refusal.
    EXPECT_EQ(outcome.err.find(secret), std::string::npos);
    EXPECT_EQ(outcome.out.find(secret), std::string::npos);
    // The failure is a line of its own that names the program.
    bool said = false;
    for (const auto& line : child::lines(outcome.err)) {
      said = said || (line.rfind("dtud: ", 0) == 0 && line.find(c.says) != std::string::npos);
    }
    EXPECT_TRUE(said) << outcome.err;
  }
  std::remove(config.c_str());
}

TEST(HttpServer, DoesNotShareItsPortWithASecondServer) {
  PlantState plant;
  const auto noCommands = [](const CommandRequest&, ResultCallback) {};
  HttpServerSettings settings;
  settings.port = 0;
  HttpServer first(settings, plant, noCommands);
  std::string error;
  ASSERT_TRUE(first.start(error)) << error;
  // The first server was started on port 0, so its real number is known only now. Giving that
  // number to the second server forces the clash.
  settings.port = first.port();
  HttpServer second(settings, plant, noCommands);
  // A refusal has to come back as false with a message in `error`, which names the address and
  // port that were tried.
  EXPECT_FALSE(second.start(error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1 port " + std::to_string(first.port())),
            std::string::npos)
      << error;
}

}  // namespace

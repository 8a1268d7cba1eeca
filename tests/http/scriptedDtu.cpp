// A simulated DTU that a test script drives line by line on standard
// input, for the browser test: it prints the device's path, then answers
// each command with one line.
//   power PORT WATTS   the PV power of port PORT (0-based, DTU order) -> ok
//   silence PORT       leave every refresh read of that port's data block unanswered -> ok
//   cut PORT           leave every read of that port's data block unanswered -> ok
//   writes             the status writes received: "writes ADDRESS=VALUE ..."
//   ports              the ports as the DTU serves them now, as one JSON line:
//                      [{"serial": "...", "port": 1, "pvPower": 358.6}, ...]
//   quit               ends it (as does the end of the input)
#include <iostream>
#include <sstream>
#include <string>

#include "simulator/simulatedDtu.h"
#include "testPlant.h"

int main() {
  sim::SimulatedDtu dtu;
  for (const auto& port : served::plantPorts()) {
    dtu.addPort(served::blockOf(port));
  }
  std::cout << dtu.devicePath() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "power") {
      std::size_t port = 0;
      double watts = 0;
      words >> port >> watts;
      dtu.setDataBlock(port, dtu.dataBlock(port).pvPower(watts));
      std::cout << "ok" << std::endl;
    } else if (command == "silence") {
      std::size_t port = 0;
      words >> port;
      const auto address = static_cast<std::uint16_t>(0x4000 + 25 * port);
      dtu.addFault(sim::FaultMatch::anyRequest().function(0x04).address(address),
                   sim::Fault::silence(), 0);
      std::cout << "ok" << std::endl;
    } else if (command == "cut") {
      std::size_t port = 0;
      words >> port;
      const auto address = static_cast<std::uint16_t>(0x4000 + 25 * port);
      dtu.addFault(sim::FaultMatch::anyRequest().unit(101).covering(address), sim::Fault::silence(),
                   0);
      std::cout << "ok" << std::endl;
    } else if (command == "writes") {
      std::cout << "writes";
      for (const auto& request : dtu.requests()) {
        if (request.function == 0x06) {
          std::cout << ' ' << request.address << '=' << request.value;
        }
      }
      std::cout << std::endl;
    } else if (command == "ports") {
      const auto& ports = served::plantPorts();
      std::cout << '[';
      for (std::size_t i = 0; i < ports.size(); ++i) {
        const double watts = dtu.dataBlock(i).word(sim::dataWord::pvPower) / 10.0;
        std::cout << (i ? "," : "") << "{\"serial\":\"" << ports[i].serial
                  << "\",\"port\":" << ports[i].port << ",\"pvPower\":" << watts << '}';
      }
      std::cout << ']' << std::endl;
    } else if (command == "quit") {
      break;
    } else {
      std::cout << "unknown command " << command << std::endl;
    }
  }
  return 0;
}

#include <iostream>
#include <string>

#include "hoymiles/dtu.h"

// Opens the DTU on the fixed serial device, discovers the plant behind it
// (the library's frame trace shows every exchange) and closes the link.
// Exits with 1 when the device could not be opened, so scripts can tell.
int main() {
  std::string deviceAddress = "/dev/ttyUSB0";
  bool connected = false;
  {
    Dtu dtu(deviceAddress.c_str());
    connected = dtu.isConnected();
    const DiscoveryOutcome& discovery = dtu.discoveryOutcome();
    if (connected && !discovery.complete) {
      std::cout.flush();
      std::cerr << "dtu-discover: discovery stopped early: " << discovery.cause << std::endl;
    }
  }
  return connected ? 0 : 1;
}

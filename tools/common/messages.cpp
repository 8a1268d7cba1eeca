#include "common/messages.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tools {

namespace {

std::string& storedName() {
  static std::string name = "tool";
  return name;
}

}  // namespace

void setProgramName(const std::string& name) { storedName() = name; }

const std::string& programName() { return storedName(); }

void printError(const std::string& message) {
  std::cerr << storedName() << ": " << message << std::endl;
}

void die(int exitStatus, const std::string& message) {
  printError(message);
  // Output a tool already produced must not be lost on the way out.
  std::cout.flush();
  std::fflush(stdout);
  std::exit(exitStatus);
}

}  // namespace tools

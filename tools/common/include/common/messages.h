#ifndef HOYMILES_TOOLS_MESSAGES_H
#define HOYMILES_TOOLS_MESSAGES_H

#include <string>

namespace tools {

// Every message a tool gives starts with the tool's name, so a line on a
// terminal or in a log says which program wrote it.
void setProgramName(const std::string& name);
const std::string& programName();

// Writes "<program>: <message>" as one line on standard error.
void printError(const std::string& message);

// The same, then ends the program with `exitStatus`.
[[noreturn]] void die(int exitStatus, const std::string& message);

}  // namespace tools

#endif

#ifndef HOYMILES_DTUD_OPTIONS_H
#define HOYMILES_DTUD_OPTIONS_H

#include <string>
#include <variant>

#include "dtudConfig.h"

// dtud's exit statuses.
namespace dtudExit {
constexpr int success = 0;
// The service could not start or stopped on a failure.
constexpr int failure = 1;
// Bad usage, or a configuration with a problem.
constexpr int badConfig = 2;
}  // namespace dtudExit

// What the command line asked for: run with a configuration, only check a
// file, or end at once with a status (after --help, or an error already
// printed).
struct RunRequest {
  DtudConfig config;
  bool checkOnly = false;
};
using ParseOutcome = std::variant<RunRequest, int>;

// Reads the command line and the configuration file it names; an option
// wins over the file.
ParseOutcome parseCommandLine(int argc, char** argv);

#endif

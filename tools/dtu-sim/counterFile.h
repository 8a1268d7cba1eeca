#ifndef HOYMILES_DTU_SIM_COUNTER_FILE_H
#define HOYMILES_DTU_SIM_COUNTER_FILE_H

#include <string>

#include "plant.h"

// The production counters of a simulated plant kept in a file between two
// runs: {"116190000001": [[todayWh, totalWh], ...], ...}.

// Throws std::runtime_error with a one-line reason for a file that cannot
// be read or is not such a document.
Plant::Counters readCounterFile(const std::string& path);
// Written whole through a temporary file beside it; throws std::runtime_error.
void writeCounterFile(const std::string& path, const Plant::Counters& counters);

#endif

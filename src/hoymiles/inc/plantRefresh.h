#ifndef HOYMILES_PLANT_REFRESH_H
#define HOYMILES_PLANT_REFRESH_H

#include <modbus/modbus.h>

#include <cstddef>
#include <vector>

#include "microinverter.h"
#include "outcome.h"

// A refresh of a whole plant in as few requests as the DTU's map allows.
//
// Each microinverter's own refresh reads its ports' blocks, so a plant of
// many small microinverters costs two requests each. This reads the data
// blocks of all ports in runs of up to 5 consecutive blocks (125 registers)
// and the status blocks in runs of up to 20 (120 registers), across
// microinverters, and hands each port its slice. Ports are read by their own
// block addresses, so ports that are not consecutive in the map are read
// correctly too. The plan is made once, for the microinverters as they are
// then; it needs no heap allocation when it runs.
class PlantRefresh {
 public:
  explicit PlantRefresh(const std::vector<Microinverter>& microinverters);

  // Reads and decodes every port. Each microinverter's data age follows the
  // rules of its own refresh: +1 when one of its data blocks failed to read
  // or was not its own, then 0 when all of its status blocks were read,
  // +1 when one was not. Says per microinverter what was read.
  RefreshOutcome run(modbus_t* modbus, std::vector<Microinverter>& microinverters);

  // Requests one run needs: data runs, then status runs.
  std::size_t requestCount() const { return dataRuns.size() + statusRuns.size(); }

 private:
  struct PortRef {
    std::size_t microinverter;
    std::size_t port;
  };
  struct Run {
    int address;
    std::vector<PortRef> ports;  // in block order
  };

  static std::vector<Run> plan(const std::vector<Microinverter>& microinverters, bool status);

  void readData(modbus_t* modbus, std::vector<Microinverter>& microinverters,
                RefreshOutcome& outcome);
  void readStatus(modbus_t* modbus, std::vector<Microinverter>& microinverters,
                  RefreshOutcome& outcome);
  // Records a failure of microinverter `m`'s read, the first one for it
  // and for the whole refresh.
  static void noteFailure(RefreshOutcome& outcome, std::size_t m, int error);

  std::vector<Run> dataRuns;
  std::vector<Run> statusRuns;
  // Per microinverter, for the run in progress; sized once.
  std::vector<char> dataFailed;
  std::vector<char> statusFailed;
};

#endif

#ifndef HOYMILES_DTU_SIM_SERVED_LOG_H
#define HOYMILES_DTU_SIM_SERVED_LOG_H

#include <cstdio>
#include <string>

#include "plantDescription.h"
#include "simulator/simulatedDtu.h"

// A record of everything the simulated DTU received and sent, one line an
// event, for a test that checks what a client made of it. Times are seconds
// on the monotonic clock (CLOCK_MONOTONIC), which other programs on the
// machine read too:
//   plant TIME SERIAL:PORTS ...                  the map, in order, at start and each change
//   rx TAG TIME UNIT FUNCTION ADDRESS VALUE FAULT  a request (VALUE: count or value written;
//                                                FAULT: the fault it drew, or -)
//   tx TAG TIME HEX                              a frame sent in answer to request TAG
// Lines are buffered; flush() writes them out.
class ServedLog {
 public:
  // Throws std::runtime_error when the file cannot be made.
  explicit ServedLog(const std::string& path);
  ~ServedLog();

  ServedLog(const ServedLog&) = delete;
  ServedLog& operator=(const ServedLog&) = delete;

  void plant(const PlantDescription& description);
  // Safe from any thread.
  void event(const sim::LineEvent& event);
  void flush();

 private:
  std::FILE* file;
};

#endif

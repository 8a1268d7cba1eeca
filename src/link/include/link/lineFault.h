#ifndef HOYMILES_LINK_LINE_FAULT_H
#define HOYMILES_LINK_LINE_FAULT_H

#include <string>

// What kind of failure an errno from the library is. Every message and
// every counter of a program sorts the library's errors this one way.
enum class LineFault {
  none,       // 0: nothing failed
  timeOut,    // no reply within the time-out
  exception,  // the DTU answered and refused (an exception reply)
  badCrc,     // a reply damaged on the wire
  lineGone,   // the line carries nothing any more (see lineIsGone)
  other,
};

LineFault classifyLineFault(int error);

// The failure in a few words: "no reply within the time-out" (also for 0,
// a request that got nothing), "the line failed (Input/output error)", or
// the library's text.
std::string lineFaultText(int error);

#endif

#ifndef HOYMILES_DTUCTL_EXIT_STATUS_H
#define HOYMILES_DTUCTL_EXIT_STATUS_H

// dtuctl's documented exit statuses (see its --help), so a script can tell
// a wiring problem from a typing mistake or a refused command.
namespace exitStatus {
constexpr int success = 0;
// The serial line could not be opened, or the DTU did not answer on it.
constexpr int noAnswer = 1;
// Bad usage or a bad value on the command line.
constexpr int badUsage = 2;
// A serial number named with --serial is not behind the DTU.
constexpr int unknownSerial = 3;
// A microinverter refused a status write.
constexpr int writeRefused = 4;
}  // namespace exitStatus

#endif

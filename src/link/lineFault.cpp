/*
 * Sorts errno values from Modbus calls into a few kinds of line fault, and words an error by that
 * same sorting.
 */
#include "link/lineFault.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cstring>

#include "hoymiles/outcome.h"

LineFault classifyLineFault(int error) {
  if (error == 0) {
    return LineFault::none;
  }
  if (error == ETIMEDOUT) {
    return LineFault::timeOut;
  }
  if (isModbusException(error)) {
    return LineFault::exception;
  }
  if (error == EMBBADCRC) {
    return LineFault::badCrc;
  }
  return lineIsGone(error) ? LineFault::lineGone : LineFault::other;
}

std::string lineFaultText(int error) {
  switch (classifyLineFault(error)) {
    case LineFault::none:
    case LineFault::timeOut:
      return "no reply within the time-out";
    case LineFault::lineGone:
      return std::string("the line failed (") + std::strerror(error) + ")";
    case LineFault::exception:
    case LineFault::badCrc:
    case LineFault::other:
      break;
  }
  // A Modbus exception or a bad CRC is one of libmodbus's own codes, which strerror does not know.
  return modbus_strerror(error);
}

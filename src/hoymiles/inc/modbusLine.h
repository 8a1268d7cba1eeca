#ifndef HOYMILES_MODBUS_LINE_H
#define HOYMILES_MODBUS_LINE_H

#include <modbus/modbus.h>

#include <cstdint>

// Modbus transactions that keep requests and replies in step.
//
// libmodbus never flushes the line by itself and reads exactly what a reply
// header announces, so a reply that arrives after its time-out, or a reply
// sent twice, would be taken as the answer to the next request of the same
// shape. These calls drop whatever is waiting on the line before each
// request, and after a transaction that failed with the line in an unknown
// state they wait until the line has been quiet for one whole response
// time-out, dropping every byte that arrives meanwhile. A success, an
// exception reply (a whole, well-formed frame) and a request that was
// never sent cost nothing extra.
//
// Between the end of a reply and the next request a serial line keeps the
// Modbus RTU inter-frame silence: 3.5 character times at its baud rate, a
// fixed 1.75 ms above 19200 baud.
//
// What remains: a reply later than that settle still arrives during the
// next request and may be taken for its answer. The response time-out must
// therefore exceed the DTU's slowest answer.
namespace modbusLine {

// Function 0x03; the number of registers read, or -1 with errno set. When
// `silent` is given it tells whether the line gave no byte at all within
// the response time-out.
int readHoldingRegisters(modbus_t* modbus, int address, int count, uint16_t* registers,
                         bool* silent = nullptr);
// Function 0x04; the same.
int readInputRegisters(modbus_t* modbus, int address, int count, uint16_t* registers,
                       bool* silent = nullptr);
// Function 0x06; 1 when the DTU echoed the unit, the register and the value
// written, or -1 with errno set: EMBBADDATA for an echo of anything else
// (the write may not have been made), the exception's code for a refusal.
int writeRegister(modbus_t* modbus, int address, uint16_t value, bool* silent = nullptr);

// Drops what the calls above keep about a context that is about to be freed.
void forget(const modbus_t* modbus);

// Waits until the line has been quiet for one whole response time-out,
// discarding every byte that arrives meanwhile. A line that never falls
// quiet is given up after a bounded number of time-outs.
void settle(modbus_t* modbus);

}  // namespace modbusLine

#endif

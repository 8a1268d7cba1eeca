#ifndef HOYMILES_MODBUS_LINE_H
#define HOYMILES_MODBUS_LINE_H

#include <modbus/modbus.h>

#include <cstdint>

// Modbus transactions that keep requests and replies in step.
//
// libmodbus never flushes the line by itself and reads exactly what a reply
// header announces, so a reply that arrives after its time-out would be
// taken as the answer to the next request of the same shape, and every later
// reply would stay shifted. After a transaction that failed with the line in
// an unknown state, these calls wait for the line to fall silent and drop
// whatever arrived. A success, an exception reply (a whole, well-formed
// frame) and a request the library refused to send cost nothing extra.
namespace modbusLine {

// Function 0x03; the number of registers read, or -1.
int readHoldingRegisters(modbus_t* modbus, int address, int count, uint16_t* registers);
// Function 0x04; the number of registers read, or -1.
int readInputRegisters(modbus_t* modbus, int address, int count, uint16_t* registers);
// Function 0x06; 1 when acknowledged, or -1.
int writeRegister(modbus_t* modbus, int address, uint16_t value);

// Waits until the line has been quiet for the rest of one response time-out
// after the failure, discarding every byte that arrives meanwhile.
void settle(modbus_t* modbus);

}  // namespace modbusLine

#endif

#ifndef HOYMILES_DTUCTL_DEVICE_CHECK_H
#define HOYMILES_DTUCTL_DEVICE_CHECK_H

#include <string>

// Why `path` cannot serve as the serial line, with what to try, or an empty
// text when it looks usable. Asked before the library opens the device,
// whose own failure only says "NOT CONNECTED".
std::string serialDeviceProblem(const std::string& path);

#endif

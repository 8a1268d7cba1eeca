#ifndef HOYMILES_SERVICE_PLAIN_FILE_H
#define HOYMILES_SERVICE_PLAIN_FILE_H

#include <optional>
#include <string>

// The first line of a plain file (a secret such as a password or a token,
// a systemd credential), without its line end. The file is opened without
// waiting, so that a FIFO or a device named in its place cannot hang the
// service, and anything but a plain file is refused. Absent when it cannot
// be read; `error` then says why in a few words.
std::optional<std::string> firstLineOf(const std::string& path, std::string& error);

// True for a path that names something other than a plain file (a FIFO, a
// folder, a device); false for a plain file and for nothing at all.
bool isOtherThanPlainFile(const std::string& path);

#endif

#ifndef HOYMILES_HTTP_COMMAND_BODY_H
#define HOYMILES_HTTP_COMMAND_BODY_H

#include <optional>
#include <string>

// What a command request carries in its path and body, read as the command
// path reads an MQTT command, so that both give the same answers.

// A serial number in a path: the decimal digits a listing shows (at most
// 18, so that it fits a long long). Absent for anything else.
std::optional<long long> parseSerial(const std::string& text);

// The body's "value" as the text payload the command path reads, the same
// form an MQTT command carries: 50 gives "50", true "ON", "OFF" stays.
// Absent with `problem` set when the body is not {"value": ...}.
std::optional<std::string> payloadOf(const std::string& body, std::string& problem);

#endif

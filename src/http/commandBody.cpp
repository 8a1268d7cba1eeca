/*
 * Turns the text of a command request into values: a serial number from decimal digits, and the
 * payload from the "value" member of a JSON body.
 */
#include "http/commandBody.h"

#include <nlohmann/json.hpp>

std::optional<long long> parseSerial(const std::string& text) {
  // Eighteen digits are at most 999999999999999999, which fits a long long, so the multiplication
  // below cannot overflow.
  if (text.empty() || text.size() > 18) {
    return std::nullopt;
  }
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<std::string> payloadOf(const std::string& body, std::string& problem) {
  // With exceptions turned off, bad JSON comes back as a discarded value.
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded()) {
    problem = "the body is not JSON; send {\"value\": ...}";
    return std::nullopt;
  }
  if (!document.is_object() || !document.contains("value")) {
    problem = "the body has no \"value\"; send {\"value\": ...}";
    return std::nullopt;
  }
  const nlohmann::json& value = document["value"];
  if (value.is_string()) {
    return value.get<std::string>();
  }
  if (value.is_boolean()) {
    return std::string(value.get<bool>() ? "ON" : "OFF");
  }
  if (value.is_number()) {
    return value.dump();
  }
  problem = "\"value\" must be a number, a text or true/false";
  return std::nullopt;
}

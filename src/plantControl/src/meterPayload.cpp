/*
 * Reads a grid power from a meter's message, either the whole text as one number or one field of a
 * JSON document reached by a dotted path. Plain text and JSON strings go through plainNumber(),
 * JSON numbers are checked in place, and both ways enforce the same range of 1 MW in either
 * direction. Failures come back as a problem text without a value.
 */
#include "plantControl/meterPayload.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace plantControl {

namespace {

constexpr double mostGridPower = 1e6;

Parsed<double> plainNumber(const std::string& text, const std::string& what) {
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {std::nullopt, what + " is empty"};
  }
  const char* begin = text.data() + first;
  const char* const end = text.data() + last + 1;
  // from_chars takes no leading '+', which some meters write.
  if (*begin == '+' && end - begin > 1 && begin[1] != '-') {
    ++begin;
  }
  double value = 0.0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // Requiring the number to reach the end refuses trailing text such as `230 W`.
  if (error != std::errc() || stop != end) {
    return {std::nullopt, what + " is not a number"};
  }
  // from_chars also accepts `inf` and `nan`.
  if (!std::isfinite(value)) {
    return {std::nullopt, what + " is not a finite number"};
  }
  if (std::abs(value) > mostGridPower) {
    return {std::nullopt, what + " is beyond 1 MW"};
  }
  return {value, ""};
}

// At most nine digits, so std::stoul cannot overflow on the step.
bool isIndex(const std::string& step) {
  return !step.empty() && step.size() < 10 &&
         step.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

Parsed<double> parseMeterPayload(const std::string& payload, const std::string& fieldPath) {
  if (fieldPath.empty()) {
    return plainNumber(payload, "the message");
  }
  const auto document = nlohmann::json::parse(payload, nullptr, false);
  if (document.is_discarded()) {
    return {std::nullopt, "the message is not JSON"};
  }
  const nlohmann::json* node = &document;
  std::string::size_type start = 0;
  // The `<=` lets a path ending in a dot run one more round and fail as an empty step; for `a.b`,
  // start goes 0, 2, 4 and the loop ends.
  while (start <= fieldPath.size()) {
    const auto dot = std::min(fieldPath.find('.', start), fieldPath.size());
    const std::string step = fieldPath.substr(start, dot - start);
    if (step.empty()) {
      return {std::nullopt, "the field path '" + fieldPath + "' has an empty step"};
    }
    // An object is asked by key, so a step of digits can name a member as well as an array index.
    if (node->is_object() && node->contains(step)) {
      node = &(*node)[step];
    } else if (node->is_array() && isIndex(step) && std::stoul(step) < node->size()) {
      node = &(*node)[std::stoul(step)];
    } else {
      return {std::nullopt, "the message has no field '" + fieldPath.substr(0, dot) + "'"};
    }
    start = dot + 1;
  }
  const std::string what = "the field '" + fieldPath + "'";
  if (node->is_number()) {
    const double value = node->get<double>();
    if (!std::isfinite(value)) {
      return {std::nullopt, what + " is not a finite number"};
    }
    if (std::abs(value) > mostGridPower) {
      return {std::nullopt, what + " is beyond 1 MW"};
    }
    return {value, ""};
  }
  if (node->is_string()) {
    return plainNumber(node->get<std::string>(), what);
  }
  return {std::nullopt, what + " is not a number"};
}

}  // namespace plantControl

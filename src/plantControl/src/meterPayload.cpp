/*
 * Reads a grid power in W, or the time of a reading in seconds since 1970, out of a meter's
 * message. With a field path the message is parsed as JSON and the path is walked to one node,
 * whose number or text is then checked; a power without a path is the whole message as plain text.
 * Each failure comes back as a `problem` text for the caller instead of an exception. The nodes
 * handed between the helpers point into a document that the two public functions own, so it must
 * outlive them.
 */
#include "plantControl/meterPayload.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace plantControl {

namespace {

// Applies to import and export alike, as it is compared with the absolute value; exactly 1 MW
// still passes.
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
  // Stopping short of the end means trailing text, so "12 W" is refused rather than read as 12. A
  // figure too large for a double sets the error and is refused here too.
  if (error != std::errc() || stop != end) {
    return {std::nullopt, what + " is not a number"};
  }
  // from_chars accepts "inf" and "nan", so they have to be caught separately.
  if (!std::isfinite(value)) {
    return {std::nullopt, what + " is not a finite number"};
  }
  if (std::abs(value) > mostGridPower) {
    return {std::nullopt, what + " is beyond 1 MW"};
  }
  return {value, ""};
}

bool isIndex(const std::string& step) {
  // At most nine digits, so std::stoul cannot overflow on a step that passed.
  return !step.empty() && step.size() < 10 &&
         step.find_first_not_of("0123456789") == std::string::npos;
}

// The node at `fieldPath` in `document`; null with `problem` set when there is none.
const nlohmann::json* fieldAt(const nlohmann::json& document, const std::string& fieldPath,
                              std::string& problem) {
  const nlohmann::json* node = &document;
  std::string::size_type start = 0;
  // The `<=` lets a path that ends in a dot, or an empty one, run once more into the empty step
  // check. For "a.b" the start goes 0, 2, 4 and the loop ends.
  while (start <= fieldPath.size()) {
    const auto dot = std::min(fieldPath.find('.', start), fieldPath.size());
    const std::string step = fieldPath.substr(start, dot - start);
    if (step.empty()) {
      problem = "the field path '" + fieldPath + "' has an empty step";
      return nullptr;
    }
    // Whether a step of digits is a key or an index depends on the node: "0" names a member of an
    // object but the first element of an array.
    if (node->is_object() && node->contains(step)) {
      node = &(*node)[step];
    } else if (node->is_array() && isIndex(step) && std::stoul(step) < node->size()) {
      node = &(*node)[std::stoul(step)];
    } else {
      problem = "the message has no field '" + fieldPath.substr(0, dot) + "'";
      return nullptr;
    }
    start = dot + 1;
  }
  return node;
}

// The field at `fieldPath` of `payload` read as JSON into `document`; null
// with `problem` set when the payload is no JSON or has no such field.
const nlohmann::json* jsonFieldOf(const std::string& payload, const std::string& fieldPath,
                                  nlohmann::json& document, std::string& problem) {
  // With exceptions switched off, a payload that is no JSON yields a discarded value, tested next.
  document = nlohmann::json::parse(payload, nullptr, false);
  if (document.is_discarded()) {
    problem = "the message is not JSON";
    return nullptr;
  }
  return fieldAt(document, fieldPath, problem);
}

// "YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HHMM]", a space for the T too.
std::optional<double> isoTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char separator = 0;
  int used = 0;
  // The %n stores how many characters were read, where the fraction or zone begins; it does not
  // count towards the seven.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &year, &month, &day, &separator,
                  &hour, &minute, &second, &used) != 7 ||
      (separator != 'T' && separator != 't' && separator != ' ') || month < 1 || month > 12 ||
      day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = static_cast<std::size_t>(used);
  double fraction = 0.0;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    // Each digit weighs a tenth of the one before: ".25" adds 0.2 and then 0.05.
    double scale = 0.1;
    for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
      fraction += (text[at] - '0') * scale;
      scale /= 10;
    }
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  const std::string zone = text.substr(at);
  if (zone.empty()) {
    // A time without a zone is read as local time of this machine; -1 has mktime work out whether
    // daylight saving applies.
    parts.tm_isdst = -1;
    const std::time_t local = std::mktime(&parts);
    return local == -1 ? std::nullopt
                       : std::optional<double>(static_cast<double>(local) + fraction);
  }
  int offset = 0;
  if (zone != "Z" && zone != "z") {
    int hours = 0, minutes = 0;
    // Tells "+02:00" from "+0200"; the length is tested first, so that the character at 3 exists.
    const bool colon = zone.size() == 6 && zone[3] == ':';
    if ((zone.size() != 5 && !colon) || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(zone.c_str() + 1, colon ? "%2d:%2d" : "%2d%2d", &hours, &minutes) != 2 ||
        hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    // Seconds ahead of UTC, subtracted below: 12:00 at "+02:00" gives 7200 and so 10:00 UTC.
    offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  }
  return static_cast<double>(timegm(&parts)) - offset + fraction;
}

}  // namespace

Parsed<double> parseMeterTime(const std::string& payload, const std::string& fieldPath) {
  nlohmann::json document;
  std::string problem;
  const nlohmann::json* node = jsonFieldOf(payload, fieldPath, document, problem);
  if (node == nullptr) {
    return {std::nullopt, problem};
  }
  const std::string what = "the time field '" + fieldPath + "'";
  if (node->is_number()) {
    double seconds = node->get<double>();
    if (!std::isfinite(seconds) || seconds <= 0) {
      return {std::nullopt, what + " is no time"};
    }
    // A figure above 1e11 is taken as milliseconds: 1700000000000 becomes 1700000000. As seconds
    // it would lie thousands of years ahead.
    return {seconds > 1e11 ? seconds / 1000 : seconds, ""};
  }
  // Text must be an ISO time; seconds sent as a string are refused.
  if (node->is_string()) {
    if (const auto seconds = isoTime(node->get<std::string>())) {
      return {*seconds, ""};
    }
  }
  return {std::nullopt, what + " is neither seconds since 1970 nor an ISO 8601 time"};
}

Parsed<double> parseMeterPayload(const std::string& payload, const std::string& fieldPath) {
  if (fieldPath.empty()) {
    return plainNumber(payload, "the message");
  }
  nlohmann::json document;
  std::string problem;
  const nlohmann::json* node = jsonFieldOf(payload, fieldPath, document, problem);
  if (node == nullptr) {
    return {std::nullopt, problem};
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
  // Some JSON carries the figure as text, such as "-120.5"; it passes the same checks as a plain
  // message.
  if (node->is_string()) {
    return plainNumber(node->get<std::string>(), what);
  }
  return {std::nullopt, what + " is not a number"};
}

}  // namespace plantControl

/*
 * Turns the text of a history request into a time range, and a PlantHistory into the JSON text
 * that answers it. parseHistoryQuery runs each given bound through parseTime and yields either a
 * checked HistoryQuery or a message in `problem`. historyDocument takes that query, picks ranged
 * records or recent samples, then adds energy per day for the plant and for each serial number.
 * Nothing is kept between calls; both clocks' current times are passed in.
 */
#include "historyDocument.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;
using WallClock = PlantHistory::WallClock;

double secondsOf(WallClock::time_point wall) {
  return std::chrono::duration<double>(wall.time_since_epoch()).count();
}

// Milliseconds are enough for a refresh's time, and keep the document short.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

bool allDigits(const std::string& text) {
  // Empty text counts as no number, so std::stoll never receives it; the date pattern then rejects
  // it.
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    // std::isdigit is undefined for negative values, which a plain char may hold.
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// One of the forms parseHistoryQuery takes; `endOfDay` makes a date its end.
std::optional<WallClock::time_point> parseTime(const std::string& text, bool endOfDay) {
  // Twelve digits fit a long long, so std::stoll cannot throw; longer runs fall through and fail
  // for want of hyphens.
  if (allDigits(text) && text.size() <= 12) {
    return WallClock::time_point(std::chrono::seconds(std::stoll(text)));
  }
  std::tm local{};
  int used = 0;
  // %n stores the characters consumed, so demanding 10 rejects short forms: 2027-1-2 consumes only
  // 8.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &local.tm_year, &local.tm_mon, &local.tm_mday,
                  &used) != 3 ||
      used != 10 || local.tm_mon < 1 || local.tm_mon > 12 || local.tm_mday < 1 ||
      local.tm_mday > 31) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2027-01 becomes 127 and 0; the -1 lets
  // mktime work out whether summer time applies.
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  if (text.size() == 10) {
    if (endOfDay) {
      local.tm_hour = 23;
      local.tm_min = 59;
      local.tm_sec = 59;
    }
    const std::time_t at = std::mktime(&local);
    return at == -1 ? std::nullopt : std::optional(WallClock::from_time_t(at));
  }
  int more = 0;
  // Nine characters are exactly T12:00:00, so the text is at least 19 long and substr(19) cannot
  // throw. Second 60 admits a leap second.
  if (std::sscanf(text.c_str() + 10, "T%2d:%2d:%2d%n", &local.tm_hour, &local.tm_min, &local.tm_sec,
                  &more) != 3 ||
      more != 9 || local.tm_hour > 23 || local.tm_min > 59 || local.tm_sec > 60) {
    return std::nullopt;
  }
  const std::string zone = text.substr(19);
  if (zone.empty()) {
    const std::time_t at = std::mktime(&local);
    return at == -1 ? std::nullopt : std::optional(WallClock::from_time_t(at));
  }
  long offset = 0;
  if (zone != "Z") {
    int hours = 0;
    int minutes = 0;
    int length = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &hours, &minutes, &length) != 2 || length != 5 ||
        hours > 23 || minutes > 59) {
      return std::nullopt;
    }
    // Seconds east of UTC: +01:00 gives 3600, and 12:00:00+01:00 becomes 11:00:00 UTC once it is
    // subtracted below.
    offset = (hours * 60L + minutes) * 60L * (zone[0] == '-' ? -1 : 1);
  }
  return WallClock::from_time_t(timegm(&local) - offset);
}

Json dayJson(const std::string& day, double energy, bool complete) {
  return {{"day", day}, {"energy", std::llround(energy)}, {"complete", complete}};
}

}  // namespace

std::optional<HistoryQuery> parseHistoryQuery(const std::optional<std::string>& from,
                                              const std::optional<std::string>& to,
                                              std::string& problem) {
  HistoryQuery query;
  const std::pair<const char*, const std::optional<std::string>*> given[] = {{"from", &from},
                                                                             {"to", &to}};
  for (const auto& [name, text] : given) {
    if (!*text) {
      continue;
    }
    // Only "to" stretches a bare date to 23:59:59, so the same date in both parameters spans that
    // day.
    const auto at = parseTime(**text, std::string(name) == "to");
    if (!at) {
      problem = std::string(name) +
                " must be seconds since 1970, a date (2027-01-02) or a time "
                "(2027-01-02T12:00:00Z, or with an offset such as +01:00)";
      return std::nullopt;
    }
    (std::string(name) == "from" ? query.from : query.to) = at;
  }
  // Equal bounds pass, and a missing bound leaves its side open.
  if (query.from && query.to && *query.from > *query.to) {
    problem = "from must not be later than to";
    return std::nullopt;
  }
  return query;
}

std::string historyDocument(const PlantHistory& history, const HistoryQuery& query,
                            PlantHistory::Clock::time_point now, WallClock::time_point wallNow) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  Json document = Json::object();
  document["span"] = history.span().count();
  document["now"] = rounded(secondsOf(wallNow), 1000);
  Json samples = Json::array();
  std::optional<WallClock::time_point> first;
  const bool ranged = query.from || query.to;
  if (ranged) {
    const auto records = history.power(query.from.value_or(WallClock::time_point::min()),
                                       query.to.value_or(WallClock::time_point::max()));
    for (const auto& record : records) {
      // The minimum is taken over every record because wall times may step back when the clock is
      // set.
      first = first ? std::min(*first, record.wall) : record.wall;
      // Power keeps one decimal: 812.54 becomes 812.5. The braces make an array, not an object,
      // since their first element is a number.
      samples.push_back({rounded(secondsOf(record.wall), 1000),
                         record.power ? Json(rounded(*record.power, 10)) : Json(nullptr)});
    }
  } else {
    for (const auto& sample : history.recent()) {
      first = first ? std::min(*first, sample.wall) : sample.wall;
      const double age = std::chrono::duration<double>(now - sample.at).count();
      samples.push_back({rounded(secondsOf(sample.wall), 1000),
                         sample.power ? Json(rounded(*sample.power, 10)) : Json(nullptr),
                         rounded(age, 1000)});
    }
  }
  document["first"] = first ? Json(rounded(secondsOf(*first), 1000)) : Json(nullptr);
  document["samples"] = std::move(samples);

  // Days: those of the range, or the last 30 up to today.
  const std::string lastDay = PlantHistory::localDay(query.to.value_or(wallNow));
  // Going back 29 days gives 30 with both ends counted, as from 30 January to 1 January. With only
  // "to" given, the 30 days end there.
  const std::string firstDay = PlantHistory::localDay(
      query.from.value_or(query.to.value_or(wallNow) - std::chrono::hours(24 * 29)));
  Json days = Json::array();
  for (const auto& day : history.plantDays(firstDay, lastDay)) {
    days.push_back(dayJson(day.day, day.energy, day.complete));
  }
  document["days"] = std::move(days);
  std::map<long long, Json> bySerial;
  for (const auto& row : history.days(firstDay, lastDay)) {
    // A serial number's first row creates a null entry, which becomes an array before anything is
    // added. The map's order lists serial numbers ascending.
    auto& list = bySerial[row.serialNumber];
    if (list.is_null()) {
      list = Json::array();
    }
    list.push_back(dayJson(row.day, row.energy(), row.complete));
  }
  Json microinverters = Json::array();
  for (auto& [serial, list] : bySerial) {
    microinverters.push_back({{"serialNumber", std::to_string(serial)}, {"days", std::move(list)}});
  }
  document["microinverters"] = std::move(microinverters);
  document["units"] = {{"power", "W"}, {"energy", "Wh"}};
  return document.dump();
}

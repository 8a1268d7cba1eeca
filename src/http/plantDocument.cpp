#include "plantDocument.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

Json timeOrNull(const std::optional<WallClock::time_point>& at) {
  return at ? Json(utcTimestamp(*at)) : Json(nullptr);
}

// A reading keeps its decimal places in the document, as the listing does.
Json numberOf(const Reading& reading) {
  const double scale = std::pow(10.0, reading.decimals < 0 ? 0 : reading.decimals);
  return std::round(reading.value * scale) / scale;
}

}  // namespace

std::string utcTimestamp(WallClock::time_point at) {
  const auto sinceEpoch = at.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char buffer[40];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buffer + length, sizeof buffer - length, ".%03dZ", static_cast<int>(millis));
  return buffer;
}

std::string plantDocument(const PlantSnapshot& snapshot) {
  Json document = Json::object();
  document["sequence"] = snapshot.sequence;
  document["refreshedAt"] = timeOrNull(snapshot.refreshedAt);
  document["linkUp"] = snapshot.linkUp;
  Json totals = Json::object();
  if (snapshot.plant.power) {
    totals["power"] = numberOf(*snapshot.plant.power);
  }
  if (snapshot.plant.todayProduction) {
    totals["todayProduction"] = *snapshot.plant.todayProduction;
  }
  if (snapshot.plant.totalProduction) {
    totals["totalProduction"] = *snapshot.plant.totalProduction;
  }
  document["plant"] = std::move(totals);
  if (snapshot.discovered) {
    document["discovery"] = {
        {"complete", snapshot.wholePlant},
        {"problem", snapshot.wholePlant ? Json(nullptr) : Json(snapshot.partialBecause)}};
  }

  Json listing = snapshot.json.empty()
                     ? Json{{"microinverters", Json::array()}, {"units", Json::object()}}
                     : Json::parse(snapshot.json, nullptr, false);
  if (listing.is_discarded() || !listing.is_object()) {
    listing = Json{{"microinverters", Json::array()}, {"units", Json::object()}};
  }
  for (auto& microinverter : listing["microinverters"]) {
    const std::string serial = microinverter.value("serialNumber", std::string());
    const MicroinverterSnapshot* state = nullptr;
    for (const auto& candidate : snapshot.microinverters) {
      if (std::to_string(candidate.serialNumber) == serial) {
        state = &candidate;
        break;
      }
    }
    microinverter["available"] = state != nullptr && state->available;
    microinverter["lastUpdate"] = state != nullptr ? timeOrNull(state->lastUpdate) : Json(nullptr);
  }
  if (!snapshot.wholePlant) {
    // The listing's sums are those of the microinverters found, not the plant's.
    listing.erase("totals");
  }
  for (auto& item : listing.items()) {
    document[item.key()] = std::move(item.value());
  }
  return document.dump();
}

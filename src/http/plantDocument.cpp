/*
 * Turns a plant snapshot into the text of one JSON document. Status and plant figures go in first,
 * then the listing's own JSON, to which each microinverter's availability and last update are
 * added. Keys keep the order in which they are inserted. Plant readings that are missing leave
 * their key out, while a missing time is written as null.
 */
#include "http/plantDocument.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "plantJson/timeText.h"

namespace {

using Json = nlohmann::ordered_json;

Json timeOrNull(const std::optional<WallClock::time_point>& at) {
  return at ? Json(isoTime(*at, TimeForm::utc, true)) : Json(nullptr);
}

// A reading keeps its decimal places in the document, as the listing does.
Json numberOf(const Reading& reading) {
  // Negative decimals count as 0. With one decimal, 12.34 is scaled to 123.4, rounded to 123 and
  // written as 12.3.
  const double scale = std::pow(10.0, reading.decimals < 0 ? 0 : reading.decimals);
  return std::round(reading.value * scale) / scale;
}

}  // namespace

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
  // Both keys are still written, empty, so a reader finds them with or without a listing.
  if (!snapshot.listing) {
    document["microinverters"] = Json::array();
    document["units"] = Json::object();
    return document.dump();
  }

  Json listing = listingToJson(*snapshot.listing);
  // The listing's microinverters are the snapshot's, in the same order.
  auto& microinverters = listing["microinverters"];
  for (std::size_t index = 0; index < microinverters.size(); ++index) {
    const long long serial = snapshot.listing->microinverters[index].serialNumber;
    // The same index is tried first and its serial checked; the search by serial serves only when
    // the two lists differ. With no state found, the entry is unavailable and its time null.
    const MicroinverterSnapshot* state =
        index < snapshot.microinverters.size() &&
                snapshot.microinverters[index].serialNumber == serial
            ? &snapshot.microinverters[index]
            : snapshot.find(serial);
    microinverters[index]["available"] = state != nullptr && state->available;
    microinverters[index]["lastUpdate"] =
        state != nullptr ? timeOrNull(state->lastUpdate) : Json(nullptr);
  }
  if (!snapshot.wholePlant) {
    // The listing's sums are those of the microinverters found, not the plant's.
    listing.erase("totals");
  }
  // Values are moved out, so the listing is spent afterwards. A key already set above would be
  // overwritten.
  for (auto& item : listing.items()) {
    document[item.key()] = std::move(item.value());
  }
  return document.dump();
}

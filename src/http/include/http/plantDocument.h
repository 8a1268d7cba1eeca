#ifndef HOYMILES_HTTP_PLANT_DOCUMENT_H
#define HOYMILES_HTTP_PLANT_DOCUMENT_H

#include <string>

#include "service/plantSnapshot.h"

// The plant as /api/plant and every event of /api/events carry it: the
// JSON document of `dtuctl list --json`, with what the service knows beside
// it. At the top: "sequence" (the snapshot's number), "refreshedAt" (when
// its refresh started, RFC 3339 in UTC, null before the first), "linkUp"
// and "plant" (the totals, each present only when every microinverter
// answered). In each microinverter: "available" (every value comes from
// that refresh) and "lastUpdate" (when it was last read whole, or null).
// One line, no line end, so it fits an event-stream "data:" line.
std::string plantDocument(const PlantSnapshot& snapshot);

#endif

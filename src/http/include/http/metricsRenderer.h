#ifndef HOYMILES_HTTP_METRICS_RENDERER_H
#define HOYMILES_HTTP_METRICS_RENDERER_H

#include <string>

#include "plantControlService/plantControlService.h"
#include "service/plantSnapshot.h"

// The plant in the Prometheus text exposition format (version 0.0.4), made
// from a snapshot alone: a scrape never waits for the line. Every metric
// carries the label `dtu`; microinverter metrics add `serial`, port metrics
// `port`. A value that the snapshot does not hold (not read in its refresh)
// is left out rather than shown as 0, so a graph shows a gap, not a dip.
struct MetricsIdentity {
  // The value of the `dtu` label, one per DTU a Prometheus scrapes.
  std::string dtu;
  // The version in hoymiles_build_info.
  std::string version;
};

// Every name starts with this application prefix.
constexpr const char* metricsPrefix = "hoymiles";

std::string renderMetrics(const PlantSnapshot& snapshot, const MetricsIdentity& identity);

// The plant controller: its mode, target, last computation and the writes it
// asked for, by result. Apart from the plant's metrics, since it changes
// between refreshes (a write's result comes after the refresh it was made on).
std::string renderControlMetrics(const ControlStatus& status, const MetricsIdentity& identity);

#endif

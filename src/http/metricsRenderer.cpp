/*
 * Turns one snapshot, or one controller status, into Prometheus text held in a single string,
 * reading nothing but its arguments. Both render functions build a local Exposition, name a
 * family, hand it samples, and finally move the text out. A family's header waits until its first
 * sample, so a value that is absent leaves no trace in the output. The number overloads fix how
 * each kind of value is spelled, while energies, percentages and times are converted to joules,
 * ratios and epoch seconds on the way in. No state outlives a call.
 */
#include "http/metricsRenderer.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

// Makes free text fit between the quotes of a label value: roof "A" becomes roof \"A\". A raw
// quote would end the value early, and a raw line end would cut the sample in two.
std::string escapeLabel(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // The backslash is escaped as well, so that a backslash followed by n in the input stays
    // distinct from an escaped line end.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Ten significant digits hide binary rounding noise, so 0.1 + 0.2 prints as 0.3. The longest
// result, with sign, point and exponent, fits well within 32 bytes. The number overloads must
// stand before Exposition, whose template finds those for built-in types only if they are already
// declared.
std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.10g", value);
  return buffer;
}

// The reading supplies its own text, so it takes no detour through double and its rounding.
std::string number(const Reading& reading) { return reading.text(); }

// Seconds since the epoch, to the millisecond.
struct Timestamp {
  // A type of its own rather than a bare double, so that overload resolution picks the fixed-point
  // form below.
  double seconds;
};
// Ten significant digits would use up their precision on the whole seconds: 1700000000.123 would
// print as 1700000000. Three fixed decimals keep the milliseconds.
std::string number(Timestamp at) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", at.seconds);
  return buffer;
}
std::string number(long long value) { return std::to_string(value); }
std::string number(std::uint64_t value) { return std::to_string(value); }

// Energies arrive in watt-hours and leave in joules, the base unit Prometheus naming asks for.
constexpr long long joulesPerWattHour = 3600;

// The count starts at the clock's own epoch, so the result is Unix time as long as WallClock
// counts from there. A double still resolves well below a millisecond at present-day values.
Timestamp epochSeconds(WallClock::time_point at) {
  return {std::chrono::duration<double>(at.time_since_epoch()).count()};
}

// Writes one metric family: its HELP and TYPE lines once, then the samples
// that have a value. A family without any sample is left out entirely.
class Exposition {
 public:
  // Inside the initializer, dtuLabel is the parameter, the raw name; the member receives the
  // finished pair. It is escaped once here and then reused for each sample.
  explicit Exposition(std::string dtuLabel) : dtuLabel("dtu=\"" + escapeLabel(dtuLabel) + "\"") {
    out.reserve(64 * 1024);
  }

  // Writes nothing yet. It replaces any header still pending, which is how a family that got no
  // sample disappears. The help text goes out unescaped, so it must contain no backslash or line
  // end.
  void family(const char* name, const char* type, const char* help) {
    current = std::string(metricsPrefix) + "_" + name;
    header = "# HELP " + current + " " + help + "\n# TYPE " + current + " " + type + "\n";
  }

  // Extra labels come after `dtu`, already formatted (`serial="1",port="2"`).
  template <typename Value>
  void sample(const std::string& labels, const std::optional<Value>& value) {
    // An optional argument selects this overload as the more specialised one; the unwrapped value
    // then goes to the overload below. An empty optional leaves the header pending for a later
    // sample of the same family.
    if (value) {
      sample(labels, *value);
    }
  }
  template <typename Value>
  void sample(const std::string& labels, const Value& value) {
    // The header is pending only until the family's first sample. Clearing it keeps HELP and TYPE
    // from being repeated, which the format forbids.
    if (!header.empty()) {
      out += header;
      header.clear();
    }
    out += current;
    out += '{';
    out += dtuLabel;
    if (!labels.empty()) {
      out += ',';
      out += labels;
    }
    out += "} ";
    out += number(value);
    out += '\n';
  }

  // Moves the text out, so call it once, as the last step. A header still pending is dropped with
  // the object.
  std::string take() { return std::move(out); }

 private:
  std::string dtuLabel;
  std::string current;
  std::string header;
  std::string out;
};

std::string serialLabel(const MicroinverterSnapshot& microinverter) {
  return "serial=\"" + std::to_string(microinverter.serialNumber) + "\"";
}

std::string portLabels(const MicroinverterSnapshot& microinverter, const PortSnapshot& port) {
  return serialLabel(microinverter) + ",port=\"" + std::to_string(port.number) + "\"";
}

// Integer arithmetic keeps the energy exact: 1500 Wh gives 5400000 J. An absent energy stays
// absent instead of becoming 0.
std::optional<long long> joules(const std::optional<long long>& wattHours) {
  if (!wattHours) {
    return std::nullopt;
  }
  return *wattHours * joulesPerWattHour;
}

}  // namespace

std::string renderMetrics(const PlantSnapshot& snapshot, const MetricsIdentity& identity) {
  Exposition metrics(identity.dtu);
  const auto& microinverters = snapshot.microinverters;

  metrics.family("build_info", "gauge", "The version of dtud; the value is always 1.");
  // The suffix in 1LL matters: a plain int converts equally well to several number overloads, and
  // the call would be ambiguous.
  metrics.sample("version=\"" + escapeLabel(identity.version) + "\"", 1LL);

  metrics.family("up", "gauge", "1 when the DTU answered the last refresh, else 0.");
  metrics.sample("", snapshot.linkUp ? 1LL : 0LL);

  // Without a discovery the family is missing altogether, so a 0 means a discovery that stopped
  // early and not one that has yet to happen.
  if (snapshot.discovered) {
    metrics.family("plant_discovery_complete", "gauge",
                   "1 when the last discovery reached the end of the DTU's map, 0 when it "
                   "stopped early and the plant is known only in part (no plant totals then).");
    metrics.sample("", snapshot.wholePlant ? 1LL : 0LL);
  }

  if (snapshot.refreshedAt) {
    metrics.family("last_refresh_timestamp_seconds", "gauge",
                   "When the last refresh of the plant started, in seconds since the epoch.");
    metrics.sample("", epochSeconds(*snapshot.refreshedAt));
  }

  // Each port family in turn: Prometheus wants a family's samples together.
  const auto perPort = [&](const char* name, const char* type, const char* help, auto valueOf) {
    // The header is set once, outside both loops, so all ports of all microinverters share it.
    // Looping over microinverters on the outside and families on the inside would scatter each
    // family's samples.
    metrics.family(name, type, help);
    for (const auto& microinverter : microinverters) {
      for (const auto& port : microinverter.ports) {
        metrics.sample(portLabels(microinverter, port), valueOf(port));
      }
    }
  };
  perPort("pv_voltage_volts", "gauge", "PV voltage of a port.",
          [](const PortSnapshot& port) { return port.pvVoltage; });
  perPort("pv_current_amperes", "gauge", "PV current of a port.",
          [](const PortSnapshot& port) { return port.pvCurrent; });
  perPort("pv_power_watts", "gauge", "PV power of a port.",
          [](const PortSnapshot& port) { return port.pvPower; });
  // A gauge because the value starts over at midnight; the lifetime energy below is the counter.
  perPort("pv_energy_today_joules", "gauge", "Energy a port produced since midnight.",
          [](const PortSnapshot& port) { return joules(port.todayProduction); });
  perPort("pv_energy_joules_total", "counter", "Energy a port produced in its lifetime.",
          [](const PortSnapshot& port) { return joules(port.totalProduction); });

  const auto perMicroinverter = [&](const char* name, const char* type, const char* help,
                                    auto valueOf) {
    metrics.family(name, type, help);
    for (const auto& microinverter : microinverters) {
      metrics.sample(serialLabel(microinverter), valueOf(microinverter));
    }
  };
  using Micro = MicroinverterSnapshot;
  // The owner's names as an info metric, to join on serial, rather than a
  // label on every series, which a new name would split in two.
  metrics.family("microinverter_info", "gauge",
                 "A microinverter's name as its owner gave it (empty when none); always 1.");
  for (const auto& microinverter : microinverters) {
    // The name is free text and needs escaping, while the serial is only digits. A microinverter
    // without a name still gets its sample, with name="".
    metrics.sample(serialLabel(microinverter) + ",name=\"" + escapeLabel(microinverter.name) + "\"",
                   1LL);
  }
  perMicroinverter("grid_voltage_volts", "gauge", "Grid voltage at a microinverter.",
                   [](const Micro& m) { return m.gridVoltage; });
  perMicroinverter("grid_frequency_hertz", "gauge", "Grid frequency at a microinverter.",
                   [](const Micro& m) { return m.gridFrequency; });
  perMicroinverter("temperature_celsius", "gauge", "Temperature of a microinverter.",
                   [](const Micro& m) { return m.temperature; });
  // The snapshot holds a percentage, so a limit of 50 is written as 0.5. The lambda spells out its
  // return type because nullopt and a double would not deduce to one.
  perMicroinverter("limit_ratio", "gauge",
                   "Active power limit of a microinverter as a share of its rated power, 0 to 1.",
                   [](const Micro& m) -> std::optional<double> {
                     if (!m.limit) {
                       return std::nullopt;
                     }
                     return static_cast<double>(*m.limit) / 100.0;
                   });
  perMicroinverter("rated_power_watts", "gauge",
                   "Rated power of a microinverter, as configured; absent when none was given.",
                   [](const Micro& m) { return m.ratedPower; });
  perMicroinverter("on", "gauge", "1 when a microinverter is switched on, 0 when off.",
                   [](const Micro& m) { return m.onOff; });
  perMicroinverter("operating_status", "gauge", "Operating status code of a microinverter.",
                   [](const Micro& m) { return m.operatingStatus; });
  perMicroinverter("alarm_code", "gauge", "Latest alarm code of a microinverter, 0 for none.",
                   [](const Micro& m) { return m.alarmCode; });
  perMicroinverter("alarms", "gauge", "Number of alarms a microinverter reports.",
                   [](const Micro& m) { return m.alarmCount; });
  // The cast settles which number overload is used.
  perMicroinverter("data_age", "gauge",
                   "Failed reads of a microinverter since its last good one; 0 is fresh.",
                   [](const Micro& m) { return static_cast<long long>(m.dataAge); });
  perMicroinverter("available", "gauge",
                   "1 when every value of a microinverter comes from the last refresh.",
                   [](const Micro& m) { return m.available ? 1LL : 0LL; });
  perMicroinverter("last_update_timestamp_seconds", "gauge",
                   "When a microinverter was last read whole, in seconds since the epoch.",
                   [](const Micro& m) -> std::optional<Timestamp> {
                     if (!m.lastUpdate) {
                       return std::nullopt;
                     }
                     return epochSeconds(*m.lastUpdate);
                   });

  metrics.family("plant_power_watts", "gauge",
                 "PV power of the whole plant; absent when a microinverter did not answer or "
                 "the plant is known only in part.");
  // A total that is absent removes its whole family, header included, from this scrape.
  metrics.sample("", snapshot.plant.power);
  metrics.family("plant_energy_today_joules", "gauge",
                 "Energy the whole plant produced since midnight.");
  metrics.sample("", joules(snapshot.plant.todayProduction));
  metrics.family("plant_energy_joules_total", "counter",
                 "Energy the whole plant produced in its lifetime.");
  metrics.sample("", joules(snapshot.plant.totalProduction));

  const auto& counters = snapshot.counters;
  metrics.family(
      "modbus_requests_total", "counter",
      "What the service asked of the Modbus line, by operation: a plant-wide refresh (a few Modbus "
      "requests), a status write (one), a discovery (one per port and microinverter).");
  metrics.sample("operation=\"refresh\"", counters.refreshes);
  metrics.sample("operation=\"write\"", counters.writes);
  metrics.sample("operation=\"discovery\"", counters.discoveries);
  // The operation labels match those of the family above, so a query can divide failures by
  // requests.
  metrics.family("modbus_failed_requests_total", "counter",
                 "Operations on the Modbus line that failed, by operation.");
  metrics.sample("operation=\"refresh\"", counters.failedRefreshes);
  metrics.sample("operation=\"write\"", counters.failedWrites);
  // Counts transactions, not operations. One refresh takes several Modbus requests, so these sums
  // need not agree with the failed operations above.
  metrics.family("modbus_errors_total", "counter", "Failed Modbus transactions, by kind.");
  metrics.sample("kind=\"timeout\"", counters.timeouts);
  metrics.sample("kind=\"exception\"", counters.exceptions);
  metrics.sample("kind=\"crc\"", counters.crcErrors);
  metrics.sample("kind=\"other\"", counters.otherErrors);

  return metrics.take();
}

// Uses an Exposition of its own. Since this text can share a response with the plant's metrics,
// its family names must stay different from those in renderMetrics, or a header would appear
// twice.
std::string renderControlMetrics(const ControlStatus& status, const MetricsIdentity& identity) {
  Exposition metrics(identity.dtu);
  using Basis = plantControl::PlantController::Step::Basis;

  metrics.family("plant_control_mode", "gauge",
                 "How the plant controller shares a cap out: 1 for the mode in force.");
  // Both modes are written in every scrape: with strict in force, strict is 1 and adaptive 0. A
  // change of mode then moves the 1 and leaves no old series standing at it.
  for (const char* mode : {"strict", "adaptive"}) {
    metrics.sample(std::string("mode=\"") + mode + "\"", status.mode == mode ? 1LL : 0LL);
  }
  metrics.family("plant_control_zero_export", "gauge",
                 "1 when the controller holds the grid power against the meter, else 0.");
  metrics.sample("", status.zeroExport ? 1LL : 0LL);
  if (status.cap) {
    // The unit selects the family name, so at most one of the two targets appears. A cap of 600 in
    // watts is written as 600, while a cap of 60 in the other unit is a percentage and becomes
    // 0.6.
    const bool watts = status.cap->unit == plantControl::PlantTarget::Unit::watts;
    metrics.family(watts ? "plant_control_target_watts" : "plant_control_target_ratio", "gauge",
                   watts ? "The cap on the whole plant's output."
                         : "The cap on the whole plant's output as a share of its rated power.");
    metrics.sample("", watts ? status.cap->value : status.cap->value / 100.0);
  }
  // Until there has been a computation, all families in this block are absent, rather than showing
  // an allowance of 0 W.
  if (status.step) {
    const auto& step = *status.step;
    metrics.family("plant_control_allowed_watts", "gauge",
                   "What the last computation allowed the whole plant to deliver.");
    metrics.sample("", step.allowedTotal);
    // A step may carry no meter reading. Both meter families are then missing, but the fallback
    // flag below is still written.
    if (step.meter) {
      metrics.family("plant_control_grid_power_watts", "gauge",
                     "The grid meter's reading the last computation used, import positive.");
      metrics.sample("", step.meter->gridPower);
      metrics.family("plant_control_meter_age_seconds", "gauge",
                     "How old that reading was at the last computation.");
      metrics.sample("", step.meter->age);
    }
    metrics.family("plant_control_fallback", "gauge",
                   "1 when the last computation fell back for want of a meter reading, else 0.");
    metrics.sample("", step.basis == Basis::fallback ? 1LL : 0LL);
    metrics.family("plant_control_limit_ratio", "gauge",
                   "The limit the last computation gave a microinverter, 0 to 1.");
    // One sample per limit in the distribution, 75 percent giving 0.75. An empty distribution
    // leaves the family out.
    for (const auto& limit : step.distribution.limits) {
      metrics.sample("serial=\"" + std::to_string(limit.serialNumber) + "\"",
                     static_cast<double>(limit.percent) / 100.0);
    }
  }
  metrics.family("plant_control_problem", "gauge",
                 "1 while the plant control has a problem of this kind, else 0.");
  // Goes through the known kinds rather than the current problems, so each kind has a series at 0
  // before it first occurs. Several problems of one kind still give 1.
  for (const auto kind : plantControl::everyProblemKind) {
    const bool found =
        std::any_of(status.problems.begin(), status.problems.end(),
                    [kind](const plantControl::Problem& problem) { return problem.kind == kind; });
    metrics.sample(std::string("kind=\"") + plantControl::kindName(kind) + "\"", found ? 1LL : 0LL);
  }
  metrics.family("plant_control_writes_total", "counter",
                 "Limit writes the plant controller asked for, by their result.");
  // Results that have not occurred are written as 0. A counter that first appeared at 1 would hide
  // that first increase from rate().
  for (const CommandStatus result : everyCommandStatus) {
    const auto counted = status.writeResults.find(toString(result));
    // The map is keyed by the same text that serves as the label. The zero is typed as
    // std::uint64_t because a bare 0 would be an int, which has no number overload of its own.
    metrics.sample(std::string("result=\"") + toString(result) + "\"",
                   counted == status.writeResults.end() ? std::uint64_t{0} : counted->second);
  }
  return metrics.take();
}

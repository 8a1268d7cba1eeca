/*
 * Renders a snapshot of the plant controller's status as one line of JSON. The ordered JSON type
 * keeps the keys in the order they are assigned here. The top-level keys are written in every
 * case, with null for an absent cap or computation, so a reader can rely on their presence. Bytes
 * that are not valid UTF-8 are replaced in the final dump, which would otherwise throw.
 */
#include "controlDocument.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Rounds to one decimal: 320.26 becomes 3202.6, then 3203, then 320.3.
double tenths(double value) { return std::round(value * 10.0) / 10.0; }

Json tenthsOrNull(const std::optional<double>& value) {
  return value ? Json(tenths(*value)) : Json(nullptr);
}

}  // namespace

std::string controlDocument(const ControlStatus& status) {
  Json document = Json::object();
  document["mode"] = status.mode;
  document["zeroExport"] = status.zeroExport;
  document["zeroExportConfigured"] = status.zeroExportConfigured;
  document["target"] = status.target;
  document["from"] = {
      {"cap", status.capFrom}, {"mode", status.modeFrom}, {"zeroExport", status.zeroExportFrom}};
  if (status.cap) {
    document["cap"] = {
        {"value", status.cap->value},
        {"unit", status.cap->unit == plantControl::PlantTarget::Unit::watts ? "W" : "%"}};
  } else {
    document["cap"] = nullptr;
  }
  if (status.step) {
    const auto& step = *status.step;
    Json computation = Json::object();
    computation["sequence"] = status.sequence;
    computation["basis"] = plantControl::basisName(step.basis);
    computation["allowedTotal"] = tenthsOrNull(step.allowedTotal);
    // Power and age come from the same meter reading, so both are null together when the step had
    // none.
    computation["gridPower"] = step.meter ? Json(tenths(step.meter->gridPower)) : Json(nullptr);
    computation["meterAge"] = step.meter ? Json(tenths(step.meter->age)) : Json(nullptr);
    computation["fallback"] = step.basis == plantControl::PlantController::Step::Basis::fallback;
    computation["problem"] = step.distribution.problem;
    Json limits = Json::array();
    for (const auto& limit : step.distribution.limits) {
      // Serial numbers go out as text, since many JSON readers hold numbers as doubles, which are
      // exact only up to 2^53.
      limits.push_back({{"serialNumber", std::to_string(limit.serialNumber)},
                        {"percent", limit.percent},
                        {"watts", tenthsOrNull(limit.watts)},
                        {"countedAt", tenthsOrNull(limit.countedAt)},
                        {"answering", limit.answering},
                        {"writable", limit.writable},
                        {"write", limit.write}});
    }
    computation["limits"] = std::move(limits);
    document["computation"] = std::move(computation);
  } else {
    document["computation"] = nullptr;
  }
  Json writes = Json::array();
  for (const auto& [serial, write] : status.writes) {
    writes.push_back({{"serialNumber", std::to_string(serial)},
                      {"percent", write.percent},
                      {"result", write.result},
                      {"reason", write.reason},
                      {"applied", write.applied ? Json(*write.applied) : Json(nullptr)},
                      {"followed", write.followed ? Json(*write.followed) : Json(nullptr)}});
  }
  document["writes"] = std::move(writes);
  Json problems = Json::array();
  for (const auto& problem : status.problems) {
    problems.push_back(
        {{"kind", plantControl::kindName(problem.kind)},
         {"serialNumber",
          problem.serialNumber != 0 ? Json(std::to_string(problem.serialNumber)) : Json(nullptr)},
         {"text", problem.text}});
  }
  document["problems"] = std::move(problems);
  Json results = Json::object();
  // Walks the list of statuses rather than the counted map, so a status that never occurred still
  // appears, with 0.
  for (const CommandStatus result : everyCommandStatus) {
    const auto counted = status.writeResults.find(toString(result));
    results[toString(result)] = counted == status.writeResults.end() ? 0 : counted->second;
  }
  document["writeResults"] = std::move(results);
  // A reason may quote what a microinverter or a command said.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

#ifndef HOYMILES_PLANT_CONTROL_PLANT_TARGET_H
#define HOYMILES_PLANT_CONTROL_PLANT_TARGET_H

#include <optional>
#include <string>

namespace plantControl {

// A value read from text, or why it could not be.
template <typename T>
struct Parsed {
  std::optional<T> value;
  // Empty when `value` is set; otherwise a few words for a message.
  std::string problem;
};

// The most the whole plant may deliver: watts, or a share of the plant's
// rated power.
struct PlantTarget {
  enum class Unit { watts, percent };
  Unit unit = Unit::watts;
  double value = 0.0;

  // "800 W", "60 %".
  std::string text() const;
};

// Reads "800W", "800 W", "0.8kW", "60%" or "60 %". Refuses text without a
// unit, negative, zero and non-finite values, and shares above 100 %: a cap
// of nothing is switching the plant off, which has a command of its own.
Parsed<PlantTarget> parsePlantTarget(const std::string& text);

}  // namespace plantControl

#endif

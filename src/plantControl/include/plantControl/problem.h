#ifndef HOYMILES_PLANT_CONTROL_PROBLEM_H
#define HOYMILES_PLANT_CONTROL_PROBLEM_H

#include <string>
#include <vector>

namespace plantControl {

// Something the owner should know about the control of the plant: it stays
// in every decision until it is mended.
struct Problem {
  enum class Kind {
    // A setting the plant cannot work with (a target refused, a minimum
    // above the cap).
    settings,
    // A microinverter delivers more than its configured rated power allows.
    ratedPower,
    // A microinverter does not follow the limits written to it.
    notFollowing,
    // The plant delivered more than its cap.
    cap,
    // The grid meter is silent or sends no reading.
    meter,
    // The DTU's map was read only in part: microinverters beyond it are
    // neither seen nor limited.
    partialPlant,
  };
  Kind kind = Kind::settings;
  // The microinverter it is about; 0 for the plant.
  long long serialNumber = 0;
  // One line for the owner: what is wrong and what to do.
  std::string text;

  // The same for every decision while the problem lasts, whatever its text
  // says of the figures: "rated_power/116190000001".
  std::string key() const;
  bool operator==(const Problem& other) const {
    return kind == other.kind && serialNumber == other.serialNumber && text == other.text;
  }
};

// "settings", "rated_power", "not_following", "cap", "meter", "partial_plant".
const char* kindName(Problem::Kind kind);
constexpr Problem::Kind everyProblemKind[] = {
    Problem::Kind::settings, Problem::Kind::ratedPower, Problem::Kind::notFollowing,
    Problem::Kind::cap,      Problem::Kind::meter,      Problem::Kind::partialPlant};

}  // namespace plantControl

#endif

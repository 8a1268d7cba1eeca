/*
 * Gives each kind of problem a fixed name and joins it with the serial number into a key that
 * stays the same when the problem's text changes, as "meter/0" does.
 */
#include "plantControl/problem.h"

namespace plantControl {

const char* kindName(Problem::Kind kind) {
  switch (kind) {
    case Problem::Kind::settings:
      return "settings";
    case Problem::Kind::ratedPower:
      return "rated_power";
    case Problem::Kind::notFollowing:
      return "not_following";
    case Problem::Kind::cap:
      return "cap";
    case Problem::Kind::meter:
      return "meter";
    case Problem::Kind::partialPlant:
      return "partial_plant";
  }
  return "settings";
}

std::string Problem::key() const {
  return std::string(kindName(kind)) + "/" + std::to_string(serialNumber);
}

}  // namespace plantControl

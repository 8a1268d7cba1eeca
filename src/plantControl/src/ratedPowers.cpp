/*
 * Stores the configured figures as given, a later call replacing an earlier one, and answers
 * lookups from them.
 */
#include "plantControl/ratedPowers.h"

namespace plantControl {

void RatedPowers::setForMicroinverter(long long serialNumber, double watts) {
  bySerialNumber[serialNumber] = watts;
}

void RatedPowers::setPerPort(double watts) { perPort = watts; }

std::optional<double> RatedPowers::of(long long serialNumber, int portCount) const {
  const auto named = bySerialNumber.find(serialNumber);
  if (named != bySerialNumber.end()) {
    return named->second;
  }
  // At 400 W per port, two ports give 800 W.
  if (perPort && portCount > 0) {
    return *perPort * portCount;
  }
  return std::nullopt;
}

}  // namespace plantControl

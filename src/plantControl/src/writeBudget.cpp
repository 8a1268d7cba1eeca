/*
 * Counts writes per serial number over a sliding hour, so that falls may use the whole hourly
 * allowance and rises half of it; an allowance of 0 or less sets no bound.
 */
#include "plantControl/writeBudget.h"

namespace plantControl {

namespace {

constexpr double hour = 3600.0;

}  // namespace

WriteBudget::WriteBudget(int perHour) : writesPerHour(perHour) {}

void WriteBudget::spend(long long serialNumber, double at) {
  if (writesPerHour > 0) {
    spentInTheLastHour(serialNumber, at);  // drops what is older than an hour
    spent[serialNumber].push_back(at);
  }
}

int WriteBudget::spentInTheLastHour(long long serialNumber, double now) const {
  const auto found = spent.find(serialNumber);
  if (found == spent.end()) {
    return 0;
  }
  auto& times = found->second;
  // Times are appended in call order, so the oldest is in front as long as the callers' clock
  // never runs back.
  while (!times.empty() && times.front() <= now - hour) {
    times.pop_front();
  }
  return static_cast<int>(times.size());
}

bool WriteBudget::allowsFall(long long serialNumber, double now) const {
  return writesPerHour <= 0 || spentInTheLastHour(serialNumber, now) < writesPerHour;
}

// With 10 per hour, rises stop once 5 are spent, falls at 10.
bool WriteBudget::allowsRise(long long serialNumber, double now) const {
  return writesPerHour <= 0 || 2 * spentInTheLastHour(serialNumber, now) < writesPerHour;
}

}  // namespace plantControl

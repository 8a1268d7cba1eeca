#ifndef HOYMILES_PLANT_CONTROL_WRITE_BUDGET_H
#define HOYMILES_PLANT_CONTROL_WRITE_BUDGET_H

#include <deque>
#include <map>

namespace plantControl {

// How many limit writes each microinverter may get in any hour, so that a
// controller that follows a restless house does not wear out the memory a
// microinverter may keep its limit in. A fall that cuts export may spend
// the whole budget, a rise (which only saves buying power) only the first
// half: what is left is kept for the next cut. Pure: times are the caller's.
class WriteBudget {
 public:
  // 0: no budget, every write is allowed.
  explicit WriteBudget(int writesPerHour = 0);

  void spend(long long serialNumber, double at);
  int spentInTheLastHour(long long serialNumber, double now) const;
  bool allowsFall(long long serialNumber, double now) const;
  bool allowsRise(long long serialNumber, double now) const;
  int perHour() const { return writesPerHour; }

 private:
  int writesPerHour;
  mutable std::map<long long, std::deque<double>> spent;
};

}  // namespace plantControl

#endif

#ifndef HOYMILES_PLANT_CONTROL_RATED_POWERS_H
#define HOYMILES_PLANT_CONTROL_RATED_POWERS_H

#include <map>
#include <optional>

namespace plantControl {

// The rated power of each microinverter, in W, as the owner configures it:
// named per serial number, or one figure per port for every microinverter
// that is not named. The DTU does not report it, and a watt target cannot be
// shared out without it.
class RatedPowers {
 public:
  void setForMicroinverter(long long serialNumber, double watts);
  void setPerPort(double watts);

  // The rated power of this microinverter: its own figure, else ports times
  // the figure per port, else none.
  std::optional<double> of(long long serialNumber, int portCount) const;
  // True when no rated power was given at all.
  bool empty() const { return bySerialNumber.empty() && !perPort; }

 private:
  std::map<long long, double> bySerialNumber;
  std::optional<double> perPort;
};

}  // namespace plantControl

#endif

#ifndef HOYMILES_PLANT_TOTALS_H
#define HOYMILES_PLANT_TOTALS_H

#include <vector>

#include "hoymiles/dtu.h"

// The sums over some microinverters that every output shows as the plant's.
struct PlantTotals {
  // PV power now, in W, to the decimals of the ports' own readings.
  double pvPower = 0;
  // Production today and in all, in Wh.
  long long todayProduction = 0;
  long long totalProduction = 0;
};

// The microinverters with these serial numbers, in this order; empty: every
// one, in discovery order. Unknown serial numbers are skipped.
std::vector<const Microinverter*> chosenMicroinverters(const Dtu& dtu,
                                                       const std::vector<long long>& serials);

PlantTotals plantTotals(const std::vector<const Microinverter*>& microinverters);

#endif

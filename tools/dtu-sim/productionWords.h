#ifndef HOYMILES_DTU_SIM_PRODUCTION_WORDS_H
#define HOYMILES_DTU_SIM_PRODUCTION_WORDS_H

#include <cstdint>
#include <optional>

// The DTU reports total production in two words that a client reads as one
// number by joining their decimal digits: 3 and 4567 read as 34567 Wh, 300
// and 45 as 30045, 0 and 7 as 7. Not every count has such a pair (1000005
// would need 10000 and "05", or 100000 and 5), so a rising counter is shown
// as the largest count at or below it that has one: it never falls and
// never runs ahead of the energy produced.
struct ProductionWords {
  std::uint16_t high = 0;
  std::uint16_t low = 0;
};

// The pair that reads as exactly `wattHours`, if there is one.
std::optional<ProductionWords> exactProductionWords(std::uint64_t wattHours);

// The pair for the largest count at or below `wattHours` that has one, and
// that count.
struct ShownProduction {
  std::uint64_t wattHours = 0;
  ProductionWords words;
};
ShownProduction productionWordsAtMost(std::uint64_t wattHours);

#endif

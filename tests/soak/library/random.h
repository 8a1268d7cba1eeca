// The soak's source of randomness: one generator per scenario, seeded from
// the scenario's number alone, so that a scenario replays on its own.
#ifndef HOYMILES_SOAK_RANDOM_H
#define HOYMILES_SOAK_RANDOM_H

#include <cstdint>
#include <random>

namespace soak {

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine(mix(seed)) {}

  // Uniform in [low, high], both included.
  std::int64_t between(std::int64_t low, std::int64_t high) {
    const auto span = static_cast<std::uint64_t>(high - low) + 1;
    return low + static_cast<std::int64_t>(span == 0 ? engine() : engine() % span);
  }
  // True with this probability.
  bool chance(double probability) { return unit() < probability; }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }
  std::uint16_t word() { return static_cast<std::uint16_t>(engine()); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(engine()); }

 private:
  // Neighbouring seeds must not give neighbouring streams.
  static std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
  }

  std::mt19937_64 engine;
};

}  // namespace soak

#endif

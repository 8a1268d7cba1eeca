/*
 * Checks how a house load profile given as text becomes watts at a given time. Each case goes
 * through HouseLoad::parse and then asks at() with the time wanted and the time the run started,
 * both in seconds. Bad text must end in std::invalid_argument with a telling message. Noise is
 * added to a parsed load with a width and a seed, and its draws are judged by their bounds, spread
 * and mean.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "houseLoad.h"

namespace {

constexpr double noon = 12 * 3600.0;

TEST(HouseLoadTest, GivesTheLoadOfEachForm) {
  struct Case {
    std::string profile;
    double startTime;
    double time;
    double watts;
  };
  // Steps count from startTime: 1250 s in is 50 s into the third 600 s step, and 1800 s completes
  // the cycle. Times of day ignore startTime and interpolate: 09:30 is halfway from 07:00 to
  // 12:00, so 300 and 800 give 550.
  const std::vector<Case> cases = {
      {"450", noon, noon, 450},
      {"450", noon, noon + 86400 * 3, 450},
      {"steps:600:300,1200,150", noon, noon, 300},
      {"steps:600:300,1200,150", noon, noon + 599, 300},
      {"steps:600:300,1200,150", noon, noon + 600, 1200},
      {"steps:600:300,1200,150", noon, noon + 1250, 150},
      {"steps:600:300,1200,150", noon, noon + 1800, 300},  // over again
      {"steps:0.5:10,20", 0, 0.75, 20},
      {"07:00=300,12:00=800,18:30=1500", noon, 3 * 3600.0, 300},  // before the first
      {"07:00=300,12:00=800,18:30=1500", noon, 9.5 * 3600.0, 550},
      {"07:00=300,12:00=800,18:30=1500", noon, noon, 800},
      {"07:00=300,12:00=800,18:30=1500", noon, 22 * 3600.0, 1500},          // after the last
      {"07:00=300,12:00=800,18:30=1500", noon, 86400 + 9.5 * 3600.0, 550},  // the next day
      {"12:00=100,12:00:10=200", noon, noon + 5, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + " at " + std::to_string(c.time));
    EXPECT_NEAR(HouseLoad::parse(c.profile).at(c.time, c.startTime), c.watts, 1e-9);
  }
}

TEST(HouseLoadTest, RefusesProfilesItCannotRead) {
  struct Case {
    std::string profile;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"", "empty"},
      {"lots", "'lots' is not a load"},
      {"-300", "not a load"},
      {"200000", "not a load"},
      {"steps:", "steps need"},
      {"steps:0:100", "steps need"},
      {"steps:60:100,,200", "'' is not a load"},
      {"12:00=300,07:00=200", "must rise"},
      {"12:00=300,12:00=200", "must rise"},
      {"25:00=300", "not a time of day"},
      {"7:00=300", "not a time of day"},
      {"12:00=300,13:00", "not TIME=W"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    try {
      HouseLoad::parse(c.profile);
      // Reached only if parse() did not throw. The failure is not fatal, so the remaining profiles
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
    }
  }
}

// Appliances switching: within the swing either way, held for a draw,
// the same whenever asked, spread over the whole swing, never below 0 W.
TEST(HouseLoadTest, NoiseSwingsAroundTheProfileWithinItsWidth) {
  HouseLoad load = HouseLoad::parse("600");
  load.addNoise(50.0, 9);
  HouseLoad again = HouseLoad::parse("600");
  again.addNoise(50.0, 9);
  HouseLoad otherSeed = HouseLoad::parse("600");
  otherSeed.addNoise(50.0, 10);
  double low = 600.0;
  double high = 600.0;
  double sum = 0.0;
  int differentFromOtherSeed = 0;
  const int draws = 2000;
  for (int i = 0; i < draws; ++i) {
    const double time = 43200.0 + i * HouseLoad::noiseSeconds;
    const double watts = load.at(time, 43200.0);
    ASSERT_GE(watts, 550.0);
    ASSERT_LE(watts, 650.0);
    // Half a draw length past the start of a draw is still the same draw, so the values must match
    // exactly.
    EXPECT_EQ(watts, load.at(time + HouseLoad::noiseSeconds / 2, 43200.0));  // held
    EXPECT_EQ(watts, again.at(time, 43200.0));
    differentFromOtherSeed += watts != otherSeed.at(time, 43200.0) ? 1 : 0;
    low = std::min(low, watts);
    high = std::max(high, watts);
    sum += watts;
  }
  // An even spread over 550 to 650 puts about a tenth of the 2000 draws in each outer 10 W.
  EXPECT_LT(low, 560.0);
  EXPECT_GT(high, 640.0);
  EXPECT_NEAR(sum / draws, 600.0, 5.0);
  EXPECT_GT(differentFromOtherSeed, draws * 9 / 10);

  // A 100 W swing around 20 W would reach -80 W without the floor at zero.
  HouseLoad small = HouseLoad::parse("20");
  small.addNoise(100.0, 9);
  for (int i = 0; i < 200; ++i) {
    EXPECT_GE(small.at(i * HouseLoad::noiseSeconds, 0.0), 0.0);
  }
}

}  // namespace

// dtu-sim's plant physics, read back through the client library's decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "plant.h"
#include "portDecoding.h"

namespace {

constexpr double hour = 3600.0;
constexpr double day = Plant::secondsPerDay;

PlantDescription smallPlant() {
  PlantDescription plant;
  plant.microinverters = {
      {"116100000001", 2, CurrentScale::hm, 400.0, 1000000.0, LimitResponse::obeys, std::nullopt,
       0},
      {"106100000002", 2, CurrentScale::mi, 300.0, 50000.0, LimitResponse::obeys, std::nullopt, 0},
  };
  return plant;
}

std::vector<sim::StatusBlock> unrestricted(const Plant& plant) {
  return std::vector<sim::StatusBlock>(plant.portCount());
}

TEST(PlantTest, PowerFollowsTheSunOverTheDay) {
  EXPECT_EQ(Plant::clearSkyShare(3 * hour), 0.0);
  EXPECT_EQ(Plant::clearSkyShare(22 * hour), 0.0);
  EXPECT_NEAR(Plant::clearSkyShare(13 * hour), 1.0, 1e-9);
  EXPECT_LT(Plant::clearSkyShare(8 * hour), Plant::clearSkyShare(10 * hour));
  EXPECT_GT(Plant::clearSkyShare(16 * hour), Plant::clearSkyShare(18 * hour));
  EXPECT_NEAR(Plant::clearSkyShare(9 * hour), Plant::clearSkyShare(17 * hour), 1e-9);
  // The clock runs on past the first day.
  EXPECT_EQ(Plant::clearSkyShare(13 * hour + 5 * day), Plant::clearSkyShare(13 * hour));

  Plant plant(smallPlant(), 0.0, 7);
  const auto status = unrestricted(plant);
  std::vector<double> power;
  for (double time : {3 * hour, 8 * hour, 13 * hour, 19 * hour, 23 * hour}) {
    plant.advanceTo(time, status);
    power.push_back(decode(plant.dataBlock(0)).power);
  }
  EXPECT_LT(power[0], 0.01 * 400.0);  // night: only a faint glow
  EXPECT_GT(power[1], power[0]);
  EXPECT_GT(power[2], power[1]);
  EXPECT_GT(power[2], 0.5 * 400.0);  // even under clouds, noon yields
  EXPECT_LE(power[2], 400.0);
  EXPECT_LT(power[3], power[2]);
  EXPECT_LT(power[4], 0.01 * 400.0);
}

// Voltage, current and power agree, and so the client keeps the current
// reading of the right scale, at any hour and under any command.
TEST(PlantTest, ClientKeepsTheRightCurrentScaleAtAnyHour) {
  struct Command {
    const char* name;
    sim::StatusBlock status;
  };
  const std::vector<Command> commands = {
      {"on", sim::StatusBlock()},
      {"limit 30", sim::StatusBlock().powerLimit(30)},
      {"limit 1", sim::StatusBlock().powerLimit(1)},
  };
  for (const auto& command : commands) {
    for (double time : {0.5 * hour, 6.2 * hour, 9 * hour, 13 * hour, 19.9 * hour}) {
      Plant plant(smallPlant(), time, 3);
      plant.advanceTo(time + 1.0, std::vector<sim::StatusBlock>(plant.portCount(), command.status));
      for (std::size_t port = 0; port < plant.portCount(); ++port) {
        SCOPED_TRACE(std::string(command.name) + " at " + std::to_string(time / hour) +
                     " h, port " + std::to_string(port));
        const auto decoded = decode(plant.dataBlock(port));
        const bool hm = port < 2;
        // A current too faint for the register leaves the decision open: HM stands in.
        const bool undecided = plant.dataBlock(port).word(sim::dataWord::pvCurrent) == 0;
        EXPECT_EQ(decoded.currentName, hm || undecided ? "pvCurrentHM" : "pvCurrentMI");
        ASSERT_GT(decoded.power, 0.0);
        const double apparent = decoded.voltage * decoded.current;
        // Within the rounding of the current register.
        EXPECT_NEAR(apparent, decoded.power, decoded.voltage * (hm ? 0.01 : 0.1));
        EXPECT_GT(decoded.voltage, 25.0);
        EXPECT_LT(decoded.voltage, 45.0);
      }
    }
  }
}

TEST(PlantTest, WritesActOnPowerAsOnARealPlant) {
  Plant plant(smallPlant(), 13 * hour, 11);
  auto status = unrestricted(plant);
  plant.advanceTo(13 * hour + 1, status);
  const auto free = decode(plant.dataBlock(1));
  ASSERT_GT(free.power, 0.3 * 400.0);

  // The first port's block stands for the whole microinverter.
  status[0].powerLimit(25);
  plant.advanceTo(13 * hour + 2, status);
  for (std::size_t port : {0, 1}) {
    EXPECT_LE(decode(plant.dataBlock(port)).power, 0.25 * 400.0 + 0.05) << port;
  }
  EXPECT_GT(decode(plant.dataBlock(2)).power, 0.3 * 300.0);  // another microinverter

  // A throttled port moves away from its maximum power point, towards open circuit.
  EXPECT_GT(decode(plant.dataBlock(1)).voltage, free.voltage);

  // A later port's own block acts on that port alone.
  status[3].powerLimit(10);
  plant.advanceTo(13 * hour + 3, status);
  EXPECT_LE(decode(plant.dataBlock(3)).power, 0.10 * 300.0 + 0.05);
  EXPECT_GT(decode(plant.dataBlock(2)).power, 0.3 * 300.0);

  status[2].onOff(0);
  plant.advanceTo(13 * hour + 4, status);
  for (std::size_t port : {2, 3}) {
    const auto off = decode(plant.dataBlock(port));
    EXPECT_EQ(off.power, 0.0) << port;
    EXPECT_EQ(off.current, 0.0) << port;
    EXPECT_EQ(plant.dataBlock(port).word(sim::dataWord::operatingStatus), 0) << port;
  }
  // The limit share caps at 100 %: a larger word means no limit.
  status = unrestricted(plant);
  status[0].powerLimit(250);
  plant.advanceTo(13 * hour + 5, status);
  EXPECT_GT(decode(plant.dataBlock(0)).power, 0.3 * 400.0);
  EXPECT_GT(decode(plant.dataBlock(2)).power, 0.3 * 300.0);
}

// Microinverters that take a write late, that ignore limits, and that
// forget them when they restart: the ways a real one fails a controller.
TEST(PlantTest, AWriteActsOnlyAsTheMicroinverterTakesIt) {
  PlantDescription description = smallPlant();
  description.microinverters[0].lagSeconds = 8.0;
  description.microinverters[1].limitResponse = LimitResponse::ignores;
  Plant plant(description, 13 * hour, 11);
  auto status = unrestricted(plant);
  plant.advanceTo(13 * hour + 1, status);
  const auto free = plant.microinverterPower();
  ASSERT_GT(free[0], 0.5 * 800.0);
  ASSERT_GT(free[1], 0.5 * 600.0);

  status[0].powerLimit(25);
  status[2].powerLimit(25);
  plant.advanceTo(13 * hour + 2, status);
  // The lagging one still delivers as before; the other never takes it.
  EXPECT_GT(plant.microinverterPower()[0], 0.5 * 800.0);
  EXPECT_GT(plant.microinverterPower()[1], 0.5 * 600.0);
  plant.advanceTo(13 * hour + 9.5, status);
  EXPECT_GT(plant.microinverterPower()[0], 0.5 * 800.0);
  plant.advanceTo(13 * hour + 10.5, status);
  EXPECT_LE(plant.microinverterPower()[0], 0.25 * 800.0 + 0.1);
  EXPECT_GT(plant.microinverterPower()[1], 0.5 * 600.0);
  // Switching off still works on the one that ignores limits.
  status[2].onOff(0);
  plant.advanceTo(13 * hour + 11, status);
  EXPECT_EQ(plant.microinverterPower()[1], 0.0);

  // A restart forgets the limit at once; one that did not restart keeps its own.
  PlantDescription restarted = description;
  restarted.microinverters[0].restarts = 1;
  EXPECT_EQ(plant.restartedBy(restarted), std::vector<std::string>{"116100000001"});
  EXPECT_TRUE(plant.restartedBy(description).empty());
  plant.reshape(restarted);
  plant.advanceTo(13 * hour + 12, unrestricted(plant));
  EXPECT_GT(plant.microinverterPower()[0], 0.5 * 800.0);
}

TEST(PlantTest, CountersRiseWithTheEnergyAndTodayRestartsAtMidnight) {
  // From midnight to the evening, the total rises by what today counted.
  {
    Plant plant(smallPlant(), 0.0, 5);
    const auto status = unrestricted(plant);
    const auto atMidnight = decode(plant.dataBlock(0));
    EXPECT_EQ(atMidnight.today, 0);
    EXPECT_EQ(atMidnight.total, 500000);  // the microinverter's total, shared by its ports
    for (double time = 600; time < day; time += 600) {
      plant.advanceTo(time, status);
    }
    const auto evening = decode(plant.dataBlock(0));
    EXPECT_GT(evening.today, 500);
    // Both count the same energy; each shows whole Wh.
    EXPECT_NEAR(static_cast<double>(evening.total - atMidnight.total),
                static_cast<double>(evening.today), 1.0);
  }

  const double start = 10 * hour;
  Plant plant(smallPlant(), start, 5);
  // Started mid-morning, today already holds the morning's energy.
  EXPECT_GT(decode(plant.dataBlock(0)).today, 100);
  auto status = unrestricted(plant);
  std::vector<DecodedPort> last;
  for (std::size_t port = 0; port < plant.portCount(); ++port) {
    last.push_back(decode(plant.dataBlock(port)));
  }
  int midnights = 0;
  for (double time = start + 600; time <= start + 7 * day; time += 600) {
    // One microinverter is off for a day: its counters stand still.
    const bool offDay = time > 2 * day + 600 && time < 3 * day;
    status[2].onOff(offDay ? 0 : 1);
    plant.advanceTo(time, status);
    const bool justAfterMidnight = std::fmod(time, day) < 600;
    midnights += justAfterMidnight;
    for (std::size_t port = 0; port < plant.portCount(); ++port) {
      SCOPED_TRACE("port " + std::to_string(port) + " at " + std::to_string(time));
      const auto now = decode(plant.dataBlock(port));
      ASSERT_GE(now.total, last[port].total);
      if (justAfterMidnight) {
        EXPECT_LT(now.today, 5);
      } else {
        ASSERT_GE(now.today, last[port].today);
      }
      if (offDay && port >= 2) {
        EXPECT_EQ(now.today, last[port].today);
        EXPECT_EQ(now.total, last[port].total);
      }
      last[port] = now;
    }
  }
  EXPECT_EQ(midnights, 7);
}

TEST(PlantTest, GridValuesWanderWithinTheirRanges) {
  Plant plant(smallPlant(), 0.0, 9);
  const auto status = unrestricted(plant);
  double lowestVoltage = 1e9;
  double highestVoltage = 0;
  double lowestFrequency = 1e9;
  double highestFrequency = 0;
  for (double time = 60; time <= 2 * day; time += 60) {
    plant.advanceTo(time, status);
    const auto decoded = decode(plant.dataBlock(0));
    lowestVoltage = std::min(lowestVoltage, decoded.gridVoltage);
    highestVoltage = std::max(highestVoltage, decoded.gridVoltage);
    lowestFrequency = std::min(lowestFrequency, decoded.gridFrequency);
    highestFrequency = std::max(highestFrequency, decoded.gridFrequency);
  }
  EXPECT_GE(lowestVoltage, 220.0);
  EXPECT_LE(highestVoltage, 240.0);
  EXPECT_GE(lowestFrequency, 49.9);
  EXPECT_LE(highestFrequency, 50.1);
  // They do move.
  EXPECT_GT(highestVoltage - lowestVoltage, 1.0);
  EXPECT_GT(highestFrequency - lowestFrequency, 0.02);
}

TEST(PlantTest, BlocksCarryTheDescribedSerialNumbersAndPortNumbers) {
  Plant plant(defaultPlant(), 12 * hour, 1);
  ASSERT_EQ(plant.portCount(), 10u);
  const std::vector<std::pair<long long, int>> expected = {
      {116190000001, 1}, {116190000001, 2}, {116190000001, 3}, {116190000001, 4},
      {116190000002, 1}, {116190000002, 2}, {116190000002, 3}, {116190000002, 4},
      {106190000003, 1}, {106190000003, 2}};
  for (std::size_t port = 0; port < expected.size(); ++port) {
    const auto& block = plant.dataBlock(port);
    EXPECT_EQ(block.word(sim::dataWord::marker), sim::DataBlock::realPortMarker);
    EXPECT_EQ(decode(block).serialNumber, expected[port].first) << port;
    EXPECT_EQ(block.word(sim::dataWord::portNumber), expected[port].second) << port;
  }
}

// Passing clouds only take light away: beside a plant of the same seed
// under the drifting cover alone, each microinverter yields the same or,
// in a cloud's shadow, a tenth to a half of it; the shadows cross the
// plant, so they reach the microinverters at different times.
TEST(PlantTest, PassingCloudsShadeTheMicroinvertersOneAfterAnother) {
  PlantDescription description = smallPlant();
  description.microinverters.push_back(
      {"116100000003", 1, CurrentScale::hm, 400.0, 0.0, LimitResponse::obeys, std::nullopt, 0});
  Plant drifting(description, 10 * hour, 5);
  Plant passing(description, 10 * hour, 5, Plant::Clouds::passing);
  const auto status = unrestricted(drifting);
  std::vector<int> shaded(description.microinverters.size(), 0);
  int shadedAlone = 0;
  for (double time = 10 * hour; time < 16 * hour; time += 10.0) {
    drifting.advanceTo(time, status);
    passing.advanceTo(time, status);
    const auto open = drifting.microinverterPower();
    const auto shade = passing.microinverterPower();
    int inShadow = 0;
    for (std::size_t m = 0; m < open.size(); ++m) {
      SCOPED_TRACE(testing::Message() << "microinverter " << m << " at " << time << " s");
      ASSERT_GT(open[m], 50.0);
      const double share = shade[m] / open[m];
      // The registers hold 0.1 W per port.
      const bool same = std::abs(shade[m] - open[m]) <= 0.2;
      EXPECT_TRUE(same || (share >= 0.1 - 0.01 && share <= 0.5 + 0.01)) << share;
      if (!same) {
        ++shaded[m];
        ++inShadow;
      }
    }
    shadedAlone += inShadow == 1 ? 1 : 0;
  }
  for (std::size_t m = 0; m < shaded.size(); ++m) {
    EXPECT_GT(shaded[m], 0) << "microinverter " << m << " never in a shadow";
  }
  EXPECT_GT(shadedAlone, 0) << "every shadow covered the plant at once";
}

}  // namespace

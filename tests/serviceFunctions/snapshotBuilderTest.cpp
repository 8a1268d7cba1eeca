// What a snapshot shows of a refresh: lifetime totals that never go down,
// plant totals and settings only where every microinverter stands behind them.
#include <gtest/gtest.h>

#include "servedDtu.h"

namespace {

class SnapshotBuilderTest : public ServedDtu {};

TEST_F(SnapshotBuilderTest, ALifetimeTotalThatGoesDownIsShownAtItsHighest) {
  const auto before = refreshed();
  const MicroinverterSnapshot* shown = before->find(first);
  ASSERT_NE(shown, nullptr);
  ASSERT_TRUE(shown->available);
  EXPECT_EQ(shown->totalProduction, 34567 + 1000);
  EXPECT_EQ(shown->ports.at(0).totalProduction, 34567);
  EXPECT_EQ(before->plant.totalProduction, 34567 + 1000 + 2000);

  // A stale counter: the DTU serves a lower total for one port.
  simulated.setDataBlock(0, simulated.dataBlock(0).totalProductionWords(3, 4000));
  const auto stale = refreshed();
  shown = stale->find(first);
  ASSERT_TRUE(shown->available);
  EXPECT_EQ(shown->ports.at(0).totalProduction, 34567);
  EXPECT_EQ(shown->totalProduction, 34567 + 1000);
  EXPECT_EQ(stale->plant.totalProduction, 34567 + 1000 + 2000);

  // Once it rises past what was shown, the new value is shown.
  simulated.setDataBlock(0, simulated.dataBlock(0).totalProductionWords(3, 4600));
  const auto later = refreshed();
  EXPECT_EQ(later->find(first)->ports.at(0).totalProduction, 34600);
  EXPECT_EQ(later->plant.totalProduction, 34600 + 1000 + 2000);
}

TEST_F(SnapshotBuilderTest, PlantTotalsAndSettingsNeedEveryMicroinverter) {
  const auto whole = refreshed();
  ASSERT_TRUE(whole->plant.power.has_value());
  EXPECT_EQ(whole->plant.power->text(), "97.3");
  EXPECT_EQ(whole->plant.todayProduction, 250);
  EXPECT_EQ(whole->plantSettings.limit, 70);
  EXPECT_EQ(whole->plantSettings.onOff, 1);

  // One limit differs: the plant has no one limit, but still one switch.
  simulated.setStatusBlock(2, sim::StatusBlock().onOff(1).powerLimit(50));
  const auto mixed = refreshed();
  EXPECT_FALSE(mixed->plantSettings.limit.has_value());
  EXPECT_EQ(mixed->plantSettings.onOff, 1);
  EXPECT_EQ(mixed->find(second)->limit, 50);

  // The second microinverter's block now carries another serial number:
  // nothing of it is fresh, so no plant total and no common setting.
  simulated.setDataBlock(2, sim::DataBlock().serial("106100000099").portNumber(1).pvPower(9));
  const auto part = refreshed();
  const MicroinverterSnapshot* missing = part->find(second);
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(missing->available);
  EXPECT_FALSE(missing->power.has_value());
  ASSERT_EQ(missing->ports.size(), 1u);
  EXPECT_EQ(missing->ports[0].number, 1);
  EXPECT_FALSE(missing->ports[0].pvPower.has_value());
  EXPECT_TRUE(part->find(first)->available);
  EXPECT_FALSE(part->plant.power.has_value());
  EXPECT_FALSE(part->plant.totalProduction.has_value());
  EXPECT_FALSE(part->plantSettings.onOff.has_value());
  // It keeps when it was last read whole.
  EXPECT_EQ(missing->lastUpdate, mixed->refreshedAt);
}

}  // namespace

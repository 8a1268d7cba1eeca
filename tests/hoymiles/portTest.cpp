// A port's addresses, value lists, current decision, lookups and listing line.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "hoymiles/port.h"
#include "plantFixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Exercises a port from construction to its printed line. A port holds two lists of shared value
// objects, one for its data block and one for its status block. Decoding a data block also picks
// which of two current scales explains the measured power and takes the other reading off the
// list; that choice stays open until a usable measurement comes, then is final. Lookups and
// listings work on the resulting list, so the tests feed hand-made blocks and compare names and
// order.
std::vector<std::string> namesOf(const std::vector<std::shared_ptr<PortParameter>>& list) {
  std::vector<std::string> names;
  for (const auto& parameter : list) {
    names.push_back(parameter->name);
  }
  return names;
}

// A data block with the readings that the current decision looks at.
std::array<uint16_t, 25> block(uint16_t voltage, uint16_t current, uint16_t power) {
  // Words not set below stay 0, among them the port number at word 4, hence the "portNumber: 0" in
  // a listing test.
  std::array<uint16_t, 25> words{};
  words[0] = 12;
  words[1] = 0x1161;
  words[2] = 0x2345;
  words[3] = 0x6789;
  words[5] = voltage;
  words[6] = current;
  words[9] = power;
  return words;
}

// GoogleTest allows one stdout capture at a time, so each start must be paired with its read.
// names is a non-const reference because a call with all set adds to the caller's list.
std::string printed(Port& port, std::vector<std::string>& names, bool all, bool shortNames) {
  CaptureStdout();
  port.printParameters(names, all, shortNames);
  return GetCapturedStdout();
}

// The currents stand at index 3 and 4, so whichever one is kept ends up at index 3.
const std::vector<std::string> dataNames = {"microinverterSerialNumber",
                                            "portNumber",
                                            "pvVoltage",
                                            "pvCurrentMI",
                                            "pvCurrentHM",
                                            "gridVoltage",
                                            "gridFrequency",
                                            "pvPower",
                                            "todayProduction",
                                            "totalProduction",
                                            "temperature",
                                            "operatingStatus",
                                            "alarmCode",
                                            "alarmCount",
                                            "linkStatus"};

}  // namespace

// The status address is 53254 plus 6 for each whole 25 words above 0x4000: 50 words give 53254 +
// 12 = 0xD012. The division cuts toward zero, so 1 or 24 words below still give 53254 and 25 below
// gives 53248.
TEST(Port, DerivesItsStatusBlockFromItsDataBlock) {
  const std::vector<std::pair<int, int>> cases = {
      {0x4000, 53254},     {0x4000 + 25, 53260}, {0x4000 + 50, 0xD012}, {0x4000 + 75, 53272},
      {0x4000 - 1, 53254}, {0x4000 - 24, 53254}, {0x4000 - 25, 53248},
  };
  for (const auto& [data, status] : cases) {
    EXPECT_EQ(Port(data).statusPortStartAddress, status) << data;
    EXPECT_EQ(Port(data).portStartAddress, data);
  }
}

TEST(Port, StartsWithEveryValueOfBothBlocksAndUndecided) {
  Port port(0x4000);
  EXPECT_EQ(namesOf(port.parameters), dataNames);
  EXPECT_EQ(namesOf(port.statusParameters),
            (std::vector<std::string>{"onOff", "limitActivePower"}));
  EXPECT_FALSE(port.isOff(nullptr));
}

// At 30.0 V a raw current of 15 means 1.5 A or 0.15 A, predicting 45.0 W or 4.5 W. The limit is
// their geometric mean, about 14.23 W, so 14.3 W keeps MI and 14.2 W keeps HM. Choosing by plain
// difference would switch at 24.75 W and fail the 14.3 W row.
TEST(Port, CurrentDecisionKeepsTheScaleThatExplainsThePower) {
  struct Case {
    const char* what;
    uint16_t voltage, current, power;
    const char* kept;
    float keptValue;
  };
  const std::vector<Case> cases = {
      {"power equal to U x I(MI) keeps MI", 300, 15, 450, "pvCurrentMI", 1.5F},
      {"power just below U x I(MI) keeps MI", 300, 15, 449, "pvCurrentMI", 1.5F},
      {"more power than U x I(MI) keeps MI", 300, 15, 451, "pvCurrentMI", 1.5F},
      {"power near U x I(MI) / sqrt(10), above", 300, 15, 143, "pvCurrentMI", 1.5F},
      {"power near U x I(MI) / sqrt(10), below", 300, 15, 142, "pvCurrentHM", 0.15F},
      {"power of U x I(HM) keeps HM", 300, 15, 45, "pvCurrentHM", 0.15F},
      {"all zeros removes the MI reading", 0, 0, 0, "pvCurrentHM", 0.0F},
      {"HM scale matches", 320, 850, 2720, "pvCurrentHM", 8.5F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Port port(0x4000);
    auto words = block(c.voltage, c.current, c.power);
    port.setParametersFromMicroinverterArray(words.data(), 0);
    ASSERT_EQ(port.parameters.size(), 14U);
    EXPECT_EQ(port.parameters[3]->name, c.kept);
    EXPECT_EQ(port.parameters[3]->getValue().first.f, c.keptValue);
    auto names = namesOf(port.parameters);
    auto expected = dataNames;
    expected.erase(std::find(expected.begin(), expected.end(),
                             std::string(c.kept) == "pvCurrentMI" ? "pvCurrentHM" : "pvCurrentMI"));
    EXPECT_EQ(names, expected);
  }
}

TEST(Port, ADecisionMadeOnZerosIsMadeAgainOnceTheFirstMeasurementComes) {
  Port port(0x4000);
  struct Step {
    const char* what;
    uint16_t voltage, current, power;
    const char* listed;
    float listedValue;
  };
  // The steps share one port, so their order matters. With zero current both scales predict 0 W,
  // and HM is listed only provisionally. The third step settles on MI; the fourth, 4.5 W, would
  // give HM on a new port.
  const std::vector<Step> steps = {
      {"night: all zeros", 0, 0, 0, "pvCurrentHM", 0.0F},
      {"power but no current yet", 300, 0, 450, "pvCurrentHM", 0.0F},
      {"the first measurement: MI", 300, 15, 450, "pvCurrentMI", 1.5F},
      {"final: an HM-looking decode changes nothing", 300, 15, 45, "pvCurrentMI", 1.5F},
      {"final: zeros change nothing", 0, 0, 0, "pvCurrentMI", 0.0F},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto words = block(step.voltage, step.current, step.power);
    port.setParametersFromMicroinverterArray(words.data(), 0);
    ASSERT_EQ(port.parameters.size(), 14U);
    EXPECT_EQ(port.parameters[3]->name, step.listed);
    EXPECT_EQ(port.parameters[3]->getValue().first.f, step.listedValue);
    // The returning MI reading must go back to its old place, not to the end of the list.
    EXPECT_EQ(namesOf(port.parameters)[2], "pvVoltage");
    EXPECT_EQ(namesOf(port.parameters)[4], "gridVoltage");
  }
}

// A reachable simulated device is used so that the empty request list shows a port that did not
// ask, rather than one that could not.
TEST(Port, WithoutItsOnOffValueAPortIsNeitherOffNorTurnedOff) {
  sim::SimulatedDtu simulated;
  simulated.addPort(plant::portOf(0x2345));
  plant::Context context(simulated.devicePath());
  Port port(0x4000);
  uint16_t on[] = {1, 100};
  port.setStatusesFromMicroinverterArray(on, 0);
  port.statusParameters.erase(port.statusParameters.begin());
  EXPECT_FALSE(port.isOff(context.get()));
  EXPECT_FALSE(port.turnOff(context.get()));
  EXPECT_TRUE(simulated.requests().empty());
}

// Copying a port copies pointers, not values, so it gives no snapshot: the original's power was
// 45.1 W and reads 0.0 once the copy decodes its later block.
TEST(Port, DecisionIsMadeOnceAndSharedWithCopiesMadeAfterIt) {
  Port port(0x4019);
  auto first = block(300, 15, 451);  // keeps MI
  port.setParametersFromMicroinverterArray(first.data(), 0);
  Port copy = port;

  auto later = block(300, 15, 0);  // would keep HM if decided now
  std::array<uint16_t, 50> batch{};
  std::copy(later.begin(), later.end(), batch.begin() + 25);
  copy.setParametersFromMicroinverterArray(batch.data(), 25);

  EXPECT_EQ(namesOf(copy.parameters), namesOf(port.parameters));
  EXPECT_TRUE(port.getParameterByName("pvCurrentMI").second);
  EXPECT_FALSE(port.getParameterByName("pvCurrentHM").second);
  // A miss gives a null pointer along with false, so check second before using first.
  EXPECT_EQ(port.getParameterByName("pvCurrentHM").first, nullptr);
  // The copy shares the value objects: its decode shows through the original.
  EXPECT_EQ(port.getParameterByName("pvPower").first->getValue().first.f, 0.0F);
  EXPECT_EQ(port.getParameterByName("pvPower").first, copy.getParameterByName("pvPower").first);
}

TEST(Port, LooksValuesUpByLongNameInTheirOwnList) {
  Port port(0x4000);
  EXPECT_FALSE(port.getParameterByName("onOff").second);
  EXPECT_TRUE(port.getStatusByName("onOff").second);
  EXPECT_FALSE(port.getStatusByName("pvVoltage").second);
  EXPECT_FALSE(port.getParameterByName("pvIMI").second);
  EXPECT_FALSE(port.getParameterByName("PvVoltage").second);
  auto [found, ok] = port.getParameterByName("gridFrequency");
  ASSERT_TRUE(ok);
  // Index 6 holds only while both currents are listed; after a decision gridFrequency moves to 5.
  EXPECT_EQ(found, port.parameters[6]);
}

class PortListing : public testing::Test {
 protected:
  void SetUp() override {
    auto words = block(300, 15, 455);  // 30.0 V, 45.5 W
    port.setParametersFromMicroinverterArray(words.data(), 0);
    std::array<uint16_t, 6> status = {1, 100, 0, 0, 0, 0};
    port.setStatusesFromMicroinverterArray(status.data(), 0);
  }
  Port port{0x4000};
};

// The status values follow whatever names holds: limitActivePower appears unasked, and naming
// onOff does not print it twice. The serial number is left out even when requested. With no names
// the line also lacks its leading bar.
TEST_F(PortListing, PrintsChosenValuesThenTheStatusValues) {
  std::vector<std::string> names = {"pvVoltage", "microinverterSerialNumber", "pvPower", "onOff"};
  EXPECT_EQ(printed(port, names, false, false),
            "    | pvVoltage: 30.0V | pvPower: 45.5W | onOff: 1 | limitActivePower: 100% |");
  EXPECT_EQ(printed(port, names, false, true),
            "    | pvU: 30.0V | pvP: 45.5W | of: 1 | lAP: 100% |");
  std::vector<std::string> none;
  EXPECT_EQ(printed(port, none, false, false), " onOff: 1 | limitActivePower: 100% |");
  EXPECT_TRUE(none.empty());
}

TEST_F(PortListing, AllParametersFillsTheListWithEveryDataValue) {
  std::vector<std::string> names;
  const std::string line = printed(port, names, true, false);
  ASSERT_EQ(names.size(), 14U);
  EXPECT_EQ(names, namesOf(port.parameters));
  // rfind from position 0 can match only at the start, so 0 means the line begins with this text.
  EXPECT_EQ(line.rfind("    | portNumber: 0 | pvVoltage: 30.0V | pvCurrentMI: 1.5A |", 0), 0U)
      << line;
  EXPECT_EQ(line.find("microinverterSerialNumber"), std::string::npos);

  std::vector<std::string> twice = {"pvPower", "pvPower"};
  EXPECT_EQ(printed(port, twice, false, true),
            "    | pvP: 45.5W | pvP: 45.5W | of: 1 | lAP: 100% |");
}

// One list passes through both ports. The first call fills in 14 names, and the second adds the
// missing pvCurrentHM, making 15. For the second port 45.0 W at 30.0 V fits 1.50 A, not 15.0 A.
TEST(PortListingMixed, EveryPortOfAMixedPlantListsItsOwnCurrent) {
  Port mi(0x4000);
  Port hm(0x4019);
  auto miWords = block(300, 15, 451);
  auto hmWords = block(300, 150, 450);
  mi.setParametersFromMicroinverterArray(miWords.data(), 0);
  hm.setParametersFromMicroinverterArray(hmWords.data(), 0);

  std::vector<std::string> shared;
  printed(mi, shared, true, false);
  const std::string second = printed(hm, shared, true, false);
  EXPECT_NE(second.find(" pvCurrentHM: 1.50A |"), std::string::npos) << second;
  EXPECT_EQ(shared.size(), 15U);

  // A list as long as the port's values, holding none of them, is still completed.
  std::vector<std::string> odd(14, "nothing");
  // Completion goes by missing names: comparing sizes, 14 against 14, would take this list as
  // complete.
  const std::string line = printed(hm, odd, true, false);
  EXPECT_NE(line.find(" pvVoltage: 30.0V |"), std::string::npos) << line;
}

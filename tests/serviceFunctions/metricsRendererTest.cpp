// The Prometheus exposition of a snapshot: what a scrape must never show.
#include <gtest/gtest.h>

#include "http/metricsRenderer.h"
#include "servedDtu.h"

namespace {

// Each check searches the rendered text for a substring. The first refresh reads both
// microinverters, so when the second one drops out there are older values that could wrongly
// reappear.
class MetricsRendererTest : public ServedDtu {};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(MetricsRendererTest, AMicroinverterNotReadHasNoValuesAndNamesAreEscaped) {
  refreshed();
  // Block 2 is the only port of the second microinverter. With another serial number in it, the
  // next refresh finds nothing for that one.
  simulated.setDataBlock(2, sim::DataBlock().serial("106100000099").portNumber(1));
  const std::string text = renderMetrics(*refreshed(), MetricsIdentity{"a\\b", "0.1.0"});
  // The id a\b holds one backslash, which the label shows doubled.
  const std::string firstLabels = "dtu=\"a\\\\b\",serial=\"" + std::to_string(first) + "\"";
  const std::string secondLabels = "dtu=\"a\\\\b\",serial=\"" + std::to_string(second) + "\"";
  // The closing newline makes the whole value count: 10 would not match.
  EXPECT_TRUE(contains(
      text, "hoymiles_microinverter_info{" + firstLabels + ",name=\"Garage \\\"roof\\\"\"} 1\n"))
      << text;
  EXPECT_TRUE(contains(text, "hoymiles_temperature_celsius{" + firstLabels + "}")) << text;
  EXPECT_TRUE(contains(text, "hoymiles_available{" + secondLabels + "} 0\n")) << text;
  // Neither a 0 nor an old value for what was not read.
  for (const char* name : {"hoymiles_temperature_celsius", "hoymiles_limit_ratio", "hoymiles_on",
                           "hoymiles_grid_voltage_volts"}) {
    EXPECT_FALSE(contains(text, std::string(name) + "{" + secondLabels + "}")) << name;
  }
  EXPECT_FALSE(contains(text, "hoymiles_plant_power_watts{")) << text;
}

}  // namespace

// /metrics as Prometheus reads it: the linter's verdict, the values against
// the simulated DTU's registers, gaps for values not read, and scrapes that
// leave the line alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "servedPlant.h"

namespace {

using served::ServedPlant;

// Series text (name and labels as exposed) to value.
std::map<std::string, std::string> samplesOf(const std::string& exposition) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

std::string portSeries(const char* name, const std::string& serial, int port) {
  return std::string("hoymiles_") + name + "{dtu=\"test-dtu\",serial=\"" + serial + "\",port=\"" +
         std::to_string(port) + "\"}";
}
std::string microinverterSeries(const char* name, const std::string& serial) {
  return std::string("hoymiles_") + name + "{dtu=\"test-dtu\",serial=\"" + serial + "\"}";
}

std::string scrape(ServedPlant& plant) {
  auto client = plant.client();
  const auto response = client->Get("/metrics");
  EXPECT_TRUE(response);
  if (!response) {
    return {};
  }
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return response->body;
}

// promtool reads the exposition on standard input; its verdict and output.
std::pair<int, std::string> promtoolCheck(const std::string& exposition) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                           "/http-metrics-" + std::to_string(getpid());
  std::ofstream(base + ".prom") << exposition;
  const std::string command =
      std::string(PROMTOOL_PATH) + " check metrics < " + base + ".prom > " + base + ".out 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream outFile(base + ".out");
  std::stringstream out;
  out << outFile.rdbuf();
  std::remove((base + ".prom").c_str());
  std::remove((base + ".out").c_str());
  return {status, out.str()};
}

TEST(Metrics, PassPromtoolAndShowTheSimulatorsValuesInBaseUnits) {
  ServedPlant plant;
  plant.dtu.setStatusBlock(ServedPlant::firstPortOf("116190000002"),
                           sim::StatusBlock().powerLimit(50).onOff(1));
  plant.dtu.setStatusBlock(ServedPlant::firstPortOf("116180000003"),
                           sim::StatusBlock().powerLimit(100).onOff(0));
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(0));
  const std::string exposition = scrape(plant);

  const auto [status, lint] = promtoolCheck(exposition);
  EXPECT_EQ(status, 0) << lint << "\n" << exposition;
  EXPECT_EQ(lint, "");

  const auto samples = samplesOf(exposition);
  for (const auto& port : served::plantPorts()) {
    SCOPED_TRACE(std::string(port.serial) + " port " + std::to_string(port.port));
    char power[32];
    std::snprintf(power, sizeof power, "%.1f", port.pvPower);
    EXPECT_EQ(samples.at(portSeries("pv_power_watts", port.serial, port.port)), power);
    char voltage[32];
    std::snprintf(voltage, sizeof voltage, "%.1f", port.pvVoltage);
    EXPECT_EQ(samples.at(portSeries("pv_voltage_volts", port.serial, port.port)), voltage);
    EXPECT_EQ(samples.at(portSeries("pv_energy_today_joules", port.serial, port.port)),
              std::to_string(port.today * 3600LL));
    // The two words of the lifetime counter join as decimal digits.
    const long long totalWh =
        std::stoll(std::to_string(port.totalHigh) + std::to_string(port.totalLow));
    EXPECT_EQ(samples.at(portSeries("pv_energy_joules_total", port.serial, port.port)),
              std::to_string(totalWh * 3600));
  }
  EXPECT_EQ(samples.at(portSeries("pv_current_amperes", "116190000001", 1)), "9.99");
  EXPECT_EQ(samples.at(microinverterSeries("grid_voltage_volts", "116190000001")), "231.5");
  EXPECT_EQ(samples.at(microinverterSeries("grid_frequency_hertz", "116190000001")), "50.00");
  EXPECT_EQ(samples.at(microinverterSeries("temperature_celsius", "116190000001")), "43.4");
  EXPECT_EQ(samples.at(microinverterSeries("limit_ratio", "116190000001")), "1");
  EXPECT_EQ(samples.at(microinverterSeries("limit_ratio", "116190000002")), "0.5");
  EXPECT_EQ(samples.at(microinverterSeries("on", "116190000002")), "1");
  EXPECT_EQ(samples.at(microinverterSeries("on", "116180000003")), "0");
  EXPECT_EQ(samples.at(microinverterSeries("data_age", "116180000003")), "0");
  EXPECT_EQ(samples.at("hoymiles_up{dtu=\"test-dtu\"}"), "1");
  EXPECT_EQ(samples.at("hoymiles_build_info{dtu=\"test-dtu\",version=\"1.2.3\"}"), "1");
  EXPECT_EQ(samples.at("hoymiles_plant_power_watts{dtu=\"test-dtu\"}"), "1091.3");
  EXPECT_GT(std::stod(samples.at("hoymiles_last_refresh_timestamp_seconds{dtu=\"test-dtu\"}")),
            1.7e9);
  EXPECT_GE(std::stoll(samples.at(
                "hoymiles_modbus_requests_total{dtu=\"test-dtu\",operation=\"refresh\"}")),
            2);
  EXPECT_EQ(samples.count("hoymiles_modbus_errors_total{dtu=\"test-dtu\",kind=\"timeout\"}"), 1U);
}

TEST(Metrics, LeaveOutWhatASilentMicroinverterDidNotTell) {
  ServedPlant plant;
  plant.waitForRefreshAfter(0);
  plant.silenceMicroinverterC();
  // The refresh under way may have read C already; the one after has not.
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(plant.state.latest()->sequence));
  const auto samples = samplesOf(scrape(plant));

  EXPECT_EQ(samples.count(portSeries("pv_power_watts", "116180000003", 1)), 0U);
  EXPECT_EQ(samples.count(portSeries("pv_energy_joules_total", "116180000003", 1)), 0U);
  EXPECT_EQ(samples.count(microinverterSeries("temperature_celsius", "116180000003")), 0U);
  EXPECT_EQ(samples.count("hoymiles_plant_power_watts{dtu=\"test-dtu\"}"), 0U);
  EXPECT_EQ(samples.at(microinverterSeries("available", "116180000003")), "0");
  EXPECT_GE(std::stoi(samples.at(microinverterSeries("data_age", "116180000003"))), 1);
  EXPECT_GE(
      std::stoll(samples.at("hoymiles_modbus_errors_total{dtu=\"test-dtu\",kind=\"timeout\"}")), 1);
  // The others answered and are there as before.
  EXPECT_EQ(samples.at(portSeries("pv_power_watts", "116190000002", 1)), "132.3");
  EXPECT_EQ(samples.at(microinverterSeries("available", "116190000002")), "1");
  EXPECT_EQ(samples.at("hoymiles_up{dtu=\"test-dtu\"}"), "1");
}

TEST(Metrics, AScrapeIsServedFromMemoryWithoutARequestOnTheLine) {
  ServedPlant plant;
  plant.waitForRefreshAfter(0);
  // No refresh may run while the line is watched.
  plant.loop.stop();
  plant.dtu.clearRequests();
  std::string first;
  for (int i = 0; i < 5; ++i) {
    const std::string exposition = scrape(plant);
    EXPECT_NE(exposition.find("hoymiles_pv_power_watts"), std::string::npos);
    if (i == 0) {
      first = exposition;
    }
    EXPECT_EQ(exposition, first);
  }
  EXPECT_TRUE(plant.dtu.requests().empty());
}

}  // namespace

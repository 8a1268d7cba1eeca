// /metrics as Prometheus reads it: the linter's verdict, the values against
// the simulated DTU's registers, gaps for values not read, and scrapes that
// leave the line alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "servedPlant.h"

namespace {

using served::ServedPlant;

// Series text (name and labels as exposed) to value.
std::map<std::string, std::string> samplesOf(const std::string& exposition) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    // Help and type lines start with '#' and carry no sample.
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const auto space = line.rfind(' ');
    // A series that appears twice keeps its last value here; finding duplicates is left to
    // promtool.
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// The result is a key into the map from samplesOf, so prefix, label order and quoting must match
// the exposition byte for byte. A label added to the server's output has to be added here too.
std::string portSeries(const char* name, const std::string& serial, int port) {
  return std::string("hoymiles_") + name + "{dtu=\"test-dtu\",serial=\"" + serial + "\",port=\"" +
         std::to_string(port) + "\"}";
}
std::string microinverterSeries(const char* name, const std::string& serial) {
  return std::string("hoymiles_") + name + "{dtu=\"test-dtu\",serial=\"" + serial + "\"}";
}

// A failed request yields an empty text after recording the failure. ASSERT macros cannot be used
// in a function that returns a value, hence the separate check before the response is
// dereferenced.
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
  // The temporary stream closes with this statement, so the shell command below reads a complete
  // file.
  std::ofstream(base + ".prom") << exposition;
  // The error stream is redirected after the output, so both land in the same file and the caller
  // sees complaints from either.
  const std::string command =
      std::string(PROMTOOL_PATH) + " check metrics < " + base + ".prom > " + base + ".out 2>&1";
  // This is a wait status rather than a plain exit code, so callers only compare it with zero.
  const int status = std::system(command.c_str());
  std::ifstream outFile(base + ".out");
  std::stringstream out;
  // When promtool prints nothing, this insertion sets the stream's fail bit, but the text is still
  // the empty string that callers compare with.
  out << outFile.rdbuf();
  std::remove((base + ".prom").c_str());
  std::remove((base + ".out").c_str());
  return {status, out.str()};
}

TEST(Metrics, PassPromtoolAndShowTheSimulatorsValuesInBaseUnits) {
  served::Options options;
  // A name that a label must escape.
  options.names.set(116190000001, "Garage \"west\" \\ roof");
  ServedPlant plant(options);
  // The limit is given in percent and shown as a ratio further down: 50 becomes "0.5" and 100
  // becomes "1".
  plant.dtu.setStatusBlock(ServedPlant::firstPortOf("116190000002"),
                           sim::StatusBlock().powerLimit(50).onOff(1));
  plant.dtu.setStatusBlock(ServedPlant::firstPortOf("116180000003"),
                           sim::StatusBlock().powerLimit(100).onOff(0));
  // The inner wait returns the sequence of a finished refresh, which may have read the line before
  // the status blocks were set. Waiting for one more gives a refresh that began after them.
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(0));
  const std::string exposition = scrape(plant);

  const auto [status, lint] = promtoolCheck(exposition);
  // The output must be empty as well as the status zero, so a mere warning from the linter fails
  // the test too.
  EXPECT_EQ(status, 0) << lint << "\n" << exposition;
  EXPECT_EQ(lint, "");

  const auto samples = samplesOf(exposition);
  for (const auto& port : served::plantPorts()) {
    SCOPED_TRACE(std::string(port.serial) + " port " + std::to_string(port.port));
    char power[32];
    // Values are compared as text, so the number of decimals is part of what is tested: 40 must
    // appear as "40.0".
    std::snprintf(power, sizeof power, "%.1f", port.pvPower);
    EXPECT_EQ(samples.at(portSeries("pv_power_watts", port.serial, port.port)), power);
    char voltage[32];
    std::snprintf(voltage, sizeof voltage, "%.1f", port.pvVoltage);
    EXPECT_EQ(samples.at(portSeries("pv_voltage_volts", port.serial, port.port)), voltage);
    // Watt hours become joules by a factor of 3600, so 5 Wh must show as "18000".
    EXPECT_EQ(samples.at(portSeries("pv_energy_today_joules", port.serial, port.port)),
              std::to_string(port.today * 3600LL));
    // The two words of the lifetime counter join as decimal digits.
    const long long totalWh =
        std::stoll(std::to_string(port.totalHigh) + std::to_string(port.totalLow));
    // A high word of 12 and a low word of 345 give 12345 Wh, or 44442000 J. The low word is not
    // padded with zeros: 1 and 7 would make 17.
    EXPECT_EQ(samples.at(portSeries("pv_energy_joules_total", port.serial, port.port)),
              std::to_string(totalWh * 3600));
  }
  // From here on the expected texts are written out. A series that is missing makes `at` throw,
  // which ends the test as failed.
  EXPECT_EQ(samples.at(portSeries("pv_current_amperes", "116190000001", 1)), "9.99");
  EXPECT_EQ(samples.at(microinverterSeries("grid_voltage_volts", "116190000001")), "231.5");
  EXPECT_EQ(samples.at(microinverterSeries("grid_frequency_hertz", "116190000001")), "50.00");
  EXPECT_EQ(samples.at(microinverterSeries("temperature_celsius", "116190000001")), "43.4");
  EXPECT_EQ(samples.at(microinverterSeries("limit_ratio", "116190000001")), "1");
  EXPECT_EQ(samples.at(microinverterSeries("limit_ratio", "116190000002")), "0.5");
  EXPECT_EQ(samples.at(microinverterSeries("on", "116190000002")), "1");
  EXPECT_EQ(samples.at(microinverterSeries("on", "116180000003")), "0");
  // Zero, because this microinverter was read in the newest refresh; the test with a silent one
  // expects at least 1.
  EXPECT_EQ(samples.at(microinverterSeries("data_age", "116180000003")), "0");
  // In the exposition the quotes and the backslash of the name each gain a backslash in front; the
  // C++ literal doubles that once more.
  EXPECT_EQ(samples.at("hoymiles_microinverter_info{dtu=\"test-dtu\",serial=\"116190000001\","
                       "name=\"Garage \\\"west\\\" \\\\ roof\"}"),
            "1");
  // A microinverter without a name keeps the label with an empty value, so the label set is the
  // same for all.
  EXPECT_EQ(
      samples.at("hoymiles_microinverter_info{dtu=\"test-dtu\",serial=\"116190000002\",name=\"\"}"),
      "1");
  EXPECT_EQ(samples.at("hoymiles_up{dtu=\"test-dtu\"}"), "1");
  EXPECT_EQ(samples.at("hoymiles_build_info{dtu=\"test-dtu\",version=\"1.2.3\"}"), "1");
  EXPECT_EQ(samples.at("hoymiles_plant_discovery_complete{dtu=\"test-dtu\"}"), "1");
  EXPECT_EQ(samples.at("hoymiles_plant_power_watts{dtu=\"test-dtu\"}"), "1091.3");
  // The bound tells a wall-clock time in seconds from a count that starts with the process.
  EXPECT_GT(std::stod(samples.at("hoymiles_last_refresh_timestamp_seconds{dtu=\"test-dtu\"}")),
            1.7e9);
  // At least two, not exactly two: the plant goes on refreshing between the waits and the scrape.
  EXPECT_GE(std::stoll(samples.at(
                "hoymiles_modbus_requests_total{dtu=\"test-dtu\",operation=\"refresh\"}")),
            2);
  // Only the presence of the series is checked. It has to be there before any timeout was counted,
  // so that a later first error shows as an increase.
  EXPECT_EQ(samples.count("hoymiles_modbus_errors_total{dtu=\"test-dtu\",kind=\"timeout\"}"), 1U);
}

TEST(Metrics, APlantKnownOnlyInPartSaysSoAndHasNoPlantTotal) {
  served::Options options;
  options.discoveryCutAtC = true;
  ServedPlant plant(options);
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(0));
  const std::string exposition = scrape(plant);
  const auto [status, lint] = promtoolCheck(exposition);
  EXPECT_EQ(status, 0) << lint << "\n" << exposition;
  const auto samples = samplesOf(exposition);
  EXPECT_EQ(samples.at("hoymiles_plant_discovery_complete{dtu=\"test-dtu\"}"), "0");
  // The total has to be missing rather than hold the sum of the known part, which a reader would
  // take for the whole plant's power.
  EXPECT_EQ(samples.count("hoymiles_plant_power_watts{dtu=\"test-dtu\"}"), 0U);
  // B's block comes right before the cut: it may have more ports there.
  EXPECT_EQ(samples.at(microinverterSeries("available", "116190000002")), "0");
  EXPECT_EQ(samples.at(microinverterSeries("available", "116190000001")), "1");
  // C was never discovered, so it has no series at all. That differs from a known microinverter
  // that falls silent, which stays listed with "0".
  EXPECT_EQ(samples.count(microinverterSeries("available", "116180000003")), 0U);
}

TEST(Metrics, LeaveOutWhatASilentMicroinverterDidNotTell) {
  ServedPlant plant;
  // One refresh must finish before C goes silent, so that the plant is known with C in it and the
  // later gap is one of values, not of discovery.
  plant.waitForRefreshAfter(0);
  plant.silenceMicroinverterC();
  // The refresh under way may have read C already; the one after has not.
  plant.waitForRefreshAfter(plant.waitForRefreshAfter(plant.state.latest()->sequence));
  const auto samples = samplesOf(scrape(plant));

  // Values that were not read must be absent, neither zero nor the last ones known, so a graph
  // shows a gap.
  EXPECT_EQ(samples.count(portSeries("pv_power_watts", "116180000003", 1)), 0U);
  EXPECT_EQ(samples.count(portSeries("pv_energy_joules_total", "116180000003", 1)), 0U);
  EXPECT_EQ(samples.count(microinverterSeries("temperature_celsius", "116180000003")), 0U);
  EXPECT_EQ(samples.count("hoymiles_plant_power_watts{dtu=\"test-dtu\"}"), 0U);
  EXPECT_EQ(samples.at(microinverterSeries("available", "116180000003")), "0");
  // The age grows with further refreshes and more of them may finish before the scrape, so only a
  // lower bound holds. The timeout count is treated the same way.
  EXPECT_GE(std::stoi(samples.at(microinverterSeries("data_age", "116180000003"))), 1);
  EXPECT_GE(
      std::stoll(samples.at("hoymiles_modbus_errors_total{dtu=\"test-dtu\",kind=\"timeout\"}")), 1);
  // The others answered and are there as before.
  EXPECT_EQ(samples.at(portSeries("pv_power_watts", "116190000002", 1)), "132.3");
  EXPECT_EQ(samples.at(microinverterSeries("available", "116190000002")), "1");
  // One silent microinverter does not make the DTU count as down.
  EXPECT_EQ(samples.at("hoymiles_up{dtu=\"test-dtu\"}"), "1");
}

// The test plant at 400 W a port: A 1200 W, B 800 W, C 400 W.
served::Options controlledPlant(bool zeroExport) {
  // The three add up to 2400 W, the base for the percentages in the cases below.
  served::Options options;
  options.ratedPowers.setPerPort(400);
  PlantControlSettings control;
  // Without this branch the controller keeps the default mode of its settings, which the first
  // case expects to be strict.
  if (zeroExport) {
    plantControl::ZeroExportSettings settings;
    settings.targetGridPower = 20;
    // Long enough that a meter reading given once does not expire while its case runs.
    settings.meterTimeout = 3600;
    // Ten percent of 2400 W is the 240 W that the silent meter's case expects as allowed power.
    settings.fallback = {plantControl::PlantTarget::Unit::percent, 10.0};
    control.controller.mode = plantControl::Mode::adaptive;
    control.controller.zeroExport = settings;
  }
  options.plantControl = control;
  return options;
}

// Waits until the controller has a computation on a refresh after
// `sequence` and `writes` results of its writes.
void waitForControl(ServedPlant& plant, std::uint64_t sequence, std::uint64_t writes) {
  // Two hundred rounds of 100 ms give the controller about 20 seconds.
  for (int i = 0; i < 200; ++i) {
    const auto status = plant.control->status();
    // Results of all kinds are added up, failed writes included, so this waits for writes to be
    // finished, not for them to succeed. The cases check the result by its label.
    std::uint64_t results = 0;
    for (const auto& [result, count] : status.writeResults) {
      results += count;
    }
    // The sequence must be strictly greater: a computation on the refresh named by the caller does
    // not count. With `writes` at zero only the computation is awaited.
    if (status.step && status.sequence > sequence && results >= writes) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The failure does not stop the caller, so the scrape that follows still shows what state the
  // controller was in.
  ADD_FAILURE() << "the controller did not compute after refresh " << sequence << " with " << writes
                << " write results";
}

TEST(Metrics, ShowThePlantControllersStateAndItsWritesByResult) {
  const std::string dtu = "{dtu=\"test-dtu\"}";
  struct Case {
    const char* what;
    bool zeroExport;
    // What is done to the running controller; the writes it should then ask for.
    std::function<void(PlantControlService&)> act;
    // A minimum for waitForControl to wait for; where the exact number matters, the case also
    // lists the counter under `shown`.
    std::uint64_t writes;
    std::map<std::string, std::string> shown;
    // Series that must not appear at all; a value of zero would fail as well.
    std::vector<std::string> absent;
  };
  // A cap of 600 W on 2400 W rated is a ratio of 0.25, which is expected for A and C alike, and
  // three microinverters make three writes. A share of 60% allows 1440 W. A cap shows its target
  // either in watts or as a ratio, so the series of the other unit is listed as absent, and zero
  // export shows neither.
  const std::vector<Case> cases = {
      {"a cap in watts, strict",
       false,
       [](PlantControlService& control) { EXPECT_EQ(control.setCap("600W"), ""); },
       3,
       {{"hoymiles_plant_control_mode{dtu=\"test-dtu\",mode=\"strict\"}", "1"},
        {"hoymiles_plant_control_mode{dtu=\"test-dtu\",mode=\"adaptive\"}", "0"},
        {"hoymiles_plant_control_zero_export" + dtu, "0"},
        {"hoymiles_plant_control_target_watts" + dtu, "600"},
        {"hoymiles_plant_control_allowed_watts" + dtu, "600"},
        {"hoymiles_plant_control_fallback" + dtu, "0"},
        {microinverterSeries("plant_control_limit_ratio", "116190000001"), "0.25"},
        {microinverterSeries("plant_control_limit_ratio", "116180000003"), "0.25"},
        {"hoymiles_plant_control_writes_total{dtu=\"test-dtu\",result=\"ok\"}", "3"},
        {"hoymiles_plant_control_writes_total{dtu=\"test-dtu\",result=\"no_answer\"}", "0"},
        {microinverterSeries("rated_power_watts", "116190000001"), "1200"},
        {microinverterSeries("rated_power_watts", "116180000003"), "400"},
        {microinverterSeries("limit_ratio", "116190000002"), "0.25"}},
       {"hoymiles_plant_control_target_ratio" + dtu,
        "hoymiles_plant_control_grid_power_watts" + dtu}},
      {"a share",
       false,
       [](PlantControlService& control) { EXPECT_EQ(control.setCap("60%"), ""); },
       3,
       {{"hoymiles_plant_control_target_ratio" + dtu, "0.6"},
        {"hoymiles_plant_control_allowed_watts" + dtu, "1440"},
        {microinverterSeries("plant_control_limit_ratio", "116190000002"), "0.6"}},
       {"hoymiles_plant_control_target_watts" + dtu}},
      {"zero export with a meter that was heard",
       true,
       [](PlantControlService& control) { EXPECT_EQ(control.meterMessage("-300"), ""); },
       0,
       {{"hoymiles_plant_control_zero_export" + dtu, "1"},
        {"hoymiles_plant_control_mode{dtu=\"test-dtu\",mode=\"adaptive\"}", "1"},
        {"hoymiles_plant_control_grid_power_watts" + dtu, "-300"},
        {"hoymiles_plant_control_fallback" + dtu, "0"}},
       {"hoymiles_plant_control_target_watts" + dtu, "hoymiles_plant_control_target_ratio" + dtu}},
      {"zero export with a silent meter",
       true,
       [](PlantControlService&) {},
       0,
       {{"hoymiles_plant_control_fallback" + dtu, "1"},
        {"hoymiles_plant_control_allowed_watts" + dtu, "240"}},
       {"hoymiles_plant_control_grid_power_watts" + dtu,
        "hoymiles_plant_control_meter_age_seconds" + dtu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new plant for each case, so that write counters start from zero and no cap or meter
    // reading carries over from the case before.
    ServedPlant plant(controlledPlant(c.zeroExport));
    // A finished refresh comes first, so the action meets a controller whose plant is already
    // known.
    const auto first = plant.waitForRefreshAfter(0);
    c.act(*plant.control);
    // The sequence passed is that of a refresh after `first`, so the computation awaited rests on
    // a still later one and had the action's effect to work with.
    waitForControl(plant, plant.waitForRefreshAfter(first), c.writes);
    // The limits written are read back at the refresh after the writes.
    plant.waitForRefreshAfter(plant.waitForRefreshAfter(plant.state.latest()->sequence));
    const std::string exposition = scrape(plant);
    const auto [status, lint] = promtoolCheck(exposition);
    EXPECT_EQ(status, 0) << lint << "\n" << exposition;
    EXPECT_EQ(lint, "");
    const auto samples = samplesOf(exposition);
    for (const auto& [series, value] : c.shown) {
      // A lookup that does not throw lets the failure name the series and print the whole
      // exposition.
      const auto found = samples.find(series);
      ASSERT_NE(found, samples.end()) << series << " is missing:\n" << exposition;
      EXPECT_EQ(found->second, value) << series;
    }
    for (const auto& series : c.absent) {
      EXPECT_EQ(samples.count(series), 0U) << series;
    }
  }
}

TEST(Metrics, WithoutAControllerOrRatedPowersNoneOfTheirSeriesIsShown) {
  ServedPlant plant;
  plant.waitForRefreshAfter(0);
  const std::string exposition = scrape(plant);
  // The search covers the raw text and not the parsed samples, so leftover help or type lines for
  // these series would fail it too.
  EXPECT_EQ(exposition.find("plant_control"), std::string::npos);
  EXPECT_EQ(exposition.find("rated_power"), std::string::npos);
}

TEST(Metrics, AScrapeIsServedFromMemoryWithoutARequestOnTheLine) {
  ServedPlant plant;
  plant.waitForRefreshAfter(0);
  // No refresh may run while the line is watched.
  plant.loop.stop();
  // Cleared only after the loop has stopped; in the other order a refresh still under way could
  // add requests that the final check would blame on a scrape.
  plant.dtu.clearRequests();
  std::string first;
  for (int i = 0; i < 5; ++i) {
    const std::string exposition = scrape(plant);
    EXPECT_NE(exposition.find("hoymiles_pv_power_watts"), std::string::npos);
    if (i == 0) {
      first = exposition;
    }
    // With the loop stopped the plant's state stands still, so repeated scrapes must match byte
    // for byte. A metric that changes with the clock or counts scrapes would break this.
    EXPECT_EQ(exposition, first);
  }
  // The simulated DTU records what reaches it, so an empty list shows that none of the five
  // scrapes caused a read.
  EXPECT_TRUE(plant.dtu.requests().empty());
}

}  // namespace

// dtu-sim: a simulated Hoymiles DTU on a pseudo-terminal, for trying dtuctl
// or any other Modbus RTU client without a plant. See `dtu-sim --help`.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/messages.h"
#include "common/numbers.h"
#include "common/stopSignals.h"
#include "counterFile.h"
#include "faultDraw.h"
#include "gridMeter.h"
#include "houseLoad.h"
#include "plant.h"
#include "plantDescription.h"
#include "plantRecord.h"
#include "servedLog.h"
#include "simulator/simulatedDtu.h"

#ifndef HOYMILES_VERSION
// Stands in when the build defines no version: --version then prints "dtu-sim unknown".
#define HOYMILES_VERSION "unknown"
#endif

namespace {

namespace exitStatus {
constexpr int success = 0;
// The pseudo-terminal or the link to it could not be made.
constexpr int cannotServe = 1;
// Also the status for a plant file or a counter file that cannot be used at the start.
constexpr int badUsage = 2;
}  // namespace exitStatus

// How often the plant's values are brought up to date, in wall-clock time.
constexpr std::chrono::milliseconds updatePeriod{250};

// Shown below the options by --help. It is a raw string, so its quotes and line breaks reach the
// terminal as they stand. Its formats, defaults and exit statuses are written out by hand and have
// to be changed together with the parsers and constants of this file.
const char* const helpFooter = R"(
dtu-sim prints the path a client opens as one line on standard output, then
answers Modbus RTU as the DTU (unit N, default 101) and a SunSpec block on
unit N+1 until SIGINT or SIGTERM. With --listen it also serves Modbus TCP
(the same plant, the same units) and prints the address a client names,
such as tcp://127.0.0.1:1502, as a second line; port 0 takes a free one. Writes act as on a real plant: onOff 0
takes a microinverter's power to 0, limitActivePower caps it.

A plant file is JSON:
  {"microinverters": [{"serialNumber": "116190000001", "ports": 4,
                       "series": "HM", "ratedPowerPerPort": 375,
                       "totalProduction": 1234567}]}
"series" is MI (current in 0.1 A) or HM (0.01 A). Without a file the plant
is two 4-port HM microinverters and one 2-port MI. A microinverter may
also have "limits": "obeys" (the default), "ignores" (the write is
acknowledged and shown in its status block, but its output stays as it
was) or "keepsStatus" (acknowledged, but the status block goes on showing
100 % and nothing is limited); "lagSeconds": the seconds (of the wall
clock, whatever --speed) it takes to act on a write (otherwise --lag); and "restarts": how
often it has restarted, so that a file read again (SIGUSR1) with a higher
count restarts it: it forgets its limit and its switch, as at a power cut.
--lag MIN[:MAX] gives every microinverter without its own "lagSeconds" a
lag, spread evenly from MIN to MAX over them in the plant's order.

With --meter-broker the plant gets a house and its grid meter: every
--meter-interval seconds (of the wall clock) the meter publishes, on
--meter-topic, the power at the grid connection in W, import positive: the
house's load less what the plant delivers at that moment. The message is
the plain number ("-312.5"), or with --meter-field PATH a JSON document with
the number at that dot-separated path (--meter-field power.total:
{"power":{"total":-312.5}}). --house-load is one of:
  450                      a constant load in W (the default is 300)
  steps:600:300,1200,150   each load held for 600 s in turn, over and over
  07:00=300,12:00=900      loads at times of day, linear in between
--house-noise W adds appliances that switch on and off: the load is off
by up to W either way, drawn anew every 3 s of the plant's clock.
Steps and times are the plant's own, so --speed runs them faster too. A
broker that is not there yet, or goes away, is tried again every few
seconds; readings meanwhile are lost, as a real meter's would be.
--meter-outage FROM:LENGTH (repeatable) silences the meter for LENGTH
seconds from FROM seconds after the start (of the wall clock), as a meter
whose link fails.

--clouds passing adds the shadows of single clouds to the slowly drifting
cover: about every ten minutes (of the plant's clock) one crosses the
plant, darkening the microinverters one after another to a tenth to a
half of their light, each for two to eight minutes.

--record FILE writes what really happens, one JSON document a line, four
times a second: {"sample":{...}} with the wall-clock time in seconds since
the epoch ("wall", to set beside a broker's timestamps), the plant's clock ("time", seconds since midnight), the
plant's power ("plant", W), per microinverter ("power") and, with a house,
its load and the grid power ("load", "grid") and the meter's reading when
one was published in that round ("reading"); and {"write":{...}} for every
write that reached a status block ("serial", "port", "register": onOff or
limitActivePower, "value"); and {"restart":{...}} ("serial") for every
microinverter that restarted.

--counters FILE keeps the production counters from one run to the next:
read at the start when the file is there, written when the simulator stops,
as microinverters keep theirs when the DTU restarts.

A plant that changes: SIGUSR1 reads the --plant file again and serves the
new plant from then on (microinverters added, removed, in another order);
one that stays keeps its counters and its settings. A file that cannot be
read is reported and the plant stays as it was.

Line faults: --faults KINDS (a comma-separated list, "all" or "none") makes
each request meet one of those faults with the share --fault-rate: silence,
exception, badCrc, wrongUnit, fewerRegisters, garbage, delay, duplicate,
exceptionThenReply, previousReply, wrongEcho, siblingBlock. Late and repeated
frames are timed against --fault-timeout, the client's response time-out,
and hit reads of data blocks only. SIGUSR2 reads the --fault-file again: one
line "KINDS RATE" ("badCrc,delay 0.1"), or "none".

--served-log FILE records every request and every frame sent, with their
times on the monotonic clock, one line each:
  plant TIME SERIAL:PORTS ...
  rx TAG TIME UNIT FUNCTION ADDRESS COUNT-OR-VALUE FAULT
  tx TAG TIME HEX-BYTES

Exit status:
  0  stopped by SIGINT or SIGTERM
  1  the pseudo-terminal, the link to it or the TCP listener could not be made
  2  bad usage, a bad value or a bad plant file)";

// The checked form of the command line. parseCommandLine fills it, and serve only reads it:
// settings that change while the simulator runs, such as the faults, are held in serve or in the
// DTU instead.
struct DtuSimConfig {
  std::string plantFile;
  std::string link;
  // Empty without --listen; the DTU then serves the pseudo-terminal alone.
  std::optional<sim::TcpEndpoint> listen;
  int unit = 101;
  double speed = 1.0;
  // Simulated time of day at the start, in seconds after midnight.
  double startTimeOfDay = 0.0;
  // Feeds the plant, the house's noise and the fault draws, so one number sets all three.
  std::uint32_t seed = 1;
  // The house and its meter, with --meter-broker.
  std::optional<GridMeter::Settings> meter;
  // Has a value even without a meter, because serve works out the load in every round.
  HouseLoad houseLoad = HouseLoad::parse("300");
  std::chrono::milliseconds meterInterval{1000};
  // The kinds and the rate can be replaced from the fault file, but clientTimeout stays the one
  // from the command line.
  FaultSettings faults;
  std::string faultFile;
  std::string servedLog;
  std::string counterFile;
  // With --record: the file of what really happens.
  std::string recordFile;
  Plant::Clouds clouds = Plant::Clouds::drifting;
  // Spans of wall-clock seconds since the start in which the meter is
  // silent: (from, until).
  std::vector<std::pair<double, double>> meterOutages;
  // The lags of microinverters without one of their own: from, to.
  std::pair<double, double> lag{0.0, 0.0};
};

// "MIN" or "MIN:MAX" in seconds, MIN at most MAX.
std::optional<std::pair<double, double>> parseLag(const std::string& text) {
  // Without a colon, substr(0, npos) is the whole text and the upper end repeats the lower: "5"
  // gives 5 to 5, "2:10" gives 2 to 10, and "10:2" is refused.
  const auto colon = text.find(':');
  const auto low = tools::parseDecimal(text.substr(0, colon), 0.0, 3600.0);
  const auto high =
      colon == std::string::npos ? low : tools::parseDecimal(text.substr(colon + 1), 0.0, 3600.0);
  if (!low || !high || *high < *low) {
    return std::nullopt;
  }
  return std::make_pair(*low, *high);
}

// Gives every microinverter without a lag of its own one from `lag`, spread
// evenly over them in order, so that their lags differ as on a real roof;
// then every lag, given in wall-clock seconds, in the plant's own (`speed`
// times as many), since that is the clock the plant runs on.
PlantDescription withLags(PlantDescription description, std::pair<double, double> lag,
                          double speed) {
  // Counted first, because the spacing depends on how many microinverters share the range, not on
  // how many the plant has.
  std::size_t unset = 0;
  for (const auto& microinverter : description.microinverters) {
    unset += microinverter.lagSeconds ? 0 : 1;
  }
  std::size_t n = 0;
  for (auto& microinverter : description.microinverters) {
    if (!microinverter.lagSeconds) {
      // With a lag of 2 to 10 s and three microinverters without their own, the steps are 0, 0.5
      // and 1 and the lags 2, 6 and 10 s; at speed 60 they become 120, 360 and 600 s of the
      // plant's clock. A single one gets the lower end, which also avoids dividing by zero.
      const double step = unset > 1 ? static_cast<double>(n++) / static_cast<double>(unset - 1) : 0;
      microinverter.lagSeconds = lag.first + (lag.second - lag.first) * step;
    }
    *microinverter.lagSeconds *= speed;
  }
  // The result is already in the plant's seconds. Passing it through here again would multiply by
  // the speed twice, so callers hand in a freshly loaded or default description.
  return description;
}

// "FROM:LENGTH" in seconds.
std::optional<std::pair<double, double>> parseOutage(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  const auto from = tools::parseDecimal(text.substr(0, colon), 0.0, 1e9);
  const auto length = tools::parseDecimal(text.substr(colon + 1), 0.0, 1e9);
  if (!from || !length) {
    return std::nullopt;
  }
  // Turns the length into an end, the form serve compares with: "30:10" becomes 30 to 40.
  return std::make_pair(*from, *from + *length);
}

// "host:port", "[::1]:port".
std::optional<std::pair<std::string, int>> brokerAddress(const std::string& text) {
  // The last colon separates the port, so the colons of an IPv6 address stay in the host:
  // "[::1]:1883" gives "::1" and 1883.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Port 0 is refused, unlike in parseEndpoint: a client has to name the port it connects to. A
  // missing port is an empty text, which parseWholeNumber refuses too.
  const auto port = tools::parseWholeNumber(text.substr(colon + 1), 1, 65535);
  if (!port || host.empty()) {
    return std::nullopt;
  }
  return std::make_pair(host, static_cast<int>(*port));
}

// Accepts dot-separated names that are not empty: "power.total" passes, while ".total", "power."
// and "power..total" would each contain an empty name.
bool isFieldPath(const std::string& path) {
  if (path.empty() || path.front() == '.' || path.back() == '.' ||
      path.find("..") != std::string::npos) {
    return false;
  }
  for (char c : path) {
    // isalnum is undefined for negative values, which a plain char can have for bytes outside
    // ASCII, hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Does not return, so the code after a failed check may use the optional it tested without an else
// branch.
[[noreturn]] void usageError(const std::string& message) {
  tools::die(exitStatus::badUsage, message + "; run 'dtu-sim --help' for usage");
}

// Seconds since local midnight, in whole seconds: 14:30:15 gives 52215.
double localTimeOfDayNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
}

std::optional<double> parseTimeOfDay(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  const auto hours = tools::parseWholeNumber(text.substr(0, colon), 0, 23);
  const auto minutes = tools::parseWholeNumber(text.substr(colon + 1), 0, 59);
  // The minutes need exactly two digits, the hours do not: "6:30" gives 23400, while "6:5" is
  // refused because it could be meant as 6:05 or 6:50.
  if (!hours || !minutes || text.size() - colon - 1 != 2) {
    return std::nullopt;
  }
  return static_cast<double>(*hours * 3600 + *minutes * 60);
}

// HOST:PORT, with an IPv6 address in brackets ([::1]:1502).
std::optional<sim::TcpEndpoint> parseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return std::nullopt;
  }
  std::string host = text.substr(0, colon);
  // Brackets must come as a pair with something between them; "[]" and "[::1" are refused. They
  // are taken off, so the endpoint holds the bare address.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 address without brackets is refused, since its last group could not be told from a
    // port: "::1:1502" might be either.
    return std::nullopt;
  }
  // 0 is allowed here and leaves the choice of a free port to the system; serve prints the address
  // that results.
  const auto port = tools::parseWholeNumber(text.substr(colon + 1), 0, 65535);
  if (!port) {
    return std::nullopt;
  }
  return sim::TcpEndpoint{host, static_cast<std::uint16_t>(*port)};
}

// Returns the configuration, or an exit status when the program should end at once, as after
// --help. A value that fails its check does not come back at all: usageError ends the program.
// This runs before any device, thread or link is made, so such an exit leaves nothing to tidy up.
std::variant<DtuSimConfig, int> parseCommandLine(int argc, char** argv) {
  DtuSimConfig config;
  // Options with a value to check are taken as text first and read by the strict parsers further
  // down, so the message can quote what was typed and say what is accepted. The defaults go
  // through the same checks.
  std::string unit = "101";
  std::string speed = "1";
  std::string time;
  std::string seed = "1";
  std::string broker;
  std::string topic = "dtu-sim/grid/power";
  std::string field;
  std::string houseLoad = "300";
  std::string meterInterval = "1";
  std::string listen;
  std::string faults;
  std::string faultRate = "0.05";
  std::string faultTimeout = "0.5";
  std::string clouds = "drifting";
  std::string houseNoise = "0";
  std::string lag = "0";
  std::vector<std::string> outages;

  CLI::App app{"Simulates a Hoymiles DTU and its plant on a pseudo-terminal.", "dtu-sim"};
  app.set_version_flag("--version", std::string("dtu-sim ") + HOYMILES_VERSION);
  app.footer(helpFooter);
  app.add_option("--plant", config.plantFile, "JSON file that describes the plant")
      ->type_name("FILE");
  app.add_option("--link", config.link, "also make PATH a symbolic link to the device")
      ->type_name("PATH");
  app.add_option("--listen", listen, "also serve Modbus TCP there (port 0: a free one)")
      ->type_name("HOST:PORT");
  app.add_option("--unit", unit, "Modbus unit of the DTU (1-246)")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--speed", speed, "run the plant's clock this many times faster")
      ->type_name("FACTOR")
      ->capture_default_str();
  app.add_option("--time", time, "time of day to start at (default: the local time)")
      ->type_name("HH:MM");
  app.add_option("--seed", seed, "seed of the clouds and the measuring noise")
      ->type_name("N")
      ->capture_default_str();
  // Kept so that the options about the meter and the house can be tied to it: CLI11 reports a
  // usage error when one of them is given without --meter-broker.
  auto* brokerOption =
      app.add_option("--meter-broker", broker, "publish the house's grid meter to this broker")
          ->type_name("HOST:PORT");
  app.add_option("--meter-topic", topic, "topic of the grid meter's readings")
      ->type_name("TOPIC")
      ->capture_default_str()
      ->needs(brokerOption);
  app.add_option("--meter-field", field, "publish JSON with the reading at this path")
      ->type_name("PATH")
      ->needs(brokerOption);
  app.add_option("--meter-interval", meterInterval, "seconds between the meter's readings")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->needs(brokerOption);
  app.add_option("--house-load", houseLoad, "the house's load in W: constant, steps or times")
      ->type_name("PROFILE")
      ->capture_default_str()
      ->needs(brokerOption);
  app.add_option("--faults", faults, "line faults to meet: KIND,KIND... or all")
      ->type_name("KINDS");
  app.add_option("--fault-rate", faultRate, "share of the requests that meet a fault")
      ->type_name("SHARE")
      ->capture_default_str();
  app.add_option("--fault-timeout", faultTimeout, "the client's response time-out in seconds")
      ->type_name("SECONDS")
      ->capture_default_str();
  app.add_option("--fault-file", config.faultFile, "file of \"KINDS RATE\" read at SIGUSR2")
      ->type_name("FILE");
  app.add_option("--counters", config.counterFile,
                 "keep the production counters in FILE from one run to the next")
      ->type_name("FILE");
  app.add_option("--served-log", config.servedLog, "record every request and reply in FILE")
      ->type_name("FILE");
  app.add_option("--house-noise", houseNoise, "the load swings by up to W either way")
      ->type_name("W")
      ->capture_default_str()
      ->needs(brokerOption);
  app.add_option("--clouds", clouds, "drifting, or passing: shadows of single clouds as well")
      ->type_name("KIND")
      ->capture_default_str();
  app.add_option("--meter-outage", outages, "the meter is silent from FROM s for LENGTH s")
      ->type_name("FROM:LENGTH")
      ->needs(brokerOption);
  app.add_option("--lag", lag,
                 "seconds each microinverter takes to act on a write, spread from MIN to MAX")
      ->type_name("MIN[:MAX]")
      ->capture_default_str();
  app.add_option("--record", config.recordFile,
                 "write the plant's power and every status write to FILE")
      ->type_name("FILE");
  // The help and version requests are exceptions derived from ParseError, so they have to be
  // caught before it. app.exit prints their text and gives the status; real errors get the tool's
  // own message and status 2 instead of CLI11's codes.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    tools::printError(std::string("bad usage: ") + e.what() + "; run 'dtu-sim --help' for usage");
    return exitStatus::badUsage;
  }

  // The SunSpec block answers on the unit above the DTU's.
  const auto unitNumber = tools::parseWholeNumber(unit, 1, 246);
  // The limit of 246 leaves room for the unit above it: 247 is the highest address a Modbus device
  // can have.
  if (!unitNumber) {
    usageError("bad value '" + unit + "' for --unit: not a whole number from 1 to 246");
  }
  config.unit = static_cast<int>(*unitNumber);
  const auto speedFactor = tools::parseDecimal(speed, 0.0, 1e6);
  // The range of parseDecimal includes its ends, so 0, which would stop the plant's clock, needs a
  // test of its own. Only digits and a dot are read: "1000" is a factor, "1e3" is not.
  if (!speedFactor || *speedFactor <= 0.0) {
    usageError("bad value '" + speed + "' for --speed: give a factor above 0, at most 1000000");
  }
  config.speed = *speedFactor;
  if (time.empty()) {
    config.startTimeOfDay = localTimeOfDayNow();
  } else {
    const auto timeOfDay = parseTimeOfDay(time);
    if (!timeOfDay) {
      usageError("bad value '" + time + "' for --time: give the time of day as HH:MM");
    }
    config.startTimeOfDay = *timeOfDay;
  }
  // The upper limit is the largest 32-bit value, so the cast below loses nothing.
  const auto seedNumber = tools::parseWholeNumber(seed, 0, 0xFFFFFFFFLL);
  if (!seedNumber) {
    usageError("bad value '" + seed + "' for --seed: not a whole number from 0 to 4294967295");
  }
  config.seed = static_cast<std::uint32_t>(*seedNumber);
  // Drifting is already the configuration's default, so that name only has to be told from an
  // unknown one.
  if (clouds == "passing") {
    config.clouds = Plant::Clouds::passing;
  } else if (clouds != "drifting") {
    usageError("bad value '" + clouds + "' for --clouds: give drifting or passing");
  }
  const auto lagRange = parseLag(lag);
  if (!lagRange) {
    usageError("bad value '" + lag +
               "' for --lag: give seconds from 0 to 3600, or MIN:MAX with MIN at most MAX");
  }
  config.lag = *lagRange;
  for (const auto& outage : outages) {
    const auto span = parseOutage(outage);
    if (!span) {
      usageError("bad value '" + outage +
                 "' for --meter-outage: give FROM:LENGTH in seconds since the start");
    }
    config.meterOutages.push_back(*span);
  }

  // Without a broker config.meter stays empty, and serve then neither publishes readings nor
  // records a load.
  if (!broker.empty()) {
    const auto address = brokerAddress(broker);
    if (!address) {
      usageError("bad value '" + broker + "' for --meter-broker: give HOST:PORT");
    }
    GridMeter::Settings meter;
    meter.host = address->first;
    meter.port = address->second;
    // + and # are MQTT's wildcards for subscriptions; a message cannot be published to a topic
    // that contains them.
    if (topic.empty() || topic.find_first_of("+#") != std::string::npos) {
      usageError("bad value '" + topic + "' for --meter-topic: give a topic without + or #");
    }
    meter.topic = topic;
    // An empty path is valid and means the plain number instead of a JSON document.
    if (!field.empty() && !isFieldPath(field)) {
      usageError("bad value '" + field +
                 "' for --meter-field: give names of letters, digits, _ or - joined by dots");
    }
    meter.fieldPath = field;
    config.meter = meter;
    const auto seconds = tools::parseDecimal(meterInterval, 0.0, 3600.0);
    // The lower limit matters beyond the meter: serve shortens its whole round to this interval
    // when it is below updatePeriod, so 0.1 makes ten rounds a second.
    if (!seconds || *seconds < 0.1) {
      usageError("bad value '" + meterInterval +
                 "' for --meter-interval: give seconds from 0.1 to 3600");
    }
    config.meterInterval = std::chrono::milliseconds(std::lround(*seconds * 1000.0));
    try {
      config.houseLoad = HouseLoad::parse(houseLoad);
    } catch (const std::invalid_argument& error) {
      usageError("bad value '" + houseLoad + "' for --house-load: " + error.what());
    }
    const auto noise = tools::parseDecimal(houseNoise, 0.0, 1e6);
    if (!noise) {
      usageError("bad value '" + houseNoise + "' for --house-noise: give W from 0 to 1000000");
    }
    // Has to follow the parsing above, because that assignment replaces the whole HouseLoad and
    // would drop noise added earlier.
    config.houseLoad.addNoise(*noise, config.seed);
  }
  const auto timeout = tools::parseDecimal(faultTimeout, 0.0, 60.0);
  if (!timeout || *timeout < 0.02) {
    usageError("bad value '" + faultTimeout +
               "' for --fault-timeout: give seconds from 0.02 to 60");
  }
  // Rounded to whole milliseconds: "0.5" becomes 500, and the smallest accepted value, 0.02,
  // becomes 20.
  config.faults.clientTimeout = std::chrono::milliseconds(std::lround(*timeout * 1000.0));
  // Runs without --faults as well, with an empty text.
  try {
    config.faults.kinds = parseFaultKinds(faults);
  } catch (const std::invalid_argument& error) {
    usageError("bad value '" + faults + "' for --faults: " + error.what());
  }
  const auto rate = tools::parseDecimal(faultRate, 0.0, 1.0);
  if (!rate) {
    usageError("bad value '" + faultRate + "' for --fault-rate: give a share from 0 to 1");
  }
  config.faults.rate = *rate;
  if (!listen.empty()) {
    // An empty result here means a bad value, not an absent option, because the text was tested
    // before.
    config.listen = parseEndpoint(listen);
    if (!config.listen) {
      usageError("bad value '" + listen +
                 "' for --listen: give HOST:PORT with a port from 0 to 65535, an IPv6 address "
                 "in brackets ([::1]:1502)");
    }
  }
  return config;
}

// Only a link that leads nowhere (left by a run that was killed) is
// replaced: a user's own link, a file, or the link of a simulator that is
// still running stays as it is.
bool makeLink(const std::string& target, const std::string& link) {
  struct stat status {};
  // lstat looks at the link itself, while stat follows it. A name that lstat finds as a symbolic
  // link but stat cannot reach is a link to nowhere; when lstat finds nothing, there is nothing in
  // the way.
  if (lstat(link.c_str(), &status) == 0) {
    struct stat pointedAt {};
    const bool dangling = S_ISLNK(status.st_mode) && stat(link.c_str(), &pointedAt) != 0;
    if (!dangling) {
      tools::printError("cannot make the link " + link + ": " +
                        (S_ISLNK(status.st_mode) ? "a link to an existing file"
                                                 : "something that is not a symbolic link") +
                        " is in the way; remove it or choose another --link");
      return false;
    }
    // symlink does not overwrite an existing name, so the dead link has to go first.
    unlink(link.c_str());
  }
  if (symlink(target.c_str(), link.c_str()) != 0) {
    tools::printError("cannot make the link " + link + ": " + std::strerror(errno) +
                      "; choose a --link in a folder you may write to");
    return false;
  }
  return true;
}

// Removes the link only while it still leads to this simulator's terminal:
// meanwhile someone may have put another in its place.
void removeLink(const std::string& target, const std::string& link) {
  char pointsTo[4096];
  // readlink adds no terminating zero and cuts a long target without an error. Hence the string is
  // built from the length, and a result that fills the buffer counts as no match, since it may
  // have been cut.
  const ssize_t length = readlink(link.c_str(), pointsTo, sizeof pointsTo);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof pointsTo &&
      std::string(pointsTo, static_cast<std::size_t>(length)) == target) {
    unlink(link.c_str());
  }
}

// The signals that change the running simulator, taken between two updates.
class ChangeSignals {
 public:
  // Blocks the two signals so that they wait for take; unblocked, their default action would end
  // the process. The mask is inherited by threads started later, so an object has to be made
  // before them. It is not put back, so the signals stay blocked in this thread afterwards.
  ChangeSignals() {
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  // The next pending one, or 0.
  int take() {
    // A zero time-out makes sigtimedwait look without waiting. Ordinary signals do not queue:
    // several SIGUSR1 sent between two rounds are taken as one, and the file is read once.
    const timespec now{0, 0};
    const int taken = sigtimedwait(&set, nullptr, &now);
    return taken > 0 ? taken : 0;
  }

 private:
  sigset_t set;
};

// Gives the new settings, or nothing after reporting why; the caller then leaves the faults in
// force alone.
std::optional<FaultSettings> readFaultFile(const DtuSimConfig& config) {
  std::ifstream in(config.faultFile);
  if (!in) {
    tools::printError("cannot read the fault file " + config.faultFile +
                      "; the faults stay as they were");
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    // The file holds kinds and a rate only, so the time-out comes from the command line.
    return parseFaultFile(text.str(), config.faults.clientTimeout);
  } catch (const std::invalid_argument& error) {
    tools::printError("bad fault file " + config.faultFile + ": " + error.what() +
                      "; the faults stay as they were");
    return std::nullopt;
  }
}

void drawFaults(sim::SimulatedDtu& dtu, const FaultSettings& settings, std::uint32_t seed) {
  if (!settings.any()) {
    // An empty function takes away the draw set earlier, so a fault file that says "none" ends the
    // faults.
    dtu.setFaultDraw({});
    return;
  }
  // Shared ownership keeps the draw alive after this function returns, for as long as the DTU
  // holds the lambda, and copies of the lambda go on with the same draw instead of each having its
  // own.
  auto draw = std::make_shared<FaultDraw>(settings, seed);
  dtu.setFaultDraw([draw](const sim::Request& request) { return draw->draw(request); });
}

// Serves `plant`'s ports from now on; each port keeps the status block of
// the same microinverter and port number it had, a new one or one of a
// microinverter that restarted starts at on, 100 %.
void servePlant(sim::SimulatedDtu& dtu, const Plant& plant, const PlantDescription& before,
                const std::vector<std::string>& restarted, std::vector<sim::StatusBlock>& status) {
  // Keyed by serial number and port, because the DTU numbers ports straight through the plant and
  // those numbers shift. With a 4-port microinverter before a 2-port one, the second one's first
  // port is index 4; once the first is removed it is index 0.
  std::map<std::pair<std::string, int>, sim::StatusBlock> kept;
  std::size_t index = 0;
  for (const auto& microinverter : before.microinverters) {
    // Ports of a restarted microinverter are not put into the map, so the lookup further down
    // misses them and they start with a default status block.
    const bool forgets = std::find(restarted.begin(), restarted.end(),
                                   microinverter.serialNumber) != restarted.end();
    for (int port = 1; port <= microinverter.ports && index < status.size(); ++port) {
      // The index moves on even for a block that is not kept; otherwise the ports after a
      // restarted microinverter would be paired with the wrong blocks.
      const auto block = dtu.statusBlock(index++);
      if (!forgets) {
        kept[{microinverter.serialNumber, port}] = block;
      }
    }
  }
  std::vector<sim::DataBlock> blocks;
  std::vector<sim::StatusBlock> statusBlocks;
  for (const auto& microinverter : plant.description().microinverters) {
    for (int port = 1; port <= microinverter.ports; ++port) {
      // The number of blocks collected so far is also the index of the next port, which works
      // because the plant numbers its ports in the order of its description. The plant must
      // already have its new shape here.
      blocks.push_back(plant.dataBlock(blocks.size()));
      const auto found = kept.find({microinverter.serialNumber, port});
      statusBlocks.push_back(found != kept.end() ? found->second : sim::StatusBlock());
    }
  }
  // Copied before the blocks are moved away below. The caller's loops run over this vector, so it
  // must have exactly one entry per port of the new plant.
  status = statusBlocks;
  dtu.replacePorts(std::move(blocks), std::move(statusBlocks));
}

// A microinverter that keeps its status shows 100 % again whatever was
// written: the DTU acknowledged the write, the microinverter never took it.
void keepStatusWhereTheMicroinverterDoes(sim::SimulatedDtu& dtu,
                                         const PlantDescription& description) {
  std::size_t port = 0;
  for (const auto& microinverter : description.microinverters) {
    // The running port index advances in the loop header, so it counts the ports of skipped
    // microinverters too and stays in step with the DTU's numbering.
    for (int p = 0; p < microinverter.ports; ++p, ++port) {
      if (microinverter.limitResponse != LimitResponse::keepsStatus) {
        continue;
      }
      auto block = dtu.statusBlock(port);
      // Written back only when a client has changed it. The other words of the block, such as the
      // switch, stay as they were read.
      if (block.word(sim::statusWord::powerLimit) != 100) {
        dtu.setStatusBlock(port, block.powerLimit(100));
      }
    }
  }
}

// Runs the simulator until a stop signal. Setup goes from the signals to the DTU, the plant, the
// logs, the link and the meter, and a failure on the way returns an exit status. Then each round
// takes changes, reads what clients wrote, moves the plant on and serves its new values. The DTU
// answers from its own thread meanwhile, so clients see the values of the latest round.
int serve(const DtuSimConfig& config, const PlantDescription& description) {
  // Before the simulator's responder thread starts, so it inherits the
  // blocked signals and only this thread ever takes them.
  tools::StopSignals stop;
  // Made before the DTU for the same reason: a SIGUSR1 delivered to a thread that does not block
  // it would end the process.
  ChangeSignals changes;

  // Declared before the DTU, so it is destroyed after it. The line observer below holds a bare
  // pointer to this log, which must stay valid as long as the DTU may call it.
  std::unique_ptr<ServedLog> servedLog;
  if (!config.servedLog.empty()) {
    try {
      servedLog = std::make_unique<ServedLog>(config.servedLog);
    } catch (const std::exception& error) {
      tools::printError("cannot write the served log " + config.servedLog + ": " + error.what() +
                        "; choose a --served-log in a folder you may write to");
      return exitStatus::cannotServe;
    }
  }

  // An optional lets the DTU be made inside the try block and still live until the end of the
  // function.
  std::optional<sim::SimulatedDtu> dtu;
  try {
    sim::DtuOptions options;
    options.dtuUnit = static_cast<std::uint8_t>(config.unit);
    options.tcp = config.listen;
    dtu.emplace(options);
  } catch (const sim::TcpListenError& error) {
    tools::printError(std::string(error.what()) +
                      "; give --listen an address of this machine and a free port (0 takes "
                      "one)");
    return exitStatus::cannotServe;
  } catch (const std::exception& error) {
    tools::printError(std::string("cannot open a pseudo-terminal: ") + error.what() +
                      "; check that /dev/ptmx exists and /dev/pts is mounted");
    return exitStatus::cannotServe;
  }

  Plant plant(description, config.startTimeOfDay, config.seed, config.clouds);
  // A file that is not there is a normal first run and no error. The counters are restored before
  // the ports are added, so the first reply a client gets already shows them.
  if (!config.counterFile.empty() && access(config.counterFile.c_str(), F_OK) == 0) {
    try {
      plant.restoreCounters(readCounterFile(config.counterFile));
    } catch (const std::exception& error) {
      tools::printError("cannot read the counters in " + config.counterFile + ": " + error.what() +
                        "; remove the file to start from the plant file");
      return exitStatus::badUsage;
    }
  }
  // Added in the plant's order, so a port has the same index in the DTU and in the plant; the
  // rounds below rely on that.
  for (std::size_t port = 0; port < plant.portCount(); ++port) {
    dtu->addPort(plant.dataBlock(port));
  }
  if (servedLog) {
    // The plant is written before the observer is set, so its line comes ahead of the first
    // request in the log.
    servedLog->plant(plant.description());
    ServedLog* log = servedLog.get();
    dtu->setLineObserver([log](const sim::LineEvent& event) { log->event(event); });
  }
  std::uint32_t faultSeed = config.seed;
  FaultSettings faults = config.faults;
  // A fault file that exists at the start takes precedence over --faults and --fault-rate. One
  // that is missing is not an error, since it may be written later and announced with SIGUSR2.
  if (!config.faultFile.empty() && access(config.faultFile.c_str(), F_OK) == 0) {
    if (auto read = readFaultFile(config)) {
      faults = *read;
    }
  }
  drawFaults(*dtu, faults, faultSeed);
  std::optional<PlantRecord> record;
  if (!config.recordFile.empty()) {
    try {
      record.emplace(config.recordFile, description);
    } catch (const std::exception& error) {
      tools::printError(std::string(error.what()) + "; give --record a file you may write");
      return exitStatus::cannotServe;
    }
  }
  // Made after the DTU, whose path it needs, and before that path is printed, so a script that
  // waits for the line finds the link in place.
  if (!config.link.empty() && !makeLink(dtu->devicePath(), config.link)) {
    return exitStatus::cannotServe;
  }
  // endl flushes, so a program reading through a pipe gets the path at once instead of when the
  // buffer fills.
  std::cout << dtu->devicePath() << std::endl;
  if (dtu->servesTcp()) {
    std::cout << dtu->tcpAddress() << std::endl;
  }

  std::optional<GridMeter> meter;
  if (config.meter) {
    try {
      meter.emplace(*config.meter);
    } catch (const std::exception& error) {
      tools::printError(std::string("cannot start the grid meter: ") + error.what() +
                        "; check --meter-broker");
      if (!config.link.empty()) {
        // The link was made above and this return skips the removal at the end of the function, so
        // it is taken away here.
        unlink(config.link.c_str());
      }
      return exitStatus::cannotServe;
    }
  }

  // The origin of the outages' seconds and of the plant's clock. The steady clock does not jump
  // when the system's time is set.
  const auto started = std::chrono::steady_clock::now();
  // Due at once, so the first round publishes a reading unless an outage covers it.
  auto meterDue = started;
  // The meter is looked at once a round, so a round must not be longer than its interval: 0.1 s
  // gives rounds of 100 ms, while 1 s leaves them at 250 ms.
  const auto period = meter ? std::min(updatePeriod, config.meterInterval) : updatePeriod;
  std::vector<sim::StatusBlock> status(plant.portCount());
  // The wait comes first, so a stop signal ends the loop before another round begins, and the
  // first round runs one period after the start.
  while (!stop.waitFor(period)) {
    // Takes every pending signal before the round's work, so a changed plant or fault setting
    // already applies to this round.
    for (int signal = changes.take(); signal != 0; signal = changes.take()) {
      if (signal == SIGUSR2 && !config.faultFile.empty()) {
        if (auto read = readFaultFile(config)) {
          // Each successful reading gets the next seed, so the new draw does not begin again with
          // the seed of the one it replaces.
          drawFaults(*dtu, *read, ++faultSeed);
        }
      } else if (signal == SIGUSR1 && !config.plantFile.empty()) {
        try {
          // A copy, taken before the plant is reshaped: servePlant needs the old order of the
          // ports to find their status blocks in the DTU.
          const PlantDescription before = plant.description();
          // Loading comes before any change, so a file that cannot be read throws while the plant
          // is still whole. The lags are worked out anew, so they can differ when microinverters
          // were added or removed.
          const PlantDescription next =
              withLags(loadPlantFile(config.plantFile), config.lag, config.speed);
          // Asked before reshape, while the plant still has the old restart counts to compare with
          // the new ones.
          const auto restarted = plant.restartedBy(next);
          plant.reshape(next);
          // Also resizes status to the new number of ports, which the loops below run over.
          servePlant(*dtu, plant, before, restarted, status);
          if (servedLog) {
            servedLog->plant(plant.description());
          }
          if (record) {
            record->plantChanged(plant.description());
            const std::chrono::duration<double> wall =
                std::chrono::system_clock::now().time_since_epoch();
            const std::chrono::duration<double> elapsed =
                std::chrono::steady_clock::now() - started;
            // Restarts are recorded with the time at which they were taken up, in wall-clock
            // seconds and on the plant's clock, the same two times a sample has.
            for (const auto& serial : restarted) {
              record->restart(wall.count(), config.startTimeOfDay + elapsed.count() * config.speed,
                              serial);
            }
          }
        } catch (const std::exception& error) {
          tools::printError("bad plant file " + config.plantFile + ": " + error.what() +
                            "; the plant stays as it was");
        }
      }
    }
    // Taken before the status blocks are read, so a write recorded here is
    // one the plant obeys from this round on.
    const auto exchanges = dtu->takeExchanges();
    // Comes before the copy below, from which the plant is advanced. The other way round, the
    // plant would be handed the written limit for a round.
    keepStatusWhereTheMicroinverterDoes(*dtu, plant.description());
    for (std::size_t port = 0; port < status.size(); ++port) {
      status[port] = dtu->statusBlock(port);
    }
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> elapsed = now - started;
    // Wall-clock seconds times the speed: started at 06:00 (21600) with speed 60, the plant is at
    // 22200, or 06:10, after 10 s. The value is not wrapped at midnight but goes on above 86400.
    const double time = config.startTimeOfDay + elapsed.count() * config.speed;
    // The status blocks go in and the data blocks come out: the plant first acts on the switches
    // and limits just read, then its new values are handed to the DTU port by port.
    plant.advanceTo(time, status);
    for (std::size_t port = 0; port < status.size(); ++port) {
      dtu->setDataBlock(port, plant.dataBlock(port));
    }
    const double load = config.houseLoad.at(time, config.startTimeOfDay);
    // Spans include their start and exclude their end, in wall-clock seconds whatever the speed:
    // 30:10 silences the meter from 30 s until just before 40 s.
    const bool meterSilent =
        std::any_of(config.meterOutages.begin(), config.meterOutages.end(), [&](const auto& span) {
          return elapsed.count() >= span.first && elapsed.count() < span.second;
        });
    std::optional<double> reading;
    // The due time does not move during an outage, so the first round after it publishes. With an
    // interval of 1 s, a reading due at 5.0 s and sent at 5.1 s is followed by one due at 6.0 s;
    // if the round comes as late as 8.2 s, the next is due from 8.2 s on.
    if (meter && now >= meterDue && !meterSilent) {
      // Import is positive: a load of 300 W with 612.5 W from the plant reads -312.5.
      reading = load - plant.totalPower();
      meter->publish(*reading);
      // Keeps its pace when a round comes late, without bursts to catch up.
      meterDue = std::max(meterDue + config.meterInterval, now);
    }
    if (record) {
      const std::chrono::duration<double> wall =
          std::chrono::system_clock::now().time_since_epoch();
      // Remembered so that a failure is reported once, in the round in which the record breaks,
      // and not in each round after it.
      const bool wasGood = record->good();
      record->writes({now, wall.count(), time, config.speed}, exchanges,
                     static_cast<std::uint8_t>(config.unit));
      // The load is passed only with a meter, since without one there is no house; the reading is
      // empty in rounds that published nothing.
      record->sample(wall.count(), time, plant.microinverterPower(),
                     meter ? std::optional<double>(load) : std::nullopt, reading);
      if (wasGood && !record->good()) {
        tools::printError("cannot write " + config.recordFile +
                          " any more; the record stops here (is the disk full?)");
      }
    }
    if (servedLog) {
      // Once a round, so someone following the file sees the exchanges soon after they happen.
      servedLog->flush();
    }
  }
  // The DTU goes on answering until it is destroyed at the end of the function; from here on its
  // exchanges are no longer logged.
  dtu->setLineObserver({});
  if (!config.counterFile.empty()) {
    // A failure is reported but does not change the exit status: the simulator was still stopped
    // as asked.
    try {
      writeCounterFile(config.counterFile, plant.counters());
    } catch (const std::exception& error) {
      tools::printError("cannot keep the counters in " + config.counterFile + ": " + error.what() +
                        "; the next run starts from the plant file");
    }
  }

  if (!config.link.empty()) {
    // Done while the DTU still exists, because its path decides whether the link is still this
    // simulator's own.
    removeLink(dtu->devicePath(), config.link);
  }
  return exitStatus::success;
}

}  // namespace

// Sets the name first, so that even a usage error starts with "dtu-sim". A status from
// parseCommandLine ends the program; otherwise the plant is loaded and served.
int main(int argc, char** argv) {
  tools::setProgramName("dtu-sim");
  auto outcome = parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&outcome)) {
    return *status;
  }
  const auto& config = std::get<DtuSimConfig>(outcome);

  // Used as it is without --plant; a plant file replaces it entirely and is not merged with it.
  PlantDescription description = defaultPlant();
  if (!config.plantFile.empty()) {
    try {
      description = loadPlantFile(config.plantFile);
    } catch (const std::exception& error) {
      tools::printError("bad plant file " + config.plantFile + ": " + error.what() +
                        "; see 'dtu-sim --help' for its format");
      return exitStatus::badUsage;
    }
  }
  // The lags are spread and scaled here, once, before the plant is built; a file read again later
  // gets the same treatment in serve.
  return serve(config, withLags(description, config.lag, config.speed));
}

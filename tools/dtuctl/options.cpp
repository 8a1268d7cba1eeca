/*
 * Turns the command line into a DtuctlConfig, or into the exit status to end with. CLI11 first
 * stores most values as typed text in RawOptions; the command is settled next, because the later
 * checks depend on it, and then `convert` checks the text and writes numbers, durations and lists
 * into the config. Errors take two paths: what CLI11 refuses comes back from `parseCommandLine` as
 * a status, while a bad value found afterwards ends the program inside `usageError`. The one
 * helper outside this path writes a duration as seconds for messages.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "common/messages.h"
#include "common/namesFile.h"
#include "common/numbers.h"
#include "exitStatus.h"
#include "hoymiles/linkAddress.h"
#include "hoymiles/port.h"

#ifndef HOYMILES_VERSION
// Stands in when the build does not define the macro, so that --version still has something to
// print.
#define HOYMILES_VERSION "unknown"
#endif

namespace {

constexpr long long largestSerialNumber = 999999999999LL;  // twelve decimal digits
// The messages in `convert` and `ratedWatts` spell these upper bounds out as plain numbers (60,
// 86400, 100000), so a changed bound needs its message changed too.
constexpr double longestTimeoutSeconds = 60.0;
constexpr double longestIntervalSeconds = 24.0 * 3600.0;
constexpr double longestLockWaitSeconds = 24.0 * 3600.0;
constexpr double mostRatedWatts = 100000.0;

// What no request-reply protocol on a shared wire can rule out, said where
// --timeout is chosen.
const char* const replyTimingNote = R"(
Replies and requests are kept in step: the line is flushed before every
request, and after a failed one dtuctl waits until it has been quiet for a
whole response time-out. A reply later than that arrives during the next
request; a data block is taken only with its own serial and port number,
and each status run (status blocks carry neither) is read right after the
data runs of its blocks, so no reply fits the request after the one it was
sent for: it costs that request too. A status reply that the DTU holds back
past the whole exchange of the next request could still be taken for a
later status run of the same length, so choose --timeout longer than the
DTU's slowest answer.)";

// Some defaults are repeated here as prose, such as 6 for --status-every, and have to follow
// `RawOptions` when it changes. The timing note is appended rather than written in, because the
// subcommands' help ends with the same text.
const std::string helpFooter = R"(
With no command, dtuctl lists the plant as `list` does. --short only changes
the text listing; the JSON document always uses the long names. A refresh
reads the chosen microinverters in few requests (data blocks five at a time,
status blocks twenty at a time, across microinverters): with --serial only
their blocks, without it the whole plant. Values come only from a refresh's
reads of the data blocks (input registers); discovery's reads (holding
registers) only tell which microinverters and ports there are.

The plant cache: what discovery found (serial numbers, block addresses, port
numbers, each port's PV current reading, SunSpec values) is kept in
$XDG_CACHE_HOME/hoymiles-dtu/ (~/.cache/hoymiles-dtu/ when unset), one file
per device and unit, and the next run starts from it without discovery. Its
first refresh checks it: every block read must carry its microinverter's
serial number and port number, and a listing of the whole plant also reads
the block after the last one known. When a block is missing, carries another
microinverter or port, or a new one follows, dtuctl discovers the plant at
once and renews the cache. A damaged file, or one of another device, is
ignored with a note. --no-cache discovers and leaves the cache alone;
--rediscover discovers and renews it. on, off and limit check the blocks of
the microinverters they write before writing.

watch starts each refresh one --interval after the start of the one before,
so it lists at a steady beat. A refresh (and its listing) that takes longer
than the interval is followed by the next one at once, and the beat goes on
from that one's start: refreshes are late, never crowded or dropped. It
reads the status values (onOff, limitActivePower) at the first refresh and
every --status-every refreshes (default 6), the data values at every one;
the data age stays 0 between status reads while the data is read.

--device takes a serial device, also the pseudo-terminal that socat links to
a serial server's port, or tcp://HOST[:PORT] for a DTU that serves Modbus
TCP (port 502 unless given; an IPv6 address in brackets). Over Modbus TCP a
dropped connection is made again by the next refresh or write, and programs
that share the DTU take turns on a lock named after its address: a run
waits up to --lock-wait for another program's turn, then exits with status 1;
watch connects for each refresh and leaves the DTU to others in between.

The data age of a microinverter ("Microinverter Data Age", "dataAge") is 0
when its values are fresh and grows with every refresh that could not read
them.

Every listing starts with its time (ISO 8601 with the offset, also "time" in
JSON) and the plant totals of the microinverters listed: PV power now,
production today and in all. A value never read from the DTU is null in JSON.

dtuctl takes an exclusive lock (flock) on the serial line for each whole
operation: a list, on, off or limit for its run, watch for each refresh.
Other programs that take it (dtuctl, the service) wait their turn, up to
--lock-wait; when the wait ends, the message names the holder's process.

Discovery must find the whole plant: when a block of the DTU's map cannot be
read after retries, dtuctl exits with status 1 naming its address and the
cause, unless --allow-partial; watch then tries the discovery again at the
next interval.

When the DTU does not answer: a refresh takes the line for dead after two
requests in a row that got no byte at all, so a silent DTU costs two
response time-outs and two settles (2 s at the default 0.5 s) a refresh,
whatever the plant's size; a single lost reply costs only the
microinverters of its own blocks.
  list    exits with status 1 and a message instead of listing old values
          when no chosen microinverter was read whole; when only some were,
          it lists the plant (their data age tells which) and exits with
          status 1 naming them.
  on, off, limit
          stop at the first write that gets no answer, with status 1.
  watch   goes on, listing the plant with its rising data age (also with
          --json). Standard error gets one line when the DTU stops
          answering, a reminder after 10, 100, 1000, ... failed refreshes in
          a row and at least once an hour, and one line when it answers
          again. When the device is gone or its line failed (an unplugged
          adapter), watch closes it, and once the device is back opens it
          again and rediscovers the plant. An adapter plugged in again may
          get another name (/dev/ttyUSB1 for /dev/ttyUSB0); its link in
          /dev/serial/by-id/ stays the same, so give that as --device.
          Failed refreshes count towards --count. watch ends with status 0
          after --count refreshes or on Ctrl-C or SIGTERM, also during an
          outage; with status 3 when a rediscovered plant lacks a
          microinverter chosen with --serial. A DTU that is absent or
          silent when watch starts is waited for in the same way; nothing
          is listed until its plant has been discovered.
          Writing the listing fails (a full disk, a closed pipe): status 1.

limit --plant caps the whole plant: at 800W (or 0.8kW), or at 60% of its
rated power. The cap is shared out over the microinverters in proportion to
their rated power, in whole percent, so that their limits add up to at most
the cap; each limit written is printed with the watts it allows. A cap in
watts needs every microinverter's rated power: --rated-power SERIAL=W for
each (repeat it), or --rated-power-per-port W for those not named. A cap of
0, below 0 or above the plant's rated power is refused. The same options
show each microinverter's rated power in list and watch: "ratedPower" in
JSON, a "Microinverter Rated Power" line in the text listing.

Exit status:
  0  success
  1  the serial line or the connection could not be opened, or the DTU did
     not answer
  2  bad usage or a bad value
  3  a serial number given with --serial or --rated-power is not behind the DTU
  4  a microinverter refused a status write)" +
                               std::string(replyTimingNote);

// The text options as typed; converted and checked after CLI11 is done, so
// each bad value gets one message that names the option.
struct RawOptions {
  // Defaults are text as well: `capture_default_str` shows them in the help, and they pass through
  // the same checks as a typed value.
  std::string unit = "101";
  std::string baud = "9600";
  std::string parity = "N";
  // Empty means not given: `convert` then leaves the response time-out that the link settings came
  // with.
  std::string timeout;
  std::string lockWait = "10";
  std::vector<std::string> serials;
  std::string valueNames;
  // Has no default because watch requires it; for the other commands it stays empty and is not
  // converted.
  std::string interval;
  std::string count = "0";
  std::string statusEvery = "6";
  std::string percent;
  std::string plantTarget;
  std::vector<std::string> ratedPowers;
  std::string ratedPowerPerPort;
  std::string namesFile;
};

// Being [[noreturn]], it lets callers use a parsed value right after the check without an else
// branch. Anything that replaces `tools::die` here must not return either, or those callers would
// dereference an empty optional.
[[noreturn]] void usageError(const std::string& message) {
  tools::die(exitStatus::badUsage, message + "; run 'dtuctl --help' for usage");
}

// `option` serves the message alone. For --unit the bounds are 1 and 247, so text that does not
// parse within them is reported as "not a whole number from 1 to 247".
long long wholeNumberOption(const std::string& option, const std::string& text, long long min,
                            long long max) {
  auto value = tools::parseWholeNumber(text, min, max);
  if (!value) {
    usageError("bad value '" + text + "' for " + option + ": not a whole number from " +
               std::to_string(min) + " to " + std::to_string(max));
  }
  return *value;
}

// The names a listing can select: the data and status values' long names;
// a short name stands for its long name.
std::string longValueName(const std::string& typed) {
  // Grows by one name for each entry that did not match, so when the loop runs out it holds the
  // complete list for the message.
  std::string known;
  for (const auto& value : Port::valueNames()) {
    if (typed == value.name || typed == value.shortName) {
      return value.name;
    }
    known += (known.empty() ? "" : ", ") + value.name;
  }
  usageError("unknown value name '" + typed + "' for --params: use " + known);
}

// Splits at commas and keeps the order of first mention. An empty piece is an error, wherever it
// stands.
std::vector<std::string> valueNameList(const std::string& text) {
  std::vector<std::string> names;
  std::string::size_type start = 0;
  // The comparison is <= so that a trailing comma is noticed. With "onOff," (6 characters) the
  // first round takes "onOff" and sets `start` to 6; the second finds an empty piece at the end
  // and refuses it. With "onOff" `start` also becomes 6, which is past the size of 5, and the loop
  // ends.
  while (start <= text.size()) {
    const auto comma = std::min(text.find(',', start), text.size());
    const std::string typed = text.substr(start, comma - start);
    if (typed.empty()) {
      usageError("empty value name in --params '" + text + "'");
    }
    const std::string name = longValueName(typed);
    // Compared after the change to long names, so a value typed once short and once long is still
    // kept once.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
    start = comma + 1;
  }
  return names;
}

// Rated powers are watts of a microinverter's peak output: above 0, and
// below what any one microinverter delivers.
double ratedWatts(const std::string& option, const std::string& text) {
  auto watts = tools::parseDecimal(text, 0.0, mostRatedWatts);
  // The range handed to the parser starts at 0, so zero watts needs its own refusal. The empty
  // case is tested first because the second test reads the value.
  if (!watts || *watts <= 0.0) {
    usageError("bad value '" + text + "' for " + option +
               ": give watts above 0, at most 100000, such as 1600");
  }
  return *watts;
}

// Called for a limit command with a --plant target. It looks at `config.serials`, so the --serial
// values must have been converted before.
void convertPlantLimit(const RawOptions& raw, DtuctlConfig& config) {
  if (!raw.percent.empty()) {
    usageError("limit takes PERCENT or --plant, not both");
  }
  if (!config.serials.empty()) {
    usageError("--plant caps the whole plant and cannot go with --serial");
  }
  const auto target = plantControl::parsePlantTarget(raw.plantTarget);
  if (!target.value) {
    usageError("bad value for --plant: " + target.problem);
  }
  // A set `plantTarget` is what makes `writeStatus` plan a separate limit for each microinverter
  // instead of writing one percentage to them.
  config.plantTarget = target.value;
}

// Rated powers serve limit --plant, and list and watch show them.
void convertRatedPowers(const RawOptions& raw, DtuctlConfig& config) {
  // Both option forms count as given, and a plain `limit PERCENT` does not count as a use: it
  // writes a percentage and needs no watts. The test reads `config.command`, which must be settled
  // by now.
  const bool given = !raw.ratedPowers.empty() || !raw.ratedPowerPerPort.empty();
  const bool used = config.command == Command::list || config.command == Command::watch ||
                    (config.command == Command::limit && !raw.plantTarget.empty());
  if (given && !used) {
    usageError(
        "--rated-power and --rated-power-per-port only apply to limit --plant, list and "
        "watch");
  }
  for (const auto& entry : raw.ratedPowers) {
    // Splits at the first equals sign: "1234=1600" gives serial number 1234 and 1600 W. Each half
    // then goes through its own check, so the message tells which one was bad.
    const auto equals = entry.find('=');
    if (equals == std::string::npos) {
      usageError("bad value '" + entry + "' for --rated-power: give SERIAL=WATTS");
    }
    const long long serial =
        wholeNumberOption("--rated-power", entry.substr(0, equals), 0, largestSerialNumber);
    config.ratedPowers.setForMicroinverter(serial,
                                           ratedWatts("--rated-power", entry.substr(equals + 1)));
    // The serial numbers are also kept as a plain list, beside the watts, because the help
    // promises status 3 for one that is not behind the DTU, which cannot be known before the plant
    // is.
    config.ratedSerials.push_back(serial);
  }
  if (!raw.ratedPowerPerPort.empty()) {
    config.ratedPowers.setPerPort(ratedWatts("--rated-power-per-port", raw.ratedPowerPerPort));
  }
}

void readNamesOption(const std::string& file, DtuctlConfig& config) {
  if (file.empty()) {
    return;
  }
  // Opened just to find out whether it can be, so that an unreadable file is reported with the
  // system's reason; `readNamesFile` is given the path and not this stream.
  std::ifstream readable(file);
  if (!readable) {
    usageError("cannot read the names file " + file + ": " + std::strerror(errno));
  }
  const auto problems = readNamesFile(file, config.names);
  // One problem is enough to refuse the file, and the first is the one shown. The line number and
  // the key are left out of the message when the problem has none.
  if (!problems.empty()) {
    const auto& problem = problems.front();
    usageError("bad names file " + file +
               (problem.line > 0 ? ":" + std::to_string(problem.line) : "") + ": " +
               (problem.key.empty() ? "" : problem.key + ": ") + problem.what +
               " (a name is [microinverters.\"SERIAL\"] name = \"...\")");
  }
}

// The command that `typed` was most likely meant to be, or empty: one that
// it begins, or one a letter or two away.
std::string likelyCommand(const std::string& typed) {
  // The edit distance: how many letters must be added, dropped or replaced to turn `a` into `b`.
  // It keeps a single row of the usual table, where `row[j]` is the distance from the part of `a`
  // read so far to the first j letters of `b`. "wach" is 1 from "watch"; two swapped letters, as
  // in "lits" for "list", cost 2.
  const auto distance = [](const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
      row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
      // Holds the previous row's value one column to the left, which the single row has already
      // overwritten by the time it is needed.
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        // Saved before the next line overwrites it, since it is the diagonal of the following
        // column.
        const std::size_t above = row[j];
        // The cheapest of three steps: drop a letter of `a`, add a letter of `b`, or pair the two
        // letters, which is free when they are equal and costs 1 when not.
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  // More than two letters away is no likely mistake.
  std::string best;
  std::size_t bestDistance = 3;
  for (const std::string command : {"list", "watch", "on", "off", "limit"}) {
    // A beginning wins over a smaller distance found earlier: "of" is 1 away from "on", yet the
    // answer is "off". When two commands share the beginning, the order of the list decides, so
    // "li" gives "list". A single letter is too little to count as a beginning and is judged by
    // distance alone.
    if (typed.size() >= 2 && command.rfind(typed, 0) == 0) {
      return command;  // the beginning of one: "wat"
    }
    const std::size_t d = distance(typed, command);
    // Strictly less, so the starting value of 3 admits distances up to 2, and on a tie the command
    // earlier in the list stays.
    if (d < bestDistance) {
      best = command;
      bestDistance = d;
    }
  }
  return best;
}

// Relies on `config.command` being set already. Within it the order matters too: the serial
// numbers are converted before the --plant check that reads them.
void convert(const RawOptions& raw, DtuctlConfig& config) {
  config.link.unit = static_cast<int>(wholeNumberOption("--unit", raw.unit, 1, 247));
  config.link.baudRate = static_cast<int>(wholeNumberOption("--baud", raw.baud, 1, 4000000));
  // The length is tested first, so an empty text is refused before its first character is read.
  // Lower case is accepted and stored as upper case: "e" becomes E.
  if (raw.parity.size() != 1 || std::string("NEO").find(static_cast<char>(
                                    std::toupper(raw.parity[0]))) == std::string::npos) {
    usageError("bad value '" + raw.parity + "' for --parity: use N, E or O");
  }
  config.link.parity = static_cast<char>(std::toupper(raw.parity[0]));
  if (!raw.timeout.empty()) {
    auto seconds = tools::parseDecimal(raw.timeout, 0.0, longestTimeoutSeconds);
    // The parser's range begins at 0, so this comparison sets the real lower limit of one
    // millisecond.
    if (!seconds || *seconds < 0.001) {
      usageError("bad value '" + raw.timeout + "' for --timeout: give seconds from 0.001 to 60");
    }
    // The cast drops what is finer than a microsecond; 0.5 s becomes 500000.
    config.link.responseTimeout = std::chrono::microseconds(static_cast<long long>(*seconds * 1e6));
  }
  // Unlike the time-out, 0 is a valid value here.
  auto lockWait = tools::parseDecimal(raw.lockWait, 0.0, longestLockWaitSeconds);
  if (!lockWait) {
    usageError("bad value '" + raw.lockWait + "' for --lock-wait: give seconds from 0 to 86400");
  }
  config.lockWait = std::chrono::milliseconds(static_cast<long long>(*lockWait * 1000.0));
  // Asked after the unit, baud rate, parity and time-out are in place, so that the link settings
  // are judged as they will be used.
  const std::string problem = config.link.problem();
  if (!problem.empty()) {
    usageError("bad link settings: " + problem);
  }

  for (const auto& text : raw.serials) {
    const long long serial = wholeNumberOption("--serial", text, 0, largestSerialNumber);
    // Repeats are dropped because `writeStatus` makes one write for each entry: a serial number
    // given twice would be written twice.
    if (std::find(config.serials.begin(), config.serials.end(), serial) == config.serials.end()) {
      config.serials.push_back(serial);
    }
  }
  if (!raw.valueNames.empty()) {
    config.valueNames = valueNameList(raw.valueNames);
  }
  readNamesOption(raw.namesFile, config);

  // Converted for watch alone: the other commands have no --interval, and their empty text would
  // be refused as a bad value.
  if (config.command == Command::watch) {
    auto seconds = tools::parseDecimal(raw.interval, 0.0, longestIntervalSeconds);
    if (!seconds || *seconds < 0.01) {
      usageError("bad value '" + raw.interval +
                 "' for --interval: give seconds from 0.01 to 86400");
    }
    // Kept in whole milliseconds, the rest cut off: 0.0159 s becomes 15 ms. The lower limit of
    // 0.01 s keeps the result from being cut to zero.
    config.interval = std::chrono::milliseconds(static_cast<long long>(*seconds * 1000.0));
    // 0 stands for no limit: `watch` compares its refreshes with the count only when that is above
    // 0.
    config.count = wholeNumberOption("--count", raw.count, 0, 1000000000);
    // The minimum of 1 matters: `watch` takes the refresh number modulo this value, and 0 would be
    // a division by zero.
    config.statusEvery = wholeNumberOption("--status-every", raw.statusEvery, 1, 1000000);
  }
  convertRatedPowers(raw, config);
  // A --plant target is looked at first, so giving both forms reaches the "not both" message in
  // `convertPlantLimit`, and giving neither ends in the message about a missing PERCENT.
  if (config.command == Command::limit && !raw.plantTarget.empty()) {
    convertPlantLimit(raw, config);
  } else if (config.command == Command::limit) {
    if (raw.percent.empty()) {
      usageError("limit needs PERCENT, or --plant TARGET for the whole plant");
    }
    auto percent = tools::parseWholeNumber(raw.percent, 0, 100);
    if (!percent) {
      usageError("bad limit '" + raw.percent + "': PERCENT must be a whole number from 0 to 100");
    }
    config.limitPercent = static_cast<int>(*percent);
  }
}

}  // namespace

// Returns a status for help, version and the errors CLI11 finds, and a config otherwise. A bad
// value found after the parse does not return to the caller, because `usageError` ends the
// program.
ParseOutcome parseCommandLine(int argc, char** argv) {
  DtuctlConfig config;
  config.link.trace = false;
  // CLI11 keeps references to the variables bound below and fills them during `parse`, so `raw`,
  // `config` and `noCache` must live at least until then.
  RawOptions raw;

  CLI::App app{
      "Reads and controls the microinverters behind a Hoymiles DTU over Modbus RTU or TCP.",
      "dtuctl"};
  app.set_version_flag("--version", std::string("dtuctl ") + HOYMILES_VERSION);
  app.footer(helpFooter);
  // No command at all is allowed, which is how a bare `dtuctl` lists the plant; two commands in
  // one run are refused.
  app.require_subcommand(0, 1);

  app.add_option("--device", config.device,
                 "serial device of the RS-485 adapter, or tcp://HOST[:PORT] (Modbus TCP)")
      ->type_name("PATH")
      ->capture_default_str();
  app.add_option("--unit", raw.unit, "Modbus unit of the DTU (1-247)")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--baud", raw.baud, "baud rate of the serial line")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--parity", raw.parity, "parity of the serial line")
      ->type_name("N|E|O")
      ->capture_default_str();
  app.add_option("--timeout", raw.timeout,
                 "response time-out in seconds (default: the library's, 0.5); longer than the "
                 "DTU's slowest answer")
      ->type_name("SECONDS");
  app.add_option("--lock-wait", raw.lockWait,
                 "seconds to wait for another program to free the serial line")
      ->type_name("SECONDS")
      ->capture_default_str();
  app.add_flag("--allow-partial", config.allowPartial,
               "use the microinverters found when discovery stops early");
  // The option is worded as a negative and the config holds the positive `useCache`, so the flag
  // lands in a local and is turned round after the parse.
  bool noCache = false;
  app.add_flag("--no-cache", noCache,
               "discover the plant and neither read nor write the plant cache");
  app.add_flag("--rediscover", config.rediscover,
               "discover the plant even when it is cached, and renew the cache");
  app.add_flag("--trace", config.link.trace,
               "show every Modbus frame (on standard error with --json)");
  // An option bound to a vector would otherwise go on taking the arguments after it. With one
  // argument for each use, `limit --serial 1234 50` leaves the 50 for PERCENT; several serial
  // numbers need commas or a repeated option.
  app.add_option("--serial", raw.serials,
                 "act on this microinverter only; repeat it or separate with commas")
      ->type_name("S")
      ->delimiter(',')
      ->allow_extra_args(false);

  // For limit --plant, and for the listings' ratedPower.
  app.add_option("--rated-power", raw.ratedPowers,
                 "rated power of one microinverter (limit --plant, listings); repeat it")
      ->type_name("SERIAL=W")
      ->allow_extra_args(false);
  app.add_option("--rated-power-per-port", raw.ratedPowerPerPort,
                 "rated power of each port of the microinverters not named with --rated-power")
      ->type_name("W");
  app.add_option("--names", raw.namesFile,
                 "the microinverters' names from FILE's [microinverters.\"SERIAL\"] sections, "
                 "such as dtud's configuration (/etc/dtud/NAME.toml)")
      ->type_name("FILE");

  // Listing options live on the top level too, so `dtuctl --today` lists
  // like `dtuctl list --today`; subcommands hand unknown options up to it.
  std::vector<CLI::Option*> listingOptions = {
      app.add_flag("--json", config.json, "print one JSON document instead of the listing"),
      app.add_flag("--short", config.shortNames, "short value names in the listing"),
      app.add_flag("--today", config.today, "add each microinverter's production today"),
      app.add_flag("--total", config.total, "add each microinverter's total production"),
      app.add_option("--params", raw.valueNames, "list only these values (long or short names)")
          ->type_name("a,b,c"),
  };

  auto* list = app.add_subcommand("list", "read the plant once and list it (the default)");
  auto* watch = app.add_subcommand(
      "watch", "list the plant again every interval until Ctrl-C, through outages of the DTU");
  // The requirement holds only when watch is the command, so the other commands run without an
  // interval.
  watch->add_option("--interval", raw.interval, "seconds from one refresh's start to the next's")
      ->type_name("SECONDS")
      ->required();
  watch
      ->add_option("--status-every", raw.statusEvery,
                   "read the status values (onOff, limitActivePower) at every Nth refresh")
      ->type_name("N")
      ->capture_default_str();
  watch->add_option("--count", raw.count, "stop after N refreshes (default 0: run until Ctrl-C)")
      ->type_name("N")
      ->capture_default_str();
  auto* on = app.add_subcommand("on", "switch the microinverters on");
  auto* off = app.add_subcommand("off", "switch the microinverters off");
  auto* limit =
      app.add_subcommand("limit", "cap the active power at PERCENT (0-100) of the rated power");
  // Not marked as required, because --plant can take its place; `convert` sees to it that exactly
  // one of the two is given.
  limit->add_option("PERCENT", raw.percent, "share of the rated power, a whole number 0-100");
  limit
      ->add_option("--plant", raw.plantTarget,
                   "cap the whole plant instead: watts (800W) or a share of its rating (60%)")
      ->type_name("TARGET");
  // A subcommand's help shows the options it takes from the top level too.
  std::vector<const CLI::Option*> globalOptions;
  // Collected from the app itself, so a new top-level option shows up in the subcommands' help
  // without a second list to maintain. The loop has to come after the last top-level option is
  // added.
  for (const CLI::Option* option : app.get_options()) {
    const bool listing =
        std::find(listingOptions.begin(), listingOptions.end(), option) != listingOptions.end();
    if (!listing && option->get_name() != "--help" && option->get_name() != "--version") {
      globalOptions.push_back(option);
    }
  }
  const CLI::Formatter formatter;
  const std::string globalHelp = formatter.make_group("Global options", false, globalOptions);
  const std::string listingHelp = formatter.make_group(
      "Listing options", false, {listingOptions.begin(), listingOptions.end()});
  const std::string closing =
      std::string(replyTimingNote) +
      "\n\nSee 'dtuctl --help' for the data age, outages and exit statuses.";
  for (auto* subcommand : {list, watch, on, off, limit}) {
    // Passes options the subcommand does not know up to the app, so `dtuctl list --unit 5` works
    // like `dtuctl --unit 5 list`. It also lets `on --json` through the parse, which is why
    // listing options are refused separately once the command is known.
    subcommand->fallthrough();
    const bool lists = subcommand == list || subcommand == watch;
    subcommand->footer(globalHelp + (lists ? listingHelp : std::string()) + closing);
  }

  try {
    // The order of the handlers counts: the help, version and extras exceptions all derive from
    // `ParseError`, so the general handler must stay last or it would report a request for help as
    // bad usage.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Prints the help that was asked for and gives its status, which is success.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError& e) {
    // A word where a command stands is most often a command mistyped.
    const auto extras = app.remaining();
    // Tells a stray word from a stray option: what starts with a dash gets CLI11's own message
    // below. The emptiness test guards the look at the first character. For "wat" the answer is
    // "unknown command 'wat' (did you mean 'watch'?)".
    if (!extras.empty() && !extras.front().empty() && extras.front()[0] != '-') {
      const std::string meant = likelyCommand(extras.front());
      tools::printError("unknown command '" + extras.front() + "'" +
                        (meant.empty() ? std::string() : " (did you mean '" + meant + "'?)") +
                        "; the commands are list, watch, on, off and limit (run 'dtuctl --help' "
                        "for usage)");
      return exitStatus::badUsage;
    }
    tools::printError(std::string("bad usage: ") + e.what() + "; run 'dtuctl --help' for usage");
    return exitStatus::badUsage;
  } catch (const CLI::ParseError& e) {
    // CLI11's own statuses start at 100; ours say "bad usage" with 2.
    tools::printError(std::string("bad usage: ") + e.what() + "; run 'dtuctl --help' for usage");
    return exitStatus::badUsage;
  }

  // Neither `list` nor a missing command has a branch here: both leave the value the config
  // started with, so listing depends on that initial value being `Command::list`.
  if (watch->parsed()) {
    config.command = Command::watch;
  } else if (on->parsed()) {
    config.command = Command::on;
  } else if (off->parsed()) {
    config.command = Command::off;
  } else if (limit->parsed()) {
    config.command = Command::limit;
  }
  // The control commands print their confirmations as plain lines. If `on --json` were let
  // through, `run` would open a `JsonChannel` and those lines would go to standard error. Counting
  // uses of the option catches it whatever value it was given.
  if (config.command != Command::list && config.command != Command::watch) {
    for (const auto* option : listingOptions) {
      if (option->count() > 0) {
        usageError(option->get_name() + " only applies to list and watch");
      }
    }
  }
  config.useCache = !noCache;
  // The two contradict each other: one leaves the cache alone, the other renews it.
  if (noCache && config.rediscover) {
    usageError("--no-cache and --rediscover cannot go together");
  }
  // Must follow the choice of command above, which decides which options are converted and which
  // are refused.
  convert(raw, config);
  // Parsed here for its verdict alone, so a mistyped address fails as bad usage before any line is
  // opened; the config keeps the text as typed.
  const ParsedLinkAddress address = parseLinkAddress(config.device);
  if (!address.ok()) {
    usageError("bad value '" + config.device + "' for --device: " + address.problem);
  }
  return config;
}

// Writes a period as seconds with no more decimals than it needs: 6000 ms gives "6", 1500 ms
// "1.5". The period must not be negative, since the padding below counts on a remainder from 0 to
// 999.
std::string secondsText(std::chrono::milliseconds period) {
  const long long ms = period.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 and cutting the first digit keeps the leading zeros. For 1050 ms the remainder
    // 50 becomes "1050", then "050", and with its trailing zero removed gives "1.05" rather than
    // "1.5".
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    // Needs no test for an empty string: the remainder is not 0 here, so a digit other than zero
    // stops the loop.
    while (fraction.back() == '0') {
      fraction.pop_back();
    }
    text += "." + fraction;
  }
  return text;
}

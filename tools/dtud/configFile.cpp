/*
 * Turns TOML text, single settings and microinverter names into a DtudConfig, with one table of
 * settings behind both the TOML and the single-setting path. A key finds its table entry, the
 * value is read according to the entry's kind, checked further, and only then stored by the
 * entry's setter. Names of microinverters bypass the table and go to the service's names. Problems
 * are returned as a list, so a caller can report several at once. finishConfig has to run after
 * all values are in, because it compares settings with each other and fills in paths that depend
 * on them.
 */
#include "configFile.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <variant>

#include "common/namesFile.h"
#include "common/numbers.h"
#include "http/bearerToken.h"
#include "plantCache/plantCache.h"
#include "service/plainFile.h"

namespace {

// The kind decides which alternative of Value a setting carries: text a string, whole a long long,
// boolean a bool, seconds and number both a double. Those last two differ when read from text,
// where only number takes a minus sign.
enum class Kind { text, whole, seconds, boolean, number };

using Value = std::variant<std::string, long long, double, bool>;

// One row of the settings table. The key is the dotted path in the TOML file, and an empty option
// means the setting has no command line form. min and max bound the whole, seconds and number
// kinds; text and boolean rows carry 0, 0, which nothing reads.
struct Setting {
  const char* key;
  const char* option;
  const char* help;
  Kind kind;
  double min;
  double max;
  // Called only with a value of the row's kind that has passed extraCheck. Setters rely on that:
  // some take the first character of a text or dereference a parse result without testing it.
  std::function<void(DtudConfig&, const Value&)> set;
};

// Rounds to the nearest millisecond where a plain cast would cut: 0.0006 seconds becomes 1 ms, not
// 0. Anything under half a millisecond still becomes 0.
std::chrono::milliseconds millisecondsOf(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

// The link timeouts use this finer unit, so 0.0015 seconds stays 1500 microseconds instead of
// being rounded to whole milliseconds.
std::chrono::microseconds microsecondsOf(double seconds) {
  return std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

// Each of these readers throws std::bad_variant_access when the Value holds another type, so a
// setter must use the one that fits its row's kind.
const std::string& textOf(const Value& v) { return std::get<std::string>(v); }
// The narrowing loses nothing as long as a row's max fits an int; the largest in the table is
// 4000000.
int wholeOf(const Value& v) { return static_cast<int>(std::get<long long>(v)); }
double secondsOf(const Value& v) { return std::get<double>(v); }
bool boolOf(const Value& v) { return std::get<bool>(v); }
double numberOf(const Value& v) { return std::get<double>(v); }

// "116190000001=1600,116190000002=800": rated powers by serial number.
std::string readRatedPowers(const std::string& text, plantControl::RatedPowers* into) {
  // Returns an empty string on success, else the problem. With a null `into` the text is only
  // checked. Empty text has no entries and passes, and so does a comma at the very end, because
  // the loop stops once start reaches the size.
  std::string::size_type start = 0;
  while (start < text.size()) {
    // find gives npos after the last comma, and min turns that into the text's end. In the example
    // above the first comma is at 17, so the next entry starts at 18; it ends at 34, start becomes
    // 35 and the loop is over.
    const auto comma = std::min(text.find(',', start), text.size());
    const std::string entry = text.substr(start, comma - start);
    const auto equals = entry.find('=');
    const auto serial =
        tools::parseWholeNumber(entry.substr(0, std::min(equals, entry.size())), 0, 999999999999LL);
    // An entry without '=' gets no watts and is refused below; this also keeps equals + 1 from
    // being computed on npos.
    const auto watts = equals == std::string::npos
                           ? std::nullopt
                           : tools::parseDecimal(entry.substr(equals + 1), 0.0, 100000.0);
    // The range passed to parseDecimal begins at 0, so a rating of zero has to be turned away
    // here.
    if (!serial || !watts || *watts <= 0.0) {
      return "must be SERIAL=WATTS entries separated by commas, not '" + entry + "'";
    }
    // Entries ahead of a faulty one would already be stored by the time it is found. extraCheck
    // therefore runs the whole text with a null `into` before the setter runs it again to store.
    if (into != nullptr) {
      into->setForMicroinverter(*serial, *watts);
    }
    start = comma + 1;
  }
  return {};
}

// Built at the first call and constant from then on, so the pointers findSetting hands out stay
// valid. settingInfos lists the settings in this order. A key with a new section name must also be
// added to isSection, or walk refuses the section.
const std::vector<Setting>& settings() {
  static const std::vector<Setting> table = {
      {"id", "--id", "the DTU's id in every topic (required), e.g. the site's name", Kind::text, 0,
       0, [](DtudConfig& c, const Value& v) { c.mqtt.id = textOf(v); }},
      {"device", "--device",
       "the serial device (a /dev/serial/by-id/ link survives re-plugging), or tcp://HOST[:PORT]",
       Kind::text, 0, 0, [](DtudConfig& c, const Value& v) { c.service.device = textOf(v); }},
      {"interval", "--interval", "seconds between the starts of two refreshes", Kind::seconds, 0.05,
       86400,
       [](DtudConfig& c, const Value& v) { c.service.interval = millisecondsOf(secondsOf(v)); }},
      {"status_every", "--status-every",
       "read the status values at every Nth refresh and after every write", Kind::whole, 1, 1000000,
       [](DtudConfig& c, const Value& v) { c.service.statusEvery = wholeOf(v); }},
      {"verbose", "--verbose", "log a line for every refresh", Kind::boolean, 0, 0,
       [](DtudConfig& c, const Value& v) { c.verbose = boolOf(v); }},

      {"link.unit", "--unit", "the DTU's Modbus unit", Kind::whole, 1, 247,
       [](DtudConfig& c, const Value& v) { c.service.link.unit = wholeOf(v); }},
      {"link.baud", "--baud", "baud rate", Kind::whole, 1, 4000000,
       [](DtudConfig& c, const Value& v) { c.service.link.baudRate = wholeOf(v); }},
      {"link.parity", "--parity", "N, E or O", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) {
         // Lower case is accepted and stored as upper case, "e" as 'E'. Index 0 exists because
         // extraCheck lets only one-character texts through.
         c.service.link.parity = static_cast<char>(std::toupper(textOf(v)[0]));
       }},
      {"link.timeout", "--timeout", "seconds to wait for a reply", Kind::seconds, 0.001, 60,
       [](DtudConfig& c, const Value& v) {
         c.service.link.responseTimeout = microsecondsOf(secondsOf(v));
       }},
      {"link.byte_timeout", "--byte-timeout", "seconds of silence that end a reply", Kind::seconds,
       0.001, 60,
       [](DtudConfig& c, const Value& v) {
         c.service.link.byteTimeout = microsecondsOf(secondsOf(v));
       }},
      {"link.trace", "--trace", "the Modbus library's frame trace on standard output",
       Kind::boolean, 0, 0,
       [](DtudConfig& c, const Value& v) { c.service.link.trace = boolOf(v); }},

      {"commands.limit_interval", "--limit-interval",
       "seconds between two limit writes to one microinverter", Kind::seconds, 0, 86400,
       [](DtudConfig& c, const Value& v) {
         c.commands.limitInterval = millisecondsOf(secondsOf(v));
       }},

      {"commands.max_age", "--command-max-age",
       "seconds a command may wait before it is answered expired and not written", Kind::seconds, 1,
       86400,
       [](DtudConfig& c, const Value& v) { c.commands.maxAge = millisecondsOf(secondsOf(v)); }},

      {"mqtt.host", "--mqtt-host", "the broker's host", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.mqtt.host = textOf(v); }},
      {"mqtt.port", "--mqtt-port", "the broker's port", Kind::whole, 1, 65535,
       [](DtudConfig& c, const Value& v) { c.mqtt.port = wholeOf(v); }},
      {"mqtt.client_id", "--mqtt-client-id", "the MQTT client id (default dtud-<id>)", Kind::text,
       0, 0, [](DtudConfig& c, const Value& v) { c.mqtt.clientId = textOf(v); }},
      {"mqtt.keepalive", "--mqtt-keepalive", "seconds between keep-alive pings", Kind::whole, 5,
       3600, [](DtudConfig& c, const Value& v) { c.mqtt.keepalive = wholeOf(v); }},
      {"mqtt.base", "--mqtt-base", "the first level of every topic", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.mqtt.base = textOf(v); }},
      {"mqtt.retain", "--mqtt-retain", "retain the state topics", Kind::boolean, 0, 0,
       [](DtudConfig& c, const Value& v) { c.mqtt.retain = boolOf(v); }},
      {"mqtt.qos", "--mqtt-qos", "quality of service of every message", Kind::whole, 0, 2,
       [](DtudConfig& c, const Value& v) { c.mqtt.qos = wholeOf(v); }},
      {"mqtt.state_qos", "--mqtt-state-qos",
       "quality of service of the values, sent again with every refresh", Kind::whole, 0, 2,
       [](DtudConfig& c, const Value& v) { c.mqtt.stateQos = wholeOf(v); }},
      {"mqtt.value_topics", "--mqtt-value-topics",
       "each value on a topic of its own too, besides each microinverter's JSON state",
       Kind::boolean, 0, 0, [](DtudConfig& c, const Value& v) { c.mqtt.valueTopics = boolOf(v); }},
      {"mqtt.username", "--mqtt-username", "user name at the broker", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.mqtt.username = textOf(v); }},
      // A password on a command line is visible to every user: file only.
      {"mqtt.password", "", "password at the broker", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.mqtt.password = textOf(v); }},
      {"mqtt.password_file", "--mqtt-password-file", "a file whose first line is the password",
       Kind::text, 0, 0, [](DtudConfig& c, const Value& v) { c.mqtt.passwordFile = textOf(v); }},
      {"mqtt.ca_file", "--mqtt-ca-file", "CA certificate for TLS", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.mqtt.caFile = textOf(v); }},
      {"mqtt.ca_path", "--mqtt-ca-path", "directory of CA certificates for TLS", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.mqtt.caPath = textOf(v); }},
      {"mqtt.cert_file", "--mqtt-cert-file", "client certificate for TLS", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.mqtt.certFile = textOf(v); }},
      {"mqtt.key_file", "--mqtt-key-file", "client key for TLS", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.mqtt.keyFile = textOf(v); }},
      {"mqtt.tls_insecure", "--mqtt-tls-insecure", "skip the check of the broker's host name",
       Kind::boolean, 0, 0, [](DtudConfig& c, const Value& v) { c.mqtt.tlsInsecure = boolOf(v); }},
      {"mqtt.reconnect_min", "--mqtt-reconnect-min", "first pause before a reconnect, seconds",
       Kind::whole, 1, 3600,
       [](DtudConfig& c, const Value& v) { c.mqtt.reconnectMin = wholeOf(v); }},
      {"mqtt.reconnect_max", "--mqtt-reconnect-max", "longest pause before a reconnect, seconds",
       Kind::whole, 1, 3600,
       [](DtudConfig& c, const Value& v) { c.mqtt.reconnectMax = wholeOf(v); }},
      {"mqtt.answer_backlog", "--mqtt-answer-backlog",
       "answers to commands kept while the broker is away (the oldest go first)", Kind::whole, 1,
       1000000, [](DtudConfig& c, const Value& v) { c.mqtt.answerBacklog = wholeOf(v); }},

      {"homeassistant.discovery", "--discovery", "publish Home Assistant discovery configs",
       Kind::boolean, 0, 0, [](DtudConfig& c, const Value& v) { c.mqtt.discovery = boolOf(v); }},
      {"homeassistant.prefix", "--discovery-prefix", "Home Assistant's discovery prefix",
       Kind::text, 0, 0, [](DtudConfig& c, const Value& v) { c.mqtt.discoveryPrefix = textOf(v); }},
      {"homeassistant.port_entities", "--port-entities",
       "per-port entities (leave out on very large plants)", Kind::boolean, 0, 0,
       [](DtudConfig& c, const Value& v) { c.mqtt.portEntities = boolOf(v); }},

      // The HTTP side's settings.
      {"http.enabled", "--http", "serve the plant over HTTP", Kind::boolean, 0, 0,
       [](DtudConfig& c, const Value& v) { c.http.enabled = boolOf(v); }},
      {"http.listen", "--http-listen", "address to listen on", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.http.listen = textOf(v); }},
      {"http.port", "--http-port", "port to listen on", Kind::whole, 1, 65535,
       [](DtudConfig& c, const Value& v) { c.http.port = wholeOf(v); }},
      {"http.control", "--http-control", "take commands over HTTP", Kind::boolean, 0, 0,
       [](DtudConfig& c, const Value& v) { c.http.control = boolOf(v); }},
      {"http.token", "", "bearer token for commands", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.http.token = textOf(v); }},
      {"http.token_file", "--http-token-file", "a file whose first line is the token", Kind::text,
       0, 0, [](DtudConfig& c, const Value& v) { c.http.tokenFile = textOf(v); }},
      {"http.allow_origin", "--http-allow-origin",
       "the one other site (https://host:port) whose pages may call the API", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.http.allowOrigin = textOf(v); }},

      {"plant_cache", "--plant-cache",
       "the file that keeps the plant between starts, so that a restart needs no discovery "
       "(default: in systemd's StateDirectory, else dtuctl's plant cache of the device; \"\" "
       "discovers at every start)",
       Kind::text, 0, 0, [](DtudConfig& c, const Value& v) { c.plantCacheFile = textOf(v); }},

      {"history.file", "--history-file",
       "the SQLite file of the power history and the daily energy (default: history.sqlite in "
       "systemd's StateDirectory; \"\" keeps them in memory only)",
       Kind::text, 0, 0, [](DtudConfig& c, const Value& v) { c.historyFile = textOf(v); }},

      // Plant power control.
      {"plant.max_power", "--max-power", "cap the whole plant: watts (800W) or a share (60%)",
       Kind::text, 0, 0,
       [](DtudConfig& c,
          const Value&
              v) { c.plant.controller.cap = plantControl::parsePlantTarget(textOf(v)).value; }},
      {"plant.mode", "--plant-mode", "how a cap is shared out: strict or adaptive", Kind::text, 0,
       0,
       [](DtudConfig& c,
          const Value& v) { c.plant.controller.mode = *plantControl::parseMode(textOf(v)); }},
      {"plant.rated_power", "--rated-power",
       "rated power per microinverter: SERIAL=W, separated by commas", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { readRatedPowers(textOf(v), &c.service.ratedPowers); }},
      {"plant.rated_power_per_port", "--rated-power-per-port",
       "rated power of each port of the microinverters not named, W", Kind::number, 0.1, 100000,
       [](DtudConfig& c, const Value& v) { c.service.ratedPowers.setPerPort(numberOf(v)); }},
      {"plant.response_time", "--response-time",
       "seconds a microinverter may take to follow a new limit", Kind::seconds, 1, 600,
       [](DtudConfig& c, const Value& v) {
         // One setting feeds two places in different units: the controller takes seconds, the
         // commands milliseconds. Both have to be set here, or they would work with different
         // times for the same microinverter.
         c.plant.controller.response.responseTime = secondsOf(v);
         c.commands.followTime = millisecondsOf(secondsOf(v));
       }},
      {"plant.max_writes_per_hour", "--max-writes-per-hour",
       "limit writes the controller may give one microinverter in any hour (0: no budget)",
       Kind::whole, 0, 3600,
       [](DtudConfig& c, const Value& v) { c.plant.controller.maxWritesPerHour = wholeOf(v); }},
      {"plant.state_file", "--state-file",
       "where the cap, mode and zero export set by command are kept across restarts "
       "(default: plant-control.json in systemd's StateDirectory)",
       Kind::text, 0, 0, [](DtudConfig& c, const Value& v) {
         c.plant.stateFile = textOf(v);
         // Tells finishConfig that a path was given, even an empty one, so that its default under
         // the state directory does not replace it.
         c.stateFileGiven = true;
       }},
      {"zero_export.enabled", "--zero-export", "hold the grid power at its target", Kind::boolean,
       0, 0, [](DtudConfig& c, const Value& v) { c.zeroExportEnabled = boolOf(v); }},
      {"zero_export.meter_topic", "--meter-topic", "the grid meter's MQTT topic", Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.plant.meterTopic = textOf(v); }},
      {"zero_export.meter_field", "--meter-field",
       "the reading's field in a JSON message (power.total); empty: a plain number", Kind::text, 0,
       0, [](DtudConfig& c, const Value& v) { c.plant.controller.meterFieldPath = textOf(v); }},
      {"zero_export.meter_time_field", "--meter-time-field",
       "the field of a JSON meter message with the reading's time (seconds since 1970, or ISO "
       "8601); a reading the broker kept (retained) counts only with it",
       Kind::text, 0, 0,
       [](DtudConfig& c, const Value& v) { c.plant.controller.meterTimeFieldPath = textOf(v); }},
      {"zero_export.target", "--grid-target", "the grid power to hold, W, import positive",
       Kind::number, -100000, 100000,
       [](DtudConfig& c, const Value& v) { c.zeroExport.targetGridPower = numberOf(v); }},
      {"zero_export.hysteresis", "--grid-hysteresis", "W around the target left alone",
       Kind::number, 0, 100000,
       [](DtudConfig& c, const Value& v) { c.zeroExport.hysteresis = numberOf(v); }},
      {"zero_export.minimum_limit", "--minimum-limit",
       "no microinverter is limited below this, percent", Kind::whole, 0, 100,
       [](DtudConfig& c, const Value& v) { c.zeroExport.minimumLimitPercent = wholeOf(v); }},
      {"zero_export.maximum_total", "--maximum-total", "the most the plant may deliver, W",
       Kind::number, 1, 10000000,
       [](DtudConfig& c, const Value& v) { c.zeroExport.maximumTotal = numberOf(v); }},
      {"zero_export.rise_window", "--rise-window",
       "seconds of the house's load a rise looks back over: the plant rises only to its lowest",
       Kind::seconds, 0, 3600,
       [](DtudConfig& c, const Value& v) { c.zeroExport.riseWindow = secondsOf(v); }},
      {"zero_export.meter_timeout", "--meter-timeout",
       "seconds without a reading before the fallback", Kind::seconds, 1, 86400,
       [](DtudConfig& c, const Value& v) { c.zeroExport.meterTimeout = secondsOf(v); }},
      {"zero_export.fallback", "--fallback", "the plant's cap while the meter is silent",
       Kind::text, 0, 0,
       [](DtudConfig& c,
          const Value&
              v) { c.zeroExport.fallback = *plantControl::parsePlantTarget(textOf(v)).value; }},
  };
  return table;
}

// Compares the full dotted key, case included, and returns nullptr for an unknown one; callers
// must test for that. The pointer belongs to the static table.
const Setting* findSetting(const std::string& key) {
  for (const auto& setting : settings()) {
    if (key == setting.key) {
      return &setting;
    }
  }
  return nullptr;
}

// Words the kind and its range so that they fit after "must be " in a problem; settingInfos passes
// the same words on.
std::string kindText(const Setting& setting) {
  auto number = [](double v) {
    std::string text = std::to_string(v);
    // std::to_string writes six decimals, so 0.05 arrives as "0.050000" and leaves as "0.05".
    // 86400 becomes "86400." here and loses its point below. The point stops the search, which
    // keeps the zeros of the whole part.
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') {
      text.pop_back();
    }
    return text;
  };
  switch (setting.kind) {
    case Kind::text:
      return "a text";
    case Kind::whole:
      return "a whole number from " + number(setting.min) + " to " + number(setting.max);
    case Kind::seconds:
      return "seconds from " + number(setting.min) + " to " + number(setting.max);
    case Kind::boolean:
      return "true or false";
    case Kind::number:
      return "a number from " + number(setting.min) + " to " + number(setting.max);
  }
  return "a value";
}

bool hasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the casts, bytes from 0x80 up would be negative where char is signed and count as
    // below 0x20, so every name with a UTF-8 letter such as "ü" would be refused.
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
}

// The checks beyond the type: a value that the type allows but the setting not.
std::string extraCheck(const Setting& setting, const Value& value) {
  // Returns an empty string when the value may be stored. A setter that dereferences a parse
  // result needs its matching check here, made with the same parser.
  const std::string key = setting.key;
  if (key == "link.parity") {
    const std::string& text = textOf(value);
    // The size test comes first, so text[0] is looked at only when there is exactly one character.
    if (text.size() != 1 || std::string("NEOneo").find(text[0]) == std::string::npos) {
      return "must be N, E or O";
    }
  }
  // The parser's own words become the problem. The fallback's setter dereferences the parsed
  // value, which this check makes possible.
  if (key == "plant.max_power" || key == "zero_export.fallback") {
    const auto target = plantControl::parsePlantTarget(textOf(value));
    if (!target.value) {
      return target.problem;
    }
  }
  if (key == "plant.mode" && !plantControl::parseMode(textOf(value))) {
    return "must be strict or adaptive";
  }
  if (key == "plant.rated_power") {
    return readRatedPowers(textOf(value), nullptr);
  }
  // '+' and '#' are MQTT wildcards, and the meter has to be one definite topic. Empty is refused
  // because finishConfig takes an empty meter topic to mean that no meter is configured; leaving
  // the setting out says that.
  if (key == "zero_export.meter_topic" &&
      (textOf(value).empty() || textOf(value).find_first_of("+#") != std::string::npos)) {
    return "must be a topic without '+' or '#'";
  }
  // These three are single levels of topics. A '/' would split one into two levels: "house/roof"
  // as id would shift everything that follows it.
  if (key == "id" || key == "mqtt.base" || key == "homeassistant.prefix") {
    const std::string& text = textOf(value);
    if (text.empty()) {
      return "must not be empty";
    }
    if (text.find_first_of("/+#") != std::string::npos) {
      return "must not hold '/', '+' or '#' (it is one level of a topic)";
    }
    if (hasControlCharacter(text)) {
      return "must not hold control characters (it is one level of a topic)";
    }
  }
  if (key == "http.token") {
    const std::string problem = tokenProblem(textOf(value));
    if (!problem.empty()) {
      return problem;
    }
  }
  if (key == "http.allow_origin" && (hasControlCharacter(textOf(value)) ||
                                     textOf(value).find_first_of(" \t") != std::string::npos)) {
    // It goes into a response header as it is.
    return "must be one origin (https://host:port), without spaces or control characters";
  }
  return {};
}

// Reads a value given as text, as on a command line. `why` is written only on failure; kinds that
// do not fit break out of the switch to the common message at the end.
std::optional<Value> fromText(const Setting& setting, const std::string& text, std::string& why) {
  switch (setting.kind) {
    case Kind::text:
      return Value{text};
    case Kind::whole: {
      // The bounds are stored as doubles for all kinds; the rows of this kind have whole ones, so
      // the casts cut nothing off.
      auto number = tools::parseWholeNumber(text, static_cast<long long>(setting.min),
                                            static_cast<long long>(setting.max));
      if (number) {
        return Value{*number};
      }
      break;
    }
    case Kind::seconds: {
      // No sign is handled here, as no seconds row has a minimum below 0.
      auto number = tools::parseDecimal(text, setting.min, setting.max);
      if (number) {
        return Value{*number};
      }
      break;
    }
    case Kind::number: {
      // parseDecimal takes no sign; a target grid power may be negative.
      const bool negative = !text.empty() && text[0] == '-';
      // The sign is taken off, the rest is parsed up to the larger of the two bounds' magnitudes,
      // and the signed value is compared with the real range afterwards. For zero_export.target
      // "-250" gives 250, then -250, which fits. For zero_export.hysteresis "-5" also parses, but
      // -5 is below its minimum of 0.
      auto number = tools::parseDecimal(negative ? text.substr(1) : text, 0.0,
                                        std::max(std::abs(setting.min), std::abs(setting.max)));
      if (number) {
        const double value = negative ? -*number : *number;
        if (value >= setting.min && value <= setting.max) {
          return Value{value};
        }
      }
      break;
    }
    case Kind::boolean:
      // More words than TOML's true and false are taken, but only in lower case: "True" is
      // refused.
      if (text == "true" || text == "yes" || text == "on" || text == "1") {
        return Value{true};
      }
      if (text == "false" || text == "no" || text == "off" || text == "0") {
        return Value{false};
      }
      break;
  }
  // The message quotes the input. Text settings, passwords and tokens among them, have returned
  // above and so never appear in it.
  why = "must be " + kindText(setting) + ", not '" + text + "'";
  return std::nullopt;
}

// The TOML counterpart of fromText. value_exact does not convert, so a port written as "1883" in
// quotes is refused instead of being read as a number, and a whole setting does not take 5.0.
std::optional<Value> fromNode(const Setting& setting, const toml::node& node, std::string& why) {
  switch (setting.kind) {
    case Kind::text:
      if (auto text = node.value_exact<std::string>()) {
        return Value{*text};
      }
      break;
    case Kind::whole:
      if (auto number = node.value_exact<int64_t>()) {
        if (*number >= setting.min && *number <= setting.max) {
          return Value{static_cast<long long>(*number)};
        }
      }
      break;
    case Kind::number:
    case Kind::seconds: {
      std::optional<double> number;
      // TOML tells 5 and 5.0 apart as integer and float. Both are tried, so that `interval = 5`
      // works for a setting held as a double.
      if (auto whole = node.value_exact<int64_t>()) {
        number = static_cast<double>(*whole);
      } else if (auto decimal = node.value_exact<double>()) {
        number = *decimal;
      }
      // TOML also allows nan and inf. nan fails both comparisons and inf lies beyond the maximum,
      // so neither gets through.
      if (number && *number >= setting.min && *number <= setting.max) {
        return Value{*number};
      }
      break;
    }
    case Kind::boolean:
      if (auto flag = node.value_exact<bool>()) {
        return Value{*flag};
      }
      break;
  }
  why = "must be " + kindText(setting);
  return std::nullopt;
}

// Has to name every prefix used before a dot in the settings table. "microinverters" is absent
// because walk handles it by itself, its keys being serial numbers and not settings.
bool isSection(const std::string& key) {
  return key == "link" || key == "commands" || key == "mqtt" || key == "homeassistant" ||
         key == "http" || key == "history" || key == "plant" || key == "zero_export";
}

// Goes on after a problem, so one run reports all it finds, and settings without a problem are
// stored even when others fail. toml++ keeps a table sorted by key, so setters cannot count on the
// order of the file. The recursion goes one level deep, as sections are entered only from the top.
void walk(const toml::table& table, const std::string& prefix, DtudConfig& config,
          std::vector<ConfigProblem>& problems) {
  for (const auto& [name, node] : table) {
    const std::string key =
        prefix.empty() ? std::string(name.str()) : prefix + "." + std::string(name.str());
    const int line = static_cast<int>(node.source().begin.line);
    const Setting* setting = findSetting(key);
    // This table's keys are not in the settings table, so it must be caught before the section
    // test below, which would call it unknown. When the value is no table, control falls through
    // to the message that a section is needed.
    if (const toml::table* inner = node.as_table();
        inner != nullptr && prefix.empty() && key == "microinverters") {
      for (auto& problem : readNames(*inner, config.service.names)) {
        problems.push_back({problem.key, problem.line, problem.what});
      }
      continue;
    }
    if (const toml::table* inner = node.as_table()) {
      if (setting != nullptr) {
        // A setting written as a table: `host = { ... }` or a [mqtt.host] section.
        problems.push_back({key, line, "must be " + kindText(*setting) + ", not a table"});
        continue;
      }
      // Sections do not nest: [mqtt.extra] arrives with the prefix "mqtt" and is refused, as is a
      // top-level table with an unlisted name.
      if (!prefix.empty() || !isSection(key)) {
        problems.push_back({key, line, "unknown section; see dtud.example.toml"});
        continue;
      }
      walk(*inner, key, config, problems);
      continue;
    }
    // Separates two mistakes: `mqtt = 1` uses a section's name for a plain value, while an
    // unlisted key such as link.speed is simply unknown.
    if (setting == nullptr) {
      problems.push_back({key, line,
                          prefix.empty() && (isSection(key) || key == "microinverters")
                              ? "must be a section ([" + key + "] with its settings below it)"
                              : "unknown setting; see dtud.example.toml"});
      continue;
    }
    std::string why;
    auto value = fromNode(*setting, node, why);
    if (value) {
      why = extraCheck(*setting, *value);
    }
    // `why` alone decides from here on: fromNode fills it when there is no value, extraCheck when
    // the value is not allowed. If it is empty, value is certain to be set.
    if (!why.empty()) {
      problems.push_back({key, line, why});
      continue;
    }
    setting->set(config, *value);
  }
}

}  // namespace

// The settings table without its setters, with kind and range put into words. The lambda runs at
// the first call only; later calls return the same list.
const std::vector<SettingInfo>& settingInfos() {
  static const std::vector<SettingInfo> infos = [] {
    std::vector<SettingInfo> list;
    for (const auto& setting : settings()) {
      list.push_back({setting.key, setting.option, setting.help, kindText(setting)});
    }
    return list;
  }();
  return infos;
}

namespace {

// Parses with `parse` (a file or a text) and takes every setting of the table.
template <typename Parse>
std::vector<ConfigProblem> readConfig(Parse parse, DtudConfig& config) {
  std::vector<ConfigProblem> problems;
  toml::table table;
  // Broken TOML yields a single problem and leaves config untouched, since walk has not started.
  // toml++ also reports a file it cannot open this way. The problem has no key, as it belongs to
  // no setting, and describe then leaves that part out.
  try {
    table = parse();
  } catch (const toml::parse_error& error) {
    const std::string what(error.description());
    problems.push_back({"", static_cast<int>(error.source().begin.line), what});
    return problems;
  }
  walk(table, "", config, problems);
  return problems;
}

}  // namespace

// Stores over what config already holds, so defaults and earlier values stay for keys the file
// does not name. The result still needs finishConfig.
std::vector<ConfigProblem> readConfigFile(const std::string& path, DtudConfig& config) {
  if (isOtherThanPlainFile(path)) {
    // Reading a FIFO would wait for a writer for ever.
    return {{"", 0, "is not a plain file; give the path of the configuration file"}};
  }
  // The parse is passed as a lambda so that it runs inside readConfig's try block. Parsed out
  // here, a toml::parse_error would reach the caller as an exception.
  return readConfig([&] { return toml::parse_file(path); }, config);
}

std::vector<ConfigProblem> readConfigText(std::string_view text, DtudConfig& config) {
  return readConfig([&] { return toml::parse(text); }, config);
}

// Takes the same steps as walk does for one node, but from text. The key is the dotted one,
// "mqtt.port" and not "--mqtt-port"; settingInfos pairs the two. A later call overwrites what the
// file set. On a problem config stays as it was, and the line is 0 because no file is involved.
std::vector<ConfigProblem> applySetting(const std::string& key, const std::string& text,
                                        DtudConfig& config) {
  const Setting* setting = findSetting(key);
  if (setting == nullptr) {
    return {{key, 0, "unknown setting"}};
  }
  std::string why;
  auto value = fromText(*setting, text, why);
  if (value) {
    why = extraCheck(*setting, *value);
  }
  if (!why.empty()) {
    return {{key, 0, why}};
  }
  setting->set(config, *value);
  return {};
}

std::vector<ConfigProblem> applyName(const std::string& text, DtudConfig& config) {
  // The first '=' divides the text, so a name may contain more of them: "116190000001=A=B" gives
  // the name "A=B".
  const auto equals = text.find('=');
  const auto serial =
      tools::parseWholeNumber(text.substr(0, std::min(equals, text.size())), 1, 999999999999LL);
  // A serial number of 0 is refused as well, as the range starts at 1.
  if (equals == std::string::npos || !serial) {
    return {{"--name", 0,
             "must be SERIAL=NAME, such as 116190000001=\"Garage roof\", not '" + text + "'"}};
  }
  const std::string name = text.substr(equals + 1);
  const std::string problem = PlantNames::problemOf(name);
  if (!problem.empty()) {
    // problemOf's words continue the sentence begun here with the serial number.
    return {{"--name", 0, "the name of " + std::to_string(*serial) + " " + problem}};
  }
  config.service.names.set(*serial, name);
  return {};
}

// Call it once file, options and names are all in. The order inside matters: credential paths are
// expanded before the files are tested, and zero export is moved into the controller before the
// tests that read it there. It gathers problems to the end, and config is to be used only if the
// list comes back empty.
std::vector<ConfigProblem> finishConfig(DtudConfig& config) {
  std::vector<ConfigProblem> problems;
  if (config.mqtt.id.empty()) {
    problems.push_back({"id", 0,
                        "is required (id in the file, or --id): name this DTU, for example "
                        "after its site, so that several DTUs on one broker never share topics"});
  }
  // Secrets handed over by systemd's LoadCredential= are named "%d/NAME",
  // as in a unit file: the folder is the service's own credentials folder.
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  // Pointers into config, so that the loop replaces each path in place and the file tests below
  // see the final one.
  const std::pair<const char*, std::string*> secretFiles[] = {
      {"mqtt.password_file", &config.mqtt.passwordFile},
      {"mqtt.key_file", &config.mqtt.keyFile},
      {"http.token_file", &config.http.tokenFile}};
  for (const auto& [key, path] : secretFiles) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. Paths
    // without "%d/" are left alone.
    if (path->rfind("%d/", 0) != 0) {
      continue;
    }
    // An empty variable counts as unset; otherwise "%d/token" would turn into "/token" at the
    // root. When it is set, substr(2) drops only "%d" and keeps the slash that joins folder and
    // name.
    if (credentials == nullptr || *credentials == '\0') {
      problems.push_back({key, 0,
                          "names a credential (%d/...) but CREDENTIALS_DIRECTORY is not set; "
                          "give LoadCredential= in the unit, or the file's own path"});
      continue;
    }
    *path = std::string(credentials) + path->substr(2);
  }
  // Read at the start, and a FIFO or a device would hang it there.
  const std::pair<const char*, const std::string*> files[] = {
      {"mqtt.password_file", &config.mqtt.passwordFile},
      {"mqtt.key_file", &config.mqtt.keyFile},
      {"mqtt.cert_file", &config.mqtt.certFile},
      {"mqtt.ca_file", &config.mqtt.caFile},
      {"http.token_file", &config.http.tokenFile}};
  // mqtt.ca_path is not in this list because it names a directory, which is no plain file.
  for (const auto& [key, path] : files) {
    if (isOtherThanPlainFile(*path)) {
      problems.push_back({key, 0, "names " + *path + ", which is not a plain file"});
    }
  }
  if (config.mqtt.reconnectMax < config.mqtt.reconnectMin) {
    problems.push_back({"mqtt.reconnect_max", 0, "must not be below mqtt.reconnect_min"});
  }
  if (!config.mqtt.certFile.empty() && config.mqtt.caFile.empty() && config.mqtt.caPath.empty()) {
    problems.push_back({"mqtt.cert_file", 0, "needs mqtt.ca_file or mqtt.ca_path (TLS)"});
  }
  // Comparing the two empty() results is true when exactly one of the files is given; both or
  // neither pass.
  if (config.mqtt.certFile.empty() != config.mqtt.keyFile.empty()) {
    problems.push_back({"mqtt.key_file", 0, "mqtt.cert_file and mqtt.key_file go together"});
  }
  // Zero export is configured with a meter, and on from the start when
  // enabled; configured but off, a command may switch it on.
  auto& controller = config.plant.controller;
  if (config.zeroExportEnabled && config.plant.meterTopic.empty()) {
    problems.push_back({"zero_export.meter_topic", 0, "is needed for zero export"});
  }
  // The meter topic, not the enabled flag, decides whether the controller gets zero export
  // settings. With a topic and enabled = false they are there but switched off.
  if (!config.plant.meterTopic.empty()) {
    controller.zeroExport = config.zeroExport;
    controller.zeroExportOn = config.zeroExportEnabled;
    const std::string zero = plantControl::zeroExportSettingsProblem(config.zeroExport);
    if (!zero.empty()) {
      problems.push_back({"zero_export", 0, zero});
    }
  } else {
    // Without a meter topic the other zero_export values go no further than config.zeroExport. The
    // tests below look at the controller's copy and so skip zero export.
    controller.zeroExport.reset();
    controller.zeroExportOn = false;
  }
  // Settings that cannot work together, refused now rather than found
  // wanting at every decision.
  const char* ratingsNeeded =
      "; the DTU does not report rated powers: set plant.rated_power or "
      "plant.rated_power_per_port";
  // This only tells whether the settings gave ratings at all; which microinverters the plant
  // really has plays no part here.
  if (config.service.ratedPowers.empty()) {
    if (controller.zeroExport) {
      problems.push_back(
          {"zero_export.meter_topic", 0,
           std::string("zero export needs every microinverter's rated power") + ratingsNeeded});
    }
    // A cap as a share needs no ratings at this point: "60%" passes where "800W" is refused.
    if (controller.cap && controller.cap->unit == plantControl::PlantTarget::Unit::watts) {
      problems.push_back(
          {"plant.max_power", 0,
           std::string("a cap in W needs every microinverter's rated power") + ratingsNeeded});
    }
    if (controller.mode == plantControl::Mode::adaptive) {
      problems.push_back({"plant.mode", 0,
                          std::string("the adaptive mode needs every microinverter's rated power") +
                              ratingsNeeded});
    }
  }
  // Only a cap in percent can be compared with the minimum limit, which is a percentage too. A
  // minimum of 30 with a cap of 20% is refused, while equal values pass.
  if (controller.zeroExport && controller.cap &&
      controller.cap->unit == plantControl::PlantTarget::Unit::percent &&
      controller.zeroExport->minimumLimitPercent > controller.cap->value) {
    problems.push_back({"zero_export.minimum_limit", 0,
                        std::to_string(controller.zeroExport->minimumLimitPercent) +
                            " % is above the cap of " + controller.cap->text() +
                            ": no microinverter may be kept above the cap; lower it"});
  }
  // Where systemd gives the service a state directory, the plant control
  // keeps its commands' settings there unless told otherwise.
  const char* stateDirectory = std::getenv("STATE_DIRECTORY");
  // systemd separates several state directories with colons, and strcspn gives the length up to
  // the first one. "/var/lib/a:/var/lib/b" leads to "/var/lib/a/plant-control.json".
  if (!config.stateFileGiven && stateDirectory != nullptr && *stateDirectory != '\0') {
    const std::string first(stateDirectory, std::strcspn(stateDirectory, ":"));
    config.plant.stateFile = first + "/plant-control.json";
  }
  // Either source of the token satisfies this test; the token file is not opened here.
  if (config.http.control && config.http.token.empty() && config.http.tokenFile.empty()) {
    problems.push_back({"http.control", 0,
                        "needs http.token or http.token_file: commands over HTTP need a bearer "
                        "token"});
  }
  // Under systemd the unit's StateDirectory= keeps the history and the
  // plant across restarts and upgrades; $STATE_DIRECTORY names it (the
  // first, if several). Without it the plant is kept where dtuctl keeps it.
  const char* state = std::getenv("STATE_DIRECTORY");
  std::string stateFolder = state != nullptr ? state : "";
  // Without a colon find returns npos and substr keeps the whole text. An unset variable ends up
  // as an empty folder name, which the two defaults below test for.
  stateFolder = stateFolder.substr(0, stateFolder.find(':'));
  // Not given and given as "" are different things: only the former takes the default, while ""
  // stays and means no file. Without a state directory the default is "" as well.
  if (!config.historyFile) {
    config.historyFile = stateFolder.empty() ? "" : stateFolder + "/history.sqlite";
  }
  config.history.file = *config.historyFile;
  // The default name is made from the device and the Modbus unit, so it can be worked out only
  // when both have their final values.
  if (!config.plantCacheFile) {
    config.plantCacheFile =
        stateFolder.empty()
            ? PlantCache(config.service.device, config.service.link.unit).path()
            : stateFolder + "/" +
                  PlantCache::fileName(config.service.device, config.service.link.unit);
  }
  config.service.plantCacheFile = *config.plantCacheFile;
  // Checks the link settings as a whole; the table's ranges have looked at them only one by one.
  const std::string link = config.service.link.problem();
  if (!link.empty()) {
    problems.push_back({"link", 0, link});
  }
  return problems;
}

std::string describe(const std::string& file, const ConfigProblem& problem) {
  std::string text;
  if (!file.empty() && problem.line > 0) {
    text = file + ":" + std::to_string(problem.line) + ": ";
  } else if (!file.empty()) {
    text = file + ": ";
  }
  if (!problem.key.empty()) {
    text += problem.key + ": ";
  }
  return text + problem.what;
}

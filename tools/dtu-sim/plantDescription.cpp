/*
 * Turns the JSON text of a plant file into a checked PlantDescription, or throws
 * std::runtime_error with the reason. loadPlantFile reads the text and hands it to
 * parsePlantDescription, which has microinverterFrom check one list entry at a time. The rules
 * that span entries come on top of that: no serial number twice, and a port total that fits the
 * register map. defaultPlant fills its plant directly and passes through none of these checks.
 */
#include "plantDescription.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "simulator/dataBlock.h"
#include "simulator/registerModel.h"

namespace {

// The data blocks of a DTU's map end where its status blocks begin.
constexpr int mostPortsInTheMap = (sim::RegisterModel::statusBase - sim::RegisterModel::dataBase) /
                                  static_cast<int>(sim::DataBlock::size);
constexpr int mostPortsPerMicroinverter = 8;
// Keeps a port's power (0.1 W) and HM current (0.01 A) within their registers.
constexpr double mostRatedPower = 1000.0;
// The largest count that two 16-bit words can show when their decimal digits are joined: 65535 and
// 65535 read as 6553565535.
constexpr double mostTotalProduction = 6553565535.0;
constexpr double mostLagSeconds = 3600.0;

// Takes the index counted from 0 and names it from 1, so index 0 reads "microinverter 1". Because
// it does not return, callers may use the checked value right after it without an else.
[[noreturn]] void reject(std::size_t index, const std::string& why) {
  throw std::runtime_error("microinverter " + std::to_string(index + 1) + ": " + why);
}

// A JSON whole number within [min, max]; never narrowed to fit (2^32 + 1
// must not pass for 1).
std::optional<long long> wholeNumberIn(const nlohmann::json& value, long long min, long long max) {
  // The unsigned test must come first: is_number_integer() is also true for unsigned values, and
  // one above 2^63 - 1 would turn negative when read as int64.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Comparing with max in unsigned arithmetic first makes the cast to long long on the right
    // lossless. It needs a max that is not negative, since a negative one would become a huge
    // limit.
    if (number > static_cast<std::uint64_t>(max) || static_cast<long long>(number) < min) {
      return std::nullopt;
    }
    return static_cast<long long>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < min || number > max) {
      return std::nullopt;
    }
    return number;
  }
  // Reached by anything that is not stored as an integer, so 4.0 is refused as well as "4" and
  // null.
  return std::nullopt;
}

bool isTwelveDecimalDigits(const std::string& text) {
  if (text.size() != 12) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Checks the entry's shape and key names first, then the four required keys, then the optional
// ones, which keep the struct's defaults when absent. The first broken rule throws, so a message
// names one problem even if the entry has several.
MicroinverterDescription microinverterFrom(const nlohmann::json& entry, std::size_t index) {
  if (!entry.is_object()) {
    reject(index, "is not an object");
  }
  static const std::set<std::string> known = {"serialNumber",      "ports",           "series",
                                              "ratedPowerPerPort", "totalProduction", "limits",
                                              "lagSeconds",        "restarts"};
  // Without this a misspelt optional key, such as "lagSecond", would be passed over and the
  // default used with no word about it.
  for (const auto& item : entry.items()) {
    if (known.count(item.key()) == 0) {
      reject(index, "unknown key \"" + item.key() + "\"");
    }
  }
  MicroinverterDescription description;

  const auto serial = entry.find("serialNumber");
  // The order matters: the iterator may be dereferenced only after the end() test, and
  // get<std::string>() on a value of another type would throw the JSON library's own exception,
  // without the microinverter's number.
  if (serial == entry.end() || !serial->is_string() ||
      !isTwelveDecimalDigits(serial->get<std::string>())) {
    reject(index, "\"serialNumber\" must be a text of twelve decimal digits");
  }
  description.serialNumber = serial->get<std::string>();

  const auto ports = entry.find("ports");
  const auto portCount =
      ports == entry.end() ? std::nullopt : wholeNumberIn(*ports, 1, mostPortsPerMicroinverter);
  // Empty for a missing key, a wrong type and a number out of range alike, so one message covers
  // all three.
  if (!portCount) {
    reject(index, "\"ports\" must be a whole number from 1 to " +
                      std::to_string(mostPortsPerMicroinverter));
  }
  description.ports = static_cast<int>(*portCount);

  const auto series = entry.find("series");
  if (series == entry.end() || !series->is_string() || (*series != "MI" && *series != "HM")) {
    reject(index, "\"series\" must be \"MI\" or \"HM\"");
  }
  description.scale = *series == "MI" ? CurrentScale::mi : CurrentScale::hm;

  const auto rated = entry.find("ratedPowerPerPort");
  if (rated == entry.end() || !rated->is_number() || rated->get<double>() <= 0.0 ||
      rated->get<double>() > mostRatedPower) {
    reject(index, "\"ratedPowerPerPort\" must be a number of watts above 0 and at most 1000");
  }
  description.ratedPowerPerPort = rated->get<double>();

  const auto total = entry.find("totalProduction");
  if (total != entry.end()) {
    if (!total->is_number() || total->get<double>() < 0.0 ||
        total->get<double>() > mostTotalProduction) {
      reject(index, "\"totalProduction\" must be a number of Wh from 0 to 6553565535");
    }
    description.totalProduction = total->get<double>();
  }

  const auto limits = entry.find("limits");
  if (limits != entry.end()) {
    // A JSON value of another type compares unequal to a text, so 5 or null needs no type test and
    // ends in the reject below. Only a key left out gives the default.
    if (*limits == "obeys") {
      description.limitResponse = LimitResponse::obeys;
    } else if (*limits == "ignores") {
      description.limitResponse = LimitResponse::ignores;
    } else if (*limits == "keepsStatus") {
      description.limitResponse = LimitResponse::keepsStatus;
    } else {
      reject(index, "\"limits\" must be \"obeys\", \"ignores\" or \"keepsStatus\"");
    }
  }
  const auto lag = entry.find("lagSeconds");
  // An explicit 0 is stored as 0 and means no delay, whereas a missing key leaves the optional
  // unset.
  if (lag != entry.end()) {
    if (!lag->is_number() || lag->get<double>() < 0.0 || lag->get<double>() > mostLagSeconds) {
      reject(index, "\"lagSeconds\" must be a number of seconds from 0 to 3600");
    }
    description.lagSeconds = lag->get<double>();
  }
  const auto restarts = entry.find("restarts");
  if (restarts != entry.end()) {
    // The upper bound keeps the count within a 32-bit int for the cast below.
    const auto count = wholeNumberIn(*restarts, 0, 1000000000);
    if (!count) {
      reject(index, "\"restarts\" must be a whole number from 0");
    }
    description.restarts = static_cast<int>(*count);
  }
  return description;
}

}  // namespace

PlantDescription defaultPlant() {
  PlantDescription plant;
  // The values are matched to the struct's fields by position, so a field added or moved in
  // MicroinverterDescription must be followed here.
  plant.microinverters = {
      {"116190000001", 4, CurrentScale::hm, 375.0, 1234567.0, LimitResponse::obeys, std::nullopt,
       0},
      {"116190000002", 4, CurrentScale::hm, 375.0, 987654.0, LimitResponse::obeys, std::nullopt, 0},
      {"106190000003", 2, CurrentScale::mi, 300.0, 456789.0, LimitResponse::obeys, std::nullopt, 0},
  };
  return plant;
}

PlantDescription parsePlantDescription(const std::string& jsonText) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(jsonText);
  } catch (const nlohmann::json::parse_error& error) {
    throw std::runtime_error(std::string("not valid JSON: ") + error.what());
  }
  // operator[] on this non-const document would insert a missing key and throws on a value such as
  // a number, so is_object() and contains() have to be tested before it.
  if (!document.is_object() || !document.contains("microinverters") ||
      !document["microinverters"].is_array() || document["microinverters"].empty()) {
    throw std::runtime_error("it needs an object with a non-empty list \"microinverters\"");
  }
  PlantDescription plant;
  std::set<std::string> serials;
  int portCount = 0;
  const auto& list = document["microinverters"];
  for (std::size_t index = 0; index < list.size(); ++index) {
    auto microinverter = microinverterFrom(list[index], index);
    // The client groups ports by serial number: two microinverters with one
    // number would show as one.
    if (!serials.insert(microinverter.serialNumber).second) {
      reject(index, "serial number " + microinverter.serialNumber + " is already used");
    }
    portCount += microinverter.ports;
    plant.microinverters.push_back(std::move(microinverter));
  }
  // Tested after the loop so that the message can give the full total, not just the point where
  // the map ran out.
  if (portCount > mostPortsInTheMap) {
    throw std::runtime_error(std::to_string(portCount) + " ports do not fit the DTU's map: its " +
                             "data blocks end where the status blocks begin, after " +
                             std::to_string(mostPortsInTheMap) + " ports");
  }
  return plant;
}

PlantDescription loadPlantFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    throw std::runtime_error(std::string("cannot open it: ") + std::strerror(errno));
  }
  std::ostringstream text;
  // An empty file leaves the text empty, which the parser then refuses as invalid JSON.
  text << file.rdbuf();
  return parsePlantDescription(text.str());
}

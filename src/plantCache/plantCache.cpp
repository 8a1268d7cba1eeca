/*
 * Keeps a discovered plant as a JSON file and reads it back only if it fits the device and unit
 * asked for. The constructors settle the path, which may be empty; load() then finds nothing and
 * store() fails. load() checks in steps: readable JSON, format and version, device and unit, then
 * the plant itself in fromJson(). store() writes what toJson() builds to a temporary file and
 * renames it over the old one, so a reader sees either the old file or the new one. toJson() and
 * fromJson() must agree on the key names.
 */
#include "plantCache/plantCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hoymiles/registerMap.h"

namespace {

// Names the kind of file, so that a file of another program is not taken
// for one; the version changes with the layout.
const char* const formatName = "hoymiles-dtu plant";
constexpr int formatVersion = 1;

// Returns an empty text when neither variable holds an absolute path, which leaves the cache
// without a file.
std::string cacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // XDG_CACHE_HOME counts only as an absolute path; a relative one is ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg) + "/hoymiles-dtu";
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::string(home) + "/.cache/hoymiles-dtu";
  }
  return {};
}

// A file name for any link address: letters, digits, '.', '_' and '-' as
// they are, every other byte as %XX, so that two addresses never share one.
std::string fileNameOf(const std::string& device, int unit) {
  // As an example, device "dtu:502" with unit 1 gives "plant-dtu%3A502-unit1.json". A '%' in the
  // address is itself escaped, as %25, which keeps the names distinct.
  std::string name = "plant-";
  // Unsigned, because a negative char would be widened to eight hex digits and cut off by the
  // small buffer.
  for (unsigned char c : device) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      name += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      name += escaped;
    }
  }
  return name + "-unit" + std::to_string(unit) + ".json";
}

// Creates the folder and its missing parents, private to the user.
bool makeFolders(const std::string& folder) {
  // Works from the top down: "/home/u/.cache" tries "/home", then "/home/u", then the whole path,
  // when find() returns npos and ends the loop. The search starts past the leading slash, so the
  // root is not tried.
  for (std::string::size_type at = 1; at != std::string::npos;) {
    at = folder.find('/', at + 1);
    const std::string part = folder.substr(0, at);
    // EEXIST is the usual result for parents already there; their permissions are left alone, as
    // the mode applies only to folders made here.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return true;
}

nlohmann::json toJson(const KnownPlant& plant, const std::string& device, int unit) {
  nlohmann::json microinverters = nlohmann::json::array();
  for (const auto& microinverter : plant.microinverters) {
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& port : microinverter.ports) {
      ports.push_back({{"dataBlockAddress", port.dataBlockAddress},
                       {"portNumber", port.portNumber},
                       {"currentKept", port.currentKept},
                       {"currentFinal", port.currentFinal}});
    }
    microinverters.push_back({{"serialNumber", microinverter.serialNumber},
                              {"manufacturer", microinverter.manufacturer},
                              {"ports", ports}});
  }
  return {{"format", formatName},
          {"version", formatVersion},
          {"device", device},
          {"unit", unit},
          {"microinverters", microinverters}};
}

// A plant that discovery could have found: blocks of the DTU's map, each
// used once, every microinverter with a port.
std::optional<KnownPlant> fromJson(const nlohmann::json& document) {
  // A missing key or a wrong type throws from at() or get(), and load() catches it. A value that
  // does not fit rejects the whole document, so no partial plant is returned.
  KnownPlant plant;
  // Collected across all microinverters, so a block used by two of them is refused just like one
  // used twice within one.
  std::vector<int> addresses;
  for (const auto& entry : document.at("microinverters")) {
    KnownMicroinverter microinverter;
    microinverter.serialNumber = entry.at("serialNumber").get<long long>();
    microinverter.manufacturer = entry.at("manufacturer").get<std::string>();
    for (const auto& portEntry : entry.at("ports")) {
      KnownPort port;
      port.dataBlockAddress = portEntry.at("dataBlockAddress").get<int>();
      port.portNumber = portEntry.at("portNumber").get<uint16_t>();
      port.currentKept = portEntry.at("currentKept").get<std::string>();
      port.currentFinal = portEntry.at("currentFinal").get<bool>();
      const bool onTheMap = registerMap::isDataBlockAddress(port.dataBlockAddress);
      // A name outside this list makes load() refuse the file, so a new one has to be added here
      // before files hold it.
      const bool knownCurrent = port.currentKept.empty() || port.currentKept == "pvCurrentMI" ||
                                port.currentKept == "pvCurrentHM";
      if (!onTheMap || !knownCurrent ||
          std::find(addresses.begin(), addresses.end(), port.dataBlockAddress) != addresses.end()) {
        return std::nullopt;
      }
      addresses.push_back(port.dataBlockAddress);
      microinverter.ports.push_back(port);
    }
    if (microinverter.ports.empty() || microinverter.serialNumber < 0) {
      return std::nullopt;
    }
    plant.microinverters.push_back(std::move(microinverter));
  }
  if (plant.microinverters.empty()) {
    return std::nullopt;
  }
  return plant;
}

}  // namespace

PlantCache::PlantCache(std::string device, int unit) : device(std::move(device)), unit(unit) {
  const std::string folder = cacheFolder();
  if (!folder.empty()) {
    // The parameter was moved from in the initializer list, so the member must be read here.
    file = folder + "/" + fileNameOf(this->device, unit);
  }
}

PlantCache::PlantCache(std::string file, std::string device, int unit)
    : device(std::move(device)), unit(unit), file(std::move(file)) {}

std::string PlantCache::fileName(const std::string& device, int unit) {
  return fileNameOf(device, unit);
}

std::optional<KnownPlant> PlantCache::load(std::string& note) const {
  // Cleared first, so that no result and an empty note together mean that there was no file to
  // read.
  note.clear();
  if (file.empty()) {
    return std::nullopt;
  }
  std::ifstream in(file);
  if (!in) {
    // No cache yet: nothing to say.
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, unreadable text gives a discarded value, which the next line
  // tests.
  const auto document = nlohmann::json::parse(text.str(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    note = "the plant cache " + file + " is damaged";
    return std::nullopt;
  }
  if (document.value("format", std::string()) != formatName ||
      document.value("version", 0) != formatVersion) {
    note = "the plant cache " + file + " was not written by this version of dtuctl or dtud";
    return std::nullopt;
  }
  // The device is compared as text, so another spelling of the same address counts as another
  // device.
  if (document.value("device", std::string()) != device || document.value("unit", -1) != unit) {
    note = "the plant cache " + file + " belongs to another device or unit";
    return std::nullopt;
  }
  try {
    auto plant = fromJson(document);
    if (!plant) {
      note = "the plant cache " + file + " is damaged";
    }
    return plant;
  } catch (const nlohmann::json::exception&) {
    note = "the plant cache " + file + " is damaged";
    return std::nullopt;
  }
}

bool PlantCache::store(const KnownPlant& plant, std::string& problem) const {
  if (file.empty()) {
    problem = "no cache folder: neither XDG_CACHE_HOME nor HOME is set";
    return false;
  }
  // JSON objects keep their keys sorted, so an equal plant gives exactly the same text, which the
  // comparison below relies on.
  const std::string text = toJson(plant, device, unit).dump(1) + "\n";
  {
    // A plant as it was kept is not written again.
    std::ifstream in(file);
    std::stringstream kept;
    kept << in.rdbuf();
    if (in && kept.str() == text) {
      return true;
    }
  }
  // A bare file name lies in the working folder, which is there.
  const auto slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash);
  // For a file directly under the root the folder text is empty and there is nothing to make.
  if (slash != std::string::npos && slash > 0 && !makeFolders(folder)) {
    problem = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  // In the same folder as the target, because rename() replaces a file in one step only within a
  // file system. mkstemp() fills in the X's in place, so the string then holds the real name.
  std::string temporary = file + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    problem = "cannot write in " + folder + ": " + std::strerror(errno);
    return false;
  }
  bool written = true;
  // write() may take only part of the text: if 600 of 1000 bytes went out, the next round starts
  // at byte 600. An interrupted call is repeated, and a result of 0 counts as a failure, so the
  // loop cannot spin.
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    written = n > 0;
    done += written ? static_cast<std::size_t>(n) : 0;
  }
  const int error = errno;
  // The data has to reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  written = written && fsync(fd) == 0;
  // Closed whatever happened before, so the descriptor is not leaked; an error here can be a late
  // write error.
  if (close(fd) != 0) {
    written = false;
  }
  // After a failed write the rename is not tried, and the old file stays as it was.
  if (!written || rename(temporary.c_str(), file.c_str()) != 0) {
    problem = "cannot write " + file + ": " + std::strerror(written ? errno : error);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

/*
 * Turns the settings changed by command and the learned ratings into JSON text and back, and keeps
 * that text in a file. Reading goes from the file through the parser, which checks every entry it
 * takes and hands over a state only when all of them pass. Writing goes through a temporary file
 * that is synced and then renamed over the old one. Failures come back as text, and an empty text
 * means success. Nothing is shared between calls except the file itself.
 */
#include "plantControlService/controlStateFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace {

using Json = nlohmann::json;

// The longest state file taken: a handful of settings and one entry per
// microinverter.
constexpr std::size_t mostBytes = 1 << 20;

// Loops because write may take fewer bytes than it was given. On false, errno still holds the
// reason, which the caller reports.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// "state.json" gives ".", "/state.json" gives "/" and "/var/lib/state.json" gives "/var/lib".
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ControlState::operator==(const ControlState& other) const {
  if (cap != other.cap || mode != other.mode || zeroExport != other.zeroExport ||
      ratedPowers.size() != other.ratedPowers.size()) {
    return false;
  }
  // The sizes are equal here, so finding each of these serial numbers in the other map is enough;
  // no second pass the other way is needed.
  for (const auto& [serial, rating] : ratedPowers) {
    const auto found = other.ratedPowers.find(serial);
    if (found == other.ratedPowers.end() || found->second.watts != rating.watts ||
        found->second.configured != rating.configured) {
      return false;
    }
  }
  return true;
}

std::string controlStateText(const ControlState& state) {
  Json document = Json::object();
  // A setting that is absent gets no key at all, which the parser reads back as absent.
  const auto put = [&](const char* key, const std::optional<ControlState::Commanded>& setting) {
    if (setting) {
      document[key] = {{"value", setting->value}, {"configured", setting->configured}};
    }
  };
  put("cap", state.cap);
  put("mode", state.mode);
  put("zero_export", state.zeroExport);
  Json ratings = Json::object();
  for (const auto& [serial, rating] : state.ratedPowers) {
    ratings[std::to_string(serial)] = {{"learned", rating.watts},
                                       {"configured", rating.configured}};
  }
  if (!ratings.empty()) {
    document["rated_powers"] = std::move(ratings);
  }
  return document.dump(1) + "\n";
}

ControlStateRead parseControlState(const std::string& text) {
  ControlStateRead read;
  // The false turns exceptions off: a broken text comes back as a discarded value, tested next.
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    read.problem = "it is not a JSON object";
    return read;
  }
  // True for a key that is missing, since every setting is optional; false only after the problem
  // is set. The order of the checks matters: the type is tested before get, which throws on a
  // value that is not a string.
  const auto take = [&](const char* key, std::optional<ControlState::Commanded>& into,
                        bool (*valid)(const std::string&)) {
    if (!document.contains(key)) {
      return true;
    }
    // The document is const, where operator[] must not be used on a missing key; the test above
    // has to come first.
    const Json& entry = document[key];
    if (!entry.is_object() || !entry.contains("value") || !entry["value"].is_string() ||
        !entry.contains("configured") || !entry["configured"].is_string() ||
        !valid(entry["value"].get<std::string>())) {
      read.problem = std::string("its \"") + key + "\" is damaged";
      return false;
    }
    into = ControlState::Commanded{entry["value"].get<std::string>(),
                                   entry["configured"].get<std::string>()};
    return true;
  };
  const auto anyText = [](const std::string& value) { return !value.empty(); };
  const auto mode = [](const std::string& value) {
    return value == "strict" || value == "adaptive";
  };
  const auto onOff = [](const std::string& value) { return value == "on" || value == "off"; };
  // Filled apart from the result, so that a text found damaged halfway returns its problem with an
  // empty state, never with half the settings.
  ControlState state;
  if (!take("cap", state.cap, anyText) || !take("mode", state.mode, mode) ||
      !take("zero_export", state.zeroExport, onOff)) {
    return read;
  }
  if (document.contains("rated_powers")) {
    const Json& ratings = document["rated_powers"];
    if (!ratings.is_object()) {
      read.problem = "its \"rated_powers\" is damaged";
      return read;
    }
    for (const auto& [serial, entry] : ratings.items()) {
      long long number = 0;
      try {
        std::size_t used = 0;
        number = std::stoll(serial, &used);
        // stoll stops at the first character that is not a digit: "116x" gives 116 with 3 of 4
        // characters used, and is refused. The throw joins stoll's own exceptions for no number or
        // one out of range.
        if (used != serial.size() || number <= 0) {
          throw std::invalid_argument(serial);
        }
      } catch (const std::exception&) {
        read.problem = "its \"rated_powers\" names no serial number '" + serial + "'";
        return read;
      }
      if (!entry.is_object() || !entry.contains("learned") || !entry["learned"].is_number() ||
          !entry.contains("configured") || !entry["configured"].is_number() ||
          !(entry["learned"].get<double>() > 0.0) || !(entry["configured"].get<double>() > 0.0)) {
        read.problem = "its rated power of " + serial + " is damaged";
        return read;
      }
      state.ratedPowers[number] = {entry["learned"].get<double>(),
                                   entry["configured"].get<double>()};
    }
  }
  read.state = std::move(state);
  return read;
}

ControlStateRead readControlState(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    ControlStateRead read;
    // No file is no problem: it gives an empty state and an empty problem. Any other failure to
    // open is reported.
    if (errno != ENOENT) {
      read.problem = std::string("cannot read it: ") + std::strerror(errno);
    }
    return read;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (text.str().size() > mostBytes) {
    ControlStateRead read;
    read.problem = "it is larger than any state dtud writes";
    return read;
  }
  return parseControlState(text.str());
}

// The temporary's name is fixed by the path, so two calls for the same path must not overlap.
std::string writeControlState(const std::string& path, const ControlState& state) {
  const std::string temporary = path + ".new";
  // Truncating clears what an interrupted write may have left under this name. The file is
  // readable and writable by its owner alone, and the rename carries that over to the final file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return "cannot write " + temporary + ": " + std::strerror(errno);
  }
  // Synced before the rename: otherwise the new name could reach the disk ahead of the content,
  // and a power cut would leave an empty or partial file.
  const bool written = writeAll(fd, controlStateText(state)) && ::fsync(fd) == 0;
  // Saved at once, since close and unlink may change errno.
  const int error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return "cannot write " + temporary + ": " + std::strerror(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temporary.c_str());
    return "cannot replace " + path + ": " + std::strerror(renameError);
  }
  // The rename itself lasts only once the folder is synced.
  const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is not reported as a failure: the new file is already in place
  // under its name.
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return "";
}

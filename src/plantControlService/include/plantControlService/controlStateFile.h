#ifndef HOYMILES_CONTROL_LOOP_CONTROL_STATE_FILE_H
#define HOYMILES_CONTROL_LOOP_CONTROL_STATE_FILE_H

#include <map>
#include <optional>
#include <string>

#include "plantControl/responseWatch.h"

// What the plant control keeps across restarts and upgrades: the settings a
// command changed, each with the configuration's value when it did (so that
// a configuration edited since wins again), and the ratings learned beyond
// the configured ones. One small JSON file:
//   {"cap": {"value": "800 W", "configured": "none"},
//    "mode": {"value": "adaptive", "configured": "strict"},
//    "zero_export": {"value": "on", "configured": "off"},
//    "rated_powers": {"116190000001": {"learned": 1500, "configured": 1200}}}
struct ControlState {
  struct Commanded {
    std::string value;
    std::string configured;
    bool operator==(const Commanded& other) const {
      return value == other.value && configured == other.configured;
    }
    bool operator!=(const Commanded& other) const { return !(*this == other); }
  };
  std::optional<Commanded> cap;         // "800 W", "60 %" or "none"
  std::optional<Commanded> mode;        // "strict" or "adaptive"
  std::optional<Commanded> zeroExport;  // "on" or "off"
  std::map<long long, plantControl::ResponseWatch::LearnedRating> ratedPowers;

  bool operator==(const ControlState& other) const;
  bool operator!=(const ControlState& other) const { return !(*this == other); }
};

// The state in a file: none when there is no file; `problem` says why a
// file that is there was not taken (it cannot be read, or it is damaged).
struct ControlStateRead {
  ControlState state;
  std::string problem;
};
ControlStateRead readControlState(const std::string& path);

// The state as the file's text, and back; a text that is no such state is
// refused with the reason.
std::string controlStateText(const ControlState& state);
ControlStateRead parseControlState(const std::string& text);

// Writes the file atomically: a temporary file in the same folder, synced,
// then renamed over the old one, so that a crash or a power cut leaves the
// old state or the new, never half of one. Empty when written, else why not.
std::string writeControlState(const std::string& path, const ControlState& state);

#endif

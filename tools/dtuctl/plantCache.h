#ifndef HOYMILES_DTUCTL_PLANT_CACHE_H
#define HOYMILES_DTUCTL_PLANT_CACHE_H

#include <optional>
#include <string>

#include "knownPlant.h"

// The plant that discovery found on one link address and unit, kept in a
// file between runs so that a run can start without walking the DTU's map.
// The file lives in $XDG_CACHE_HOME/hoymiles-dtu (~/.cache/hoymiles-dtu when
// unset) and names the device and unit it belongs to.
class PlantCache {
 public:
  PlantCache(std::string device, int unit);

  // The file's path; empty when no cache folder can be named (no HOME).
  const std::string& path() const { return file; }

  // The plant kept, or nothing. A file that is damaged or belongs to
  // another device or unit is ignored; `note` then says why, in a few words.
  std::optional<KnownPlant> load(std::string& note) const;
  // Replaces the file at once and whole (a temporary file renamed over it).
  // False with `problem` set when it could not be written.
  bool store(const KnownPlant& plant, std::string& problem) const;

 private:
  std::string device;
  int unit;
  std::string file;
};

#endif

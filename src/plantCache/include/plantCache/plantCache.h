#ifndef HOYMILES_PLANT_CACHE_H
#define HOYMILES_PLANT_CACHE_H

#include <optional>
#include <string>

#include "hoymiles/knownPlant.h"

// The plant that discovery found on one link address and unit, kept in a
// file between runs so that a run can start without walking the DTU's map.
// The file names the device and unit it belongs to. dtuctl's lives in
// $XDG_CACHE_HOME/hoymiles-dtu (~/.cache/hoymiles-dtu when unset); dtud
// keeps its own in its state folder, or shares dtuctl's.
class PlantCache {
 public:
  // dtuctl's file for this device and unit.
  PlantCache(std::string device, int unit);
  // The file `file` for this device and unit; empty: none.
  PlantCache(std::string file, std::string device, int unit);

  // The file's path; empty when no cache folder can be named (no HOME).
  const std::string& path() const { return file; }
  // The name of the file of this device and unit in a cache folder.
  static std::string fileName(const std::string& device, int unit);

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

#ifndef HOYMILES_TOOLS_NAMES_FILE_H
#define HOYMILES_TOOLS_NAMES_FILE_H

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "plantJson/plantNames.h"

// The microinverters' names in a TOML file, the dtud configuration's own
// section (dtuctl reads it from the same file):
//   [microinverters."116190000001"]
//   name = "Garage roof"

struct NamesProblem {
  std::string key;  // "microinverters.116190000001.name"
  int line = 0;
  std::string what;
};

// Reads the [microinverters] section (its table) into `names`.
std::vector<NamesProblem> readNames(const toml::table& section, PlantNames& names);

// Reads the [microinverters] section of the file at `path`, leaving every
// other section alone; a file without one names nobody.
std::vector<NamesProblem> readNamesFile(const std::string& path, PlantNames& names);

#endif

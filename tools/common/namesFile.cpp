/*
 * Turns the TOML section of microinverter names into entries of a PlantNames and collects a
 * problem, with key and line, for everything it cannot use. readNamesFile parses the file, picks
 * out the section and hands it to readNames, which walks it entry by entry. A problem skips just
 * the entry or field it concerns, so good names are stored even when the returned list is not
 * empty.
 */
#include "common/namesFile.h"

#include "common/numbers.h"

std::vector<NamesProblem> readNames(const toml::table& section, PlantNames& names) {
  std::vector<NamesProblem> problems;
  for (const auto& [serialText, node] : section) {
    const std::string key = "microinverters." + std::string(serialText.str());
    const int line = static_cast<int>(node.source().begin.line);
    // At most twelve digits and not zero; "12a", "-5" and an empty key are refused.
    const auto serial = tools::parseWholeNumber(std::string(serialText.str()), 1, 999999999999LL);
    if (!serial) {
      problems.push_back({key, line,
                          "must be a microinverter's serial number, such as "
                          "[microinverters.\"116190000001\"]"});
      continue;
    }
    const toml::table* entry = node.as_table();
    if (entry == nullptr) {
      problems.push_back({key, line, "must be a section with the microinverter's name"});
      continue;
    }
    for (const auto& [field, value] : *entry) {
      const std::string fieldKey = key + "." + std::string(field.str());
      const int fieldLine = static_cast<int>(value.source().begin.line);
      if (field.str() != "name") {
        problems.push_back({fieldKey, fieldLine, "unknown setting; a microinverter has a name"});
        continue;
      }
      // value_exact does not convert, so name = 5 is a problem rather than the text "5".
      const auto name = value.value_exact<std::string>();
      if (!name) {
        problems.push_back({fieldKey, fieldLine, "must be a text"});
        continue;
      }
      const std::string problem = PlantNames::problemOf(*name);
      if (!problem.empty()) {
        problems.push_back({fieldKey, fieldLine, problem});
        continue;
      }
      names.set(*serial, *name);
    }
  }
  return problems;
}

std::vector<NamesProblem> readNamesFile(const std::string& path, PlantNames& names) {
  toml::table file;
  try {
    file = toml::parse_file(path);
  } catch (const toml::parse_error& error) {
    // A syntax error belongs to no setting, so its key is empty; names is left untouched.
    return {{"", static_cast<int>(error.source().begin.line), std::string(error.description())}};
  }
  const toml::node* section = file.get("microinverters");
  if (section == nullptr) {
    return {};
  }
  if (const toml::table* table = section->as_table()) {
    return readNames(*table, names);
  }
  return {{"microinverters", static_cast<int>(section->source().begin.line),
           "must be a section ([microinverters.\"SERIAL\"] with a name below it)"}};
}

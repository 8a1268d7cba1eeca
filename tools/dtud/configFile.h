#ifndef HOYMILES_DTUD_CONFIG_FILE_H
#define HOYMILES_DTUD_CONFIG_FILE_H

#include <string>
#include <string_view>
#include <vector>

#include "dtudConfig.h"

// Every setting of dtud once, with its key in the file ("mqtt.port"), its
// command-line option ("--mqtt-port") and its check, so that the file, the
// command line and --check-config agree.
struct SettingInfo {
  std::string key;
  std::string option;  // empty: file only (secrets stay off the command line)
  std::string help;
  std::string kind;  // "text", "whole number", "seconds", "true or false"
};
const std::vector<SettingInfo>& settingInfos();

// Reads a TOML file into `config`; what is wrong, with line and key.
std::vector<ConfigProblem> readConfigFile(const std::string& path, DtudConfig& config);

// The same for a file's text already in memory.
std::vector<ConfigProblem> readConfigText(std::string_view text, DtudConfig& config);

// A microinverter's name given as SERIAL=NAME (--name), as the file's
// [microinverters."SERIAL"] name.
std::vector<ConfigProblem> applyName(const std::string& text, DtudConfig& config);

// Applies one setting given as text (a command-line option's value).
std::vector<ConfigProblem> applySetting(const std::string& key, const std::string& text,
                                        DtudConfig& config);

// What a whole configuration still lacks (the id, ...), and derived values.
std::vector<ConfigProblem> finishConfig(DtudConfig& config);

// "FILE:LINE: key: what" for one problem.
std::string describe(const std::string& file, const ConfigProblem& problem);

#endif

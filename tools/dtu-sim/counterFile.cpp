/*
 * Converts the plant's counters to and from a JSON object keyed by serial number, each key holding
 * a list of [today, total] pairs. Reading checks the whole document before it returns anything,
 * and writing replaces the old file only when the new one is complete.
 */
#include "counterFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

Plant::Counters readCounterFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error(std::strerror(errno));
  }
  Plant::Counters counters;
  try {
    const auto document = nlohmann::json::parse(in);
    for (const auto& [serial, ports] : document.items()) {
      auto& kept = counters[serial];
      for (const auto& port : ports) {
        const double today = port.at(0).get<double>();
        const double total = port.at(1).get<double>();
        if (today < 0 || total < 0) {
          // Not a JSON exception, so it passes the handler below and keeps its own message.
          throw std::runtime_error("a negative counter");
        }
        kept.emplace_back(today, total);
      }
    }
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("not a document of counters");
  }
  return counters;
}

void writeCounterFile(const std::string& path, const Plant::Counters& counters) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [serial, ports] : counters) {
    auto& list = document[serial] = nlohmann::json::array();
    for (const auto& [today, total] : ports) {
      list.push_back({today, total});
    }
  }
  const std::string temporary = path + ".new";
  {
    // The inner block closes the stream before the rename. A failed write throws first and leaves
    // the old file untouched.
    std::ofstream out(temporary, std::ios::trunc);
    out << document.dump() << '\n';
    if (!out.flush()) {
      throw std::runtime_error(std::strerror(errno));
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    throw std::runtime_error(std::strerror(errno));
  }
}

#ifndef HOYMILES_PLANT_NAMES_H
#define HOYMILES_PLANT_NAMES_H

#include <map>
#include <string>

// The names an owner gives the microinverters ("Garage roof"), by serial
// number. The DTU knows none; every output shows them beside the serial
// number, which stays what identifies a microinverter.
class PlantNames {
 public:
  void set(long long serialNumber, std::string name) { names[serialNumber] = std::move(name); }
  // The name, or null when it has none.
  const std::string* find(long long serialNumber) const {
    const auto found = names.find(serialNumber);
    return found == names.end() ? nullptr : &found->second;
  }
  bool empty() const { return names.empty(); }

  // Why `name` cannot be a microinverter's name, or an empty text: it must
  // be 1 to 64 characters of UTF-8 text without control characters, since
  // it goes into Home Assistant, the page and metric labels.
  static std::string problemOf(const std::string& name);

 private:
  std::map<long long, std::string> names;
};

#endif

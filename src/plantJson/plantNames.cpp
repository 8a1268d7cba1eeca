#include "plantJson/plantNames.h"

std::string PlantNames::problemOf(const std::string& name) {
  if (name.empty()) {
    return "must not be empty";
  }
  std::size_t characters = 0;
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const std::size_t length = byte < 0x80         ? 1
                               : byte >> 5 == 0x6  ? 2
                               : byte >> 4 == 0xE  ? 3
                               : byte >> 3 == 0x1E ? 4
                                                   : 0;
    if (length == 0 || i + length > name.size()) {
      return "must be UTF-8 text";
    }
    for (std::size_t next = 1; next < length; ++next) {
      if ((static_cast<unsigned char>(name[i + next]) & 0xC0) != 0x80) {
        return "must be UTF-8 text";
      }
    }
    if (byte < 0x20 || byte == 0x7F) {
      return "must not hold control characters (a line break, a tab)";
    }
    i += length;
    ++characters;
  }
  if (characters > 64) {
    return "must be at most 64 characters";
  }
  return {};
}

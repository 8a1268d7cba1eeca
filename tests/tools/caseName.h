// The name of a table's case as a test name: its words in upper camel case
// ("a reply sent twice" gives AReplySentTwice), for gtest's parameter names.
#ifndef HOYMILES_TESTS_TOOLS_CASE_NAME_H
#define HOYMILES_TESTS_TOOLS_CASE_NAME_H

#include <cctype>
#include <string>

inline std::string caseNameOf(const std::string& words) {
  std::string name;
  bool upper = true;
  for (char c : words) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

#endif

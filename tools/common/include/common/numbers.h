#ifndef HOYMILES_TOOLS_NUMBERS_H
#define HOYMILES_TOOLS_NUMBERS_H

#include <optional>
#include <string>

namespace tools {

// Strict readers for numbers typed by a user: the whole text must be the
// number (no sign for whole numbers, no blanks, no trailing letters), and it
// must lie in [min, max]. Empty when it does not, so the caller can say
// which option was wrong.
std::optional<long long> parseWholeNumber(const std::string& text, long long min, long long max);
std::optional<double> parseDecimal(const std::string& text, double min, double max);

}  // namespace tools

#endif

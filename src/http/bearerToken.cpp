/*
 * Checks the Authorization header of a request against a configured secret, and loads that secret
 * from the first line of a file. A loaded line passes through the character check before it is
 * returned, and a header passes through the scheme comparison before its remainder is compared
 * with the secret. An empty secret admits nobody.
 */
#include "http/bearerToken.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "service/plainFile.h"

BearerToken::BearerToken(std::string secret) : secret(std::move(secret)) {}

bool equalInConstantTime(std::string_view a, std::string_view b) {
  // Every byte of `b` is looked at whatever the lengths, so the time says
  // nothing about where the first difference lies.
  unsigned difference = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // The modulo keeps the index inside `a` when `b` is longer: with 3 and 5 bytes, index 3 reads
    // a[0] again. The length mismatch has already set `difference`, so such a wrap cannot produce
    // a match.
    const unsigned char left = a.empty() ? 0 : static_cast<unsigned char>(a[i % a.size()]);
    difference |= left ^ static_cast<unsigned char>(b[i]);
  }
  return difference == 0 && !a.empty();
}

bool BearerToken::admits(std::string_view authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  // The length check must come first, because the loop reads seven characters of the header.
  if (secret.empty() || authorization.size() < scheme.size()) {
    return false;
  }
  // The scheme's name is case-insensitive; the token is not.
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = authorization[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const char expected = scheme[i];
    const char expectedLower =
        (expected >= 'A' && expected <= 'Z') ? static_cast<char>(expected - 'A' + 'a') : expected;
    if (lower != expectedLower) {
      return false;
    }
  }
  return equalInConstantTime(secret, authorization.substr(scheme.size()));
}

std::optional<std::string> readTokenFile(const std::string& path, std::string& error) {
  auto line = firstLineOf(path, error);
  if (!line) {
    return std::nullopt;
  }
  if (line->empty()) {
    error = "its first line is empty";
    return std::nullopt;
  }
  if (const std::string problem = tokenProblem(*line); !problem.empty()) {
    error = "its first line " + problem;
    return std::nullopt;
  }
  return line;
}

std::string tokenProblem(const std::string& token) {
  if (token.empty()) {
    return "is empty";
  }
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x21 to 0x7e pass.
    if (byte <= 0x20 || byte >= 0x7f) {
      return "holds a space, a control character or a character beyond ASCII; a token is "
             "visible ASCII characters only";
    }
  }
  return {};
}

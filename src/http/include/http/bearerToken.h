#ifndef HOYMILES_HTTP_BEARER_TOKEN_H
#define HOYMILES_HTTP_BEARER_TOKEN_H

#include <optional>
#include <string>
#include <string_view>

// The secret that a client must send as "Authorization: Bearer <token>"
// before it may give the plant a command. The secret itself never leaves
// this class: there is no accessor, and nothing prints it.
class BearerToken {
 public:
  // An empty secret admits nobody.
  explicit BearerToken(std::string secret);

  // True when `authorization` (the whole header value) carries the secret.
  // Takes the same time for every wrong token of a given length, so the
  // secret cannot be guessed one character at a time.
  bool admits(std::string_view authorization) const;

  bool empty() const { return secret.empty(); }

 private:
  std::string secret;
};

// Equal contents, compared without stopping at the first difference.
bool equalInConstantTime(std::string_view a, std::string_view b);

// Reads a token from a file such as a systemd credential: its first line,
// without the line end. Absent when the file cannot be read (or is no plain
// file) or the line is no token; `error` then says why.
std::optional<std::string> readTokenFile(const std::string& path, std::string& error);

// Why `token` cannot be a bearer token (one or more visible characters, no
// space or control character: the Authorization header carries it as it
// is); empty when it can.
std::string tokenProblem(const std::string& token);

#endif

// A fresh folder for a test's temporary files, under TMPDIR (default /tmp).
// Nothing is ever run from it: TMPDIR may be mounted noexec.
#ifndef HOYMILES_TESTS_TOOLS_SCRATCH_FOLDER_H
#define HOYMILES_TESTS_TOOLS_SCRATCH_FOLDER_H

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace scratch {

// Creates <TMPDIR>/<name>-XXXXXX and returns its path; throws when it cannot.
inline std::string makeFolder(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  return buffer.data();
}

}  // namespace scratch

#endif

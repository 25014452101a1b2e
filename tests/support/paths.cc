// The only translation unit that sees the two absolute paths: every other test source
// compiles to the same object in any clone, so the compiler cache serves them all.
#include "tests/support/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tallowmarch::testsupport {

const std::string& SourceDir() {
  static const std::string dir = TALLOWMARCH_SOURCE_DIR;
  return dir;
}

const std::string& BinaryDir() {
  static const std::string dir = TALLOWMARCH_BINARY_DIR;
  return dir;
}

std::string FindOnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + tool;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace tallowmarch::testsupport

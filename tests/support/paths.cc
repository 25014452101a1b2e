// The only translation unit that sees the two absolute paths: every other test source
// compiles to the same object in any clone, so the compiler cache serves them all.
#include "tests/support/paths.h"

namespace tallowmarch::testsupport {

const std::string& SourceDir() {
  static const std::string dir = TALLOWMARCH_SOURCE_DIR;
  return dir;
}

const std::string& BinaryDir() {
  static const std::string dir = TALLOWMARCH_BINARY_DIR;
  return dir;
}

}  // namespace tallowmarch::testsupport

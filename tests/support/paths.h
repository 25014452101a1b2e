// Where the tests find the source tree, the build tree and the tools on PATH.
#ifndef TALLOWMARCH_TESTS_SUPPORT_PATHS_H_
#define TALLOWMARCH_TESTS_SUPPORT_PATHS_H_

#include <string>

namespace tallowmarch::testsupport {

// The absolute path of the repository's root.
const std::string& SourceDir();
// The absolute path of the build directory (where tallowmarch-server is built).
const std::string& BinaryDir();
// The full path of an executable named tool in a directory of PATH (scripts/test puts
// .tools/bin there), or "" when there is none.
std::string FindOnPath(const std::string& tool);

}  // namespace tallowmarch::testsupport

#endif  // TALLOWMARCH_TESTS_SUPPORT_PATHS_H_

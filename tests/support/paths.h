// Where the tests find the source tree and the build tree.
#ifndef TALLOWMARCH_TESTS_SUPPORT_PATHS_H_
#define TALLOWMARCH_TESTS_SUPPORT_PATHS_H_

#include <string>

namespace tallowmarch::testsupport {

// The absolute path of the repository's root.
const std::string& SourceDir();
// The absolute path of the build directory (where tallowmarch-server is built).
const std::string& BinaryDir();

}  // namespace tallowmarch::testsupport

#endif  // TALLOWMARCH_TESTS_SUPPORT_PATHS_H_

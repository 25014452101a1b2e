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

// What a command run through the shell printed (stdout and stderr) and its exit status.
struct CommandOutput {
  int status = -1;
  std::string output;
};
// Runs tool (a path, as FindOnPath gives) with args in the shell, text on its standard input
// through a temporary file.
CommandOutput RunWithInput(const std::string& tool, const std::string& args,
                           const std::string& text);

}  // namespace tallowmarch::testsupport

#endif  // TALLOWMARCH_TESTS_SUPPORT_PATHS_H_

// The only translation unit that sees the two absolute paths: every other test source
// compiles to the same object in any clone, so the compiler cache serves them all.
#include "tests/support/paths.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

CommandOutput RunWithInput(const std::string& tool, const std::string& args,
                           const std::string& text) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("tm-input-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".txt");
  std::ofstream(file) << text;
  const std::string cmd = tool + " " + args + " < " + file.string() + " 2>&1";
  CommandOutput out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.output.append(buf, n);
    out.status = ::pclose(p);
  }
  std::filesystem::remove(file);
  return out;
}

}  // namespace tallowmarch::testsupport

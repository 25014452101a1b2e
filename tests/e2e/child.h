// A child process for the end-to-end tests that run more than the server: the agent, a
// broker's command-line clients, a reference exporter.
#ifndef TALLOWMARCH_TESTS_E2E_CHILD_H_
#define TALLOWMARCH_TESTS_E2E_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {

// The whole content of a file, or "" when it cannot be read.
std::string readAll(const std::string& path);

// A child process with its standard output in a file, its standard error captured apart.
// Its environment is this process's without the AGENT_ variables (the agent's settings come
// only from the test), plus env. Killed (SIGKILL) when destroyed if it still runs.
class Child {
 public:
  Child(const std::vector<std::string>& args, const Env& env, const std::string& outPath,
        const std::string& errPath);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void Kill();
  // The exit status (128 + signal for a killed one), or nullopt while it runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  std::string Out() const { return readAll(outPath_); }
  std::string Err() const { return readAll(errPath_); }
  // Waits until the standard error holds needle after `from` bytes.
  bool WaitForErr(const std::string& needle, std::chrono::milliseconds limit, size_t from = 0);

 private:
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tallowmarch::e2e

#endif  // TALLOWMARCH_TESTS_E2E_CHILD_H_

// Small helpers shared by the fuzz targets.
#ifndef TALLOWMARCH_FUZZ_FUZZ_UTIL_H_
#define TALLOWMARCH_FUZZ_FUZZ_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/log/log_internal.h"

namespace tallowmarch::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits text at its first line feed: the line before it and everything after it (the
// whole text and "" when there is none). Seeds stay readable as plain text files.
inline std::pair<std::string_view, std::string_view> SplitLine(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, std::string_view()};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

// A broken invariant: say which and abort, so libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

#define TM_FUZZ_CHECK(cond)                        \
  do {                                             \
    if (!(cond)) ::tallowmarch::fuzz::Fail(#cond); \
  } while (0)

// Keeps the process log out of the fuzzer's output while it lives: code under test logs
// every refusal, and a line per execution would swamp libFuzzer's own reports.
class QuietLog final : private log::internal::Sink {
 public:
  QuietLog() { log::internal::SetSink(this); }

 private:
  void WriteLine(std::string_view) override {}
};

}  // namespace tallowmarch::fuzz

#endif  // TALLOWMARCH_FUZZ_FUZZ_UTIL_H_

// Reading the log in tests: while a LogCapture lives, the process log goes to it instead of
// standard error. Test-only (tm_log_testing).
#ifndef TALLOWMARCH_PLATFORM_LOG_TESTING_CAPTURE_H_
#define TALLOWMARCH_PLATFORM_LOG_TESTING_CAPTURE_H_

#include <mutex>
#include <string>
#include <string_view>

#include "platform/log/log_internal.h"

namespace tallowmarch::log::testing {

// Captures every line logged from construction to Stop() or destruction, from any thread.
// Captures nest: an inner one takes the lines while it lives, then the outer one again.
// Thread-safe.
class LogCapture final : private internal::Sink {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Puts the previous destination back; later lines are no longer captured. Idempotent.
  void Stop();
  // Everything captured so far.
  std::string Text() const;
  // The number of captured lines that contain needle.
  int Count(std::string_view needle) const;

 private:
  void WriteLine(std::string_view line) override;

  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
  bool active_ = false;
  internal::Sink* previous_ = nullptr;
};

}  // namespace tallowmarch::log::testing

#endif  // TALLOWMARCH_PLATFORM_LOG_TESTING_CAPTURE_H_

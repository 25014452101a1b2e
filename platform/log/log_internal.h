// The seam that lets a test read the log: a sink that receives whole lines in place of
// standard error. Not for product code; platform/log/testing/capture.h wraps it for tests.
#ifndef TALLOWMARCH_PLATFORM_LOG_LOG_INTERNAL_H_
#define TALLOWMARCH_PLATFORM_LOG_LOG_INTERNAL_H_

#include <string_view>

namespace tallowmarch::log::internal {

// Receives each line, newline included, with the logger's line lock held: lines arrive
// whole and one at a time. WriteLine must not log.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Sends every later line to sink instead of standard error (nullptr: back to standard
// error) and returns the sink that was set before. The sink must outlive its use.
Sink* SetSink(Sink* sink);

}  // namespace tallowmarch::log::internal

#endif  // TALLOWMARCH_PLATFORM_LOG_LOG_INTERNAL_H_

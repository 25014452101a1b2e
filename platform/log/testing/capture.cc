/*
 * Collects log lines in memory by acting as the log's sink, and puts the earlier sink back on Stop
 * or destruction.
 */
#include "platform/log/testing/capture.h"

namespace tallowmarch::log::testing {

// previous_ is the last member, so mu_ and text_ exist before another thread's line can arrive.
LogCapture::LogCapture() : active_(true), previous_(internal::SetSink(this)) {}

LogCapture::~LogCapture() { Stop(); }

void LogCapture::Stop() {
  if (!active_) return;
  active_ = false;
  internal::SetSink(previous_);
}

std::string LogCapture::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

int LogCapture::Count(std::string_view needle) const {
  // Searches a copy, so logging threads aren't held up meanwhile.
  std::string text = Text();
  int n = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.find(needle) != std::string_view::npos) ++n;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return n;
}

void LogCapture::WriteLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  text_.append(line);
}

}  // namespace tallowmarch::log::testing

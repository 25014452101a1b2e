// Test helper: sends the process's standard error (the log) to a temporary file while it
// lives, so a test can read the lines logged in between.
#ifndef TALLOWMARCH_SERVER_WEBSOCKET_HUB_STDERR_CAPTURE_H_
#define TALLOWMARCH_SERVER_WEBSOCKET_HUB_STDERR_CAPTURE_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tallowmarch::hub {

class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/tm_stderr_XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) std::abort();
    path_ = path;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    Stop();
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts standard error back; later lines are no longer captured. Idempotent.
  void Stop() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  // Everything captured so far.
  std::string Text() const {
    std::ifstream in(path_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The number of captured lines that contain needle.
  int Count(std::string_view needle) const {
    std::istringstream in(Text());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace tallowmarch::hub

#endif  // TALLOWMARCH_SERVER_WEBSOCKET_HUB_STDERR_CAPTURE_H_

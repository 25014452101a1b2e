// Counting what a bounded queue refuses, and logging it at most once a second so that a
// flood costs one log line per second rather than one per item.
#ifndef TALLOWMARCH_PLATFORM_LOG_DROP_COUNTER_H_
#define TALLOWMARCH_PLATFORM_LOG_DROP_COUNTER_H_

#include <chrono>
#include <cstdint>

namespace tallowmarch::log {

// Not thread-safe: one caller at a time (a transport's single reader, say).
//
//   if (uint64_t n = drops_.Count()) TM_LOG("[udp] file d'attente pleine: {} datagrammes ignorés",
//   n);
class DropCounter {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts one drop. Returns the number to log now, this one included, when no line was
  // logged in the last second; otherwise 0, and the drop waits for the next line.
  uint64_t Count(Clock::time_point now = Clock::now()) {
    ++unreported_;
    if (logged_ && now - last_ < std::chrono::seconds(1)) return 0;
    logged_ = true;
    last_ = now;
    uint64_t n = unreported_;
    unreported_ = 0;
    return n;
  }

 private:
  uint64_t unreported_ = 0;
  bool logged_ = false;
  Clock::time_point last_{};
};

}  // namespace tallowmarch::log

#endif  // TALLOWMARCH_PLATFORM_LOG_DROP_COUNTER_H_

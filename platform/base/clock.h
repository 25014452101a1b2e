// "Now", in one place: the wall clock in whole Unix seconds and a monotonic clock, behind a
// seam that a component takes as a parameter, so that a test can hand it a clock of its own
// (a jump forward, a jump back, a day that passes in a microsecond).
#ifndef TALLOWMARCH_PLATFORM_BASE_CLOCK_H_
#define TALLOWMARCH_PLATFORM_BASE_CLOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace tallowmarch {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch by the wall clock, which may jump either way.
  virtual int64_t UnixNow() const = 0;
  // A clock that never jumps, for durations and deadlines.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

// The machine's clocks. Lives as long as the process.
inline const Clock& SystemClock() {
  class System final : public Clock {
   public:
    int64_t UnixNow() const override { return static_cast<int64_t>(std::time(nullptr)); }
    std::chrono::steady_clock::time_point SteadyNow() const override {
      return std::chrono::steady_clock::now();
    }
  };
  static const System clock;
  return clock;
}

// A clock that moves only when told, for tests. Safe to read from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unixNow = 0) : unix_(unixNow) {}
  int64_t UnixNow() const override { return unix_.load(); }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_.load()));
  }
  // Moves both clocks on by d, as time passing does.
  void Advance(std::chrono::seconds d) {
    unix_ += d.count();
    steady_ += std::chrono::nanoseconds(d).count();
  }
  // Sets the wall clock alone, as an NTP step or a wrong real-time clock does.
  void SetUnix(int64_t unixNow) { unix_ = unixNow; }

 private:
  std::atomic<int64_t> unix_;
  std::atomic<int64_t> steady_{0};
};

}  // namespace tallowmarch

#endif  // TALLOWMARCH_PLATFORM_BASE_CLOCK_H_

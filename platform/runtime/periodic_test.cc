/*
 * Checks the deadline arithmetic on fixed time points, then the scheduling itself on a real
 * runtime, with a job that is slower than its period and throws on every second run.
 */
#include "platform/runtime/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/runtime/runtime.h"

namespace tallowmarch::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(PeriodicTest, NextDeadlineDropsMissedPeriods) {
  const steady_clock::time_point t0{};
  const auto p = milliseconds(100);
  struct Case {
    const char* name;
    milliseconds endedAt;  // after t0, the deadline of the run
    milliseconds want;     // the next deadline after t0
  } cases[] = {
      {"quick run keeps the grid", milliseconds(5), milliseconds(100)},
      {"run ending on the next boundary", milliseconds(100), milliseconds(100)},
      {"run ending inside the next period", milliseconds(150), milliseconds(100)},
      {"run ending a whole period late", milliseconds(200), milliseconds(200)},
      {"run ending several periods late", milliseconds(570), milliseconds(500)},
  };
  // In the 570 ms row the deadline starts at 100 and advances while one more period still fits,
  // stopping at 500 because 600 is past 570.
  for (const Case& c : cases) {
    EXPECT_EQ(internal::NextDeadline(t0, p, t0 + c.endedAt), t0 + c.want) << c.name;
  }
}

TEST(PeriodicTest, RunsRepeatedlyWithoutOverlapAndSurvivesExceptions) {
  // Four pool threads leave room for runs to overlap if the schedule let them.
  Runtime rt(1, 4);
  rt.Start();
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  StartPeriodic(rt, "test job", milliseconds(5), [&] {
    // fetch_add returns the count before this run, so anything but 0 means another run is still
    // inside.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Slower than the period: without the rule the pool would run it side by side.
    std::this_thread::sleep_for(milliseconds(12));
    inside.fetch_sub(1);
    int n;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = ++runs;
    }
    cv.notify_all();
    // Thrown after the run is counted, so reaching six proves that the schedule went on after runs
    // 2 and 4 failed.
    if (n % 2 == 0) throw std::runtime_error("every other run fails");
  });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return runs >= 6; }));
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace tallowmarch::runtime

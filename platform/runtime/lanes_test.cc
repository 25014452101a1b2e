#include "platform/runtime/lanes.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"

namespace tallowmarch::runtime {
namespace {

using namespace std::chrono_literals;

// The lanes and the background thread stay usable while every pool thread is busy, which is
// what keeps long loops and the HTTP handlers from starving each other; and every lane runs
// at once, so that loops posted side by side do run side by side.
TEST(LanesTest, EveryLaneAndTheBackgroundRunWhileThePoolIsBusy) {
  Runtime rt(1, 1);
  rt.Start();
  std::mutex mu;
  std::condition_variable cv;
  bool poolReleased = false;
  int lanesStarted = 0;
  int lanesTogether = 0;
  std::vector<std::string> ran;
  boost::asio::post(rt.pool(), [&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 10s, [&] { return poolReleased; });
  });
  for (int i = 0; i < Runtime::kLaneThreads; ++i) {
    PostToLane(rt, [&] {
      std::unique_lock<std::mutex> lock(mu);
      ++lanesStarted;
      cv.notify_all();
      if (cv.wait_for(lock, 10s, [&] { return lanesStarted == Runtime::kLaneThreads; })) {
        ++lanesTogether;
        cv.notify_all();
      }
    });
  }
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(what);
    cv.notify_all();
  };
  RunAfter(rt, 20ms, [&] {
    note("background");
    throw std::runtime_error("a failing job is logged, not fatal");
  });
  RunAfter(rt, 40ms, [&] { note("background after a failure"); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(
        lock, 10s, [&] { return ran.size() == 2 && lanesTogether == Runtime::kLaneThreads; }));
    poolReleased = true;
    cv.notify_all();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"background", "background after a failure"}));
}

}  // namespace
}  // namespace tallowmarch::runtime

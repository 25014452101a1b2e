/*
 * Runs jobs on the ingestion and background lanes while the pool's only thread is held, and
 * records the order in which they ran. One background job throws, to show that the next one still
 * runs after it.
 */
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

// The lanes stay usable while every pool thread is busy, which is what keeps ingestion and
// the HTTP handlers from starving each other.
TEST(LanesTest, IngestAndBackgroundRunWhileThePoolIsBusy) {
  // One pool thread, so a single blocked job occupies the whole pool.
  Runtime rt(1, 1);
  rt.Start();
  std::mutex mu;
  std::condition_variable cv;
  bool poolReleased = false;
  std::vector<std::string> ran;
  boost::asio::post(rt.pool(), [&] {
    std::unique_lock<std::mutex> lock(mu);
    // Waiting releases mu, so the jobs on the other lanes can still take it in note.
    cv.wait_for(lock, 10s, [&] { return poolReleased; });
  });
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(what);
    cv.notify_all();
  };
  PostIngest(rt, [&] { note("ingest 1"); });
  PostIngest(rt, [&] { note("ingest 2"); });
  RunAfter(rt, 20ms, [&] {
    note("background");
    throw std::runtime_error("a failing job is logged, not fatal");
  });
  // The longer delay queues this behind the failing job on the same single thread.
  RunAfter(rt, 40ms, [&] { note("background after a failure"); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran.size() == 4; }));
    poolReleased = true;
    cv.notify_all();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"ingest 1", "ingest 2", "background",
                                           "background after a failure"}));
}

}  // namespace
}  // namespace tallowmarch::runtime

/*
 * Tests the form of a log line, the capture sink, exception logging and the drop counter.
 * FormatLine is called directly where only the text matters, while the macros log into a
 * LogCapture that stands in for standard error. DropCounter gets computed time points, so its test
 * needs no sleeping.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/log/drop_counter.h"
#include "platform/log/testing/capture.h"

namespace tallowmarch::log {
namespace {

TEST(LogTest, LineForm) {
  std::time_t when = std::time(nullptr);
  std::string line = FormatLine(when, "/src/server/transport/udp/udp.cc", 42, "[udp] hello");
  // regex_match has to cover the whole line, so a directory left before udp.cc would fail it.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} udp\.cc:42: \[udp\] hello\n)")))
      << line;
}

TEST(LogTest, NewlineAddedOnlyWhenMissingAndControlBytesEscaped) {
  struct Case {
    std::string msg;
    std::string tail;
  } cases[] = {
      {"plain", ": plain\n"},
      {"ends\n", ": ends\n"},
      {"forged\n2026/01/01 00:00:00 x.cc:1: evil", ": forged\\n2026/01/01 00:00:00 x.cc:1: evil\n"},
      {std::string("nul\0bel\x07", 8), ": nul\\x00bel\\x07\n"},
      {"tab\tcr\r", ": tab\\tcr\\r\n"},
      {"écoute", ": écoute\n"},
  };
  // The case with a NUL passes its length, 8, because a bare literal would end at that byte.
  for (const auto& c : cases) {
    std::string line = FormatLine(0, "a.cc", 1, c.msg);
    // Guards the subtraction below, which would wrap around if the line were shorter than the
    // tail.
    ASSERT_GE(line.size(), c.tail.size());
    EXPECT_EQ(line.substr(line.size() - c.tail.size()), c.tail) << c.msg;
    // The first line feed is also the last byte, so even the forged message stays on one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.msg;
  }
}

TEST(LogTest, CaptureTakesWholeLinesFromEveryThreadAndNests) {
  testing::LogCapture outer;
  {
    testing::LogCapture inner;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) TM_LOG("[test] thread {} line {}", t, i);
      });
    }
    // Joining first makes sure all 4 * 50 lines have arrived before they are counted.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(inner.Count("[test] thread"), 200);
    EXPECT_EQ(inner.Count("[test] thread 3 line 49"), 1);
    // Hands the log back to outer while inner still exists; the Stop in inner's destructor then
    // does nothing.
    inner.Stop();
    TM_LOG("[test] after inner");
    EXPECT_EQ(inner.Count("after inner"), 0);
  }
  EXPECT_EQ(outer.Count("[test] thread"), 0);
  EXPECT_EQ(outer.Count("[test] after inner"), 1);
  EXPECT_TRUE(std::regex_search(outer.Text(), std::regex(R"(log_test\.cc:\d+: \[test\] after)")));
}

TEST(LogTest, UncaughtExceptionsAreLoggedByKind) {
  testing::LogCapture log;
  // A null exception writes nothing, so the four calls leave three lines.
  TM_LOG_EXCEPTION("[test] task", nullptr);
  TM_LOG_EXCEPTION("[test] task", std::make_exception_ptr(std::runtime_error("boom")));
  // An int is no std::exception, so the line falls back to the unknown text.
  TM_LOG_EXCEPTION("[test] task", std::make_exception_ptr(42));
  TM_LOG_EXCEPTION("[test] conn", std::make_exception_ptr(42), "unknown failure");
  EXPECT_EQ(log.Count("[test]"), 3) << log.Text();
  EXPECT_EQ(log.Count("log_test.cc:"), 3) << log.Text();
  EXPECT_EQ(log.Count(": [test] task: boom"), 1) << log.Text();
  EXPECT_EQ(log.Count(": [test] task: unknown exception"), 1) << log.Text();
  EXPECT_EQ(log.Count(": [test] conn: unknown failure"), 1) << log.Text();
}

TEST(LogTest, DropCounterLogsAtMostOnceASecondWithTheCountSinceTheLastLine) {
  DropCounter drops;
  const DropCounter::Clock::time_point t0 = DropCounter::Clock::now();
  using std::chrono::milliseconds;
  EXPECT_EQ(drops.Count(t0), 1u);  // the first drop is told at once
  EXPECT_EQ(drops.Count(t0 + milliseconds(10)), 0u);
  EXPECT_EQ(drops.Count(t0 + milliseconds(999)), 0u);
  // Exactly one second is enough; the 3 are the drops at 10, 999 and 1000 ms.
  EXPECT_EQ(drops.Count(t0 + milliseconds(1000)), 3u);
  // The second runs from the last logged line, at 1000 ms, not from t0.
  EXPECT_EQ(drops.Count(t0 + milliseconds(1500)), 0u);
  EXPECT_EQ(drops.Count(t0 + milliseconds(5000)), 2u);
}

}  // namespace
}  // namespace tallowmarch::log

#include "server/main/report_copies.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/base/clock.h"

namespace tallowmarch::ingest {
namespace {

using namespace std::chrono_literals;

models::AgentMetrics report(const std::string& host, std::optional<int64_t> seq, int64_t uptime) {
  models::AgentMetrics m;
  m.Hostname = host;
  m.Status = "online";
  m.Uptime = uptime;
  m.Seq = seq;
  return m;
}

TEST(ReportCopiesTest, OnlyTheSameNumberedReportIsACopy) {
  ManualClock clock(1000);
  ReportCopies copies(clock);
  EXPECT_FALSE(copies.IsCopy(report("a", 7, 1)));
  struct Case {
    const char* name;
    models::AgentMetrics m;
    bool copy;
  } cases[] = {
      {"another agent, same number", report("b", 7, 1), false},
      {"same number, other content", report("a", 7, 2), false},
      {"the next report", report("a", 8, 1), false},
      {"the copy, after the next report came", report("a", 7, 1), true},
      {"a third arrival", report("a", 7, 1), false},
      {"no number: stored as ever", report("c", std::nullopt, 1), false},
      {"no number, twice", report("c", std::nullopt, 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(copies.IsCopy(c.m), c.copy) << c.name;
}

TEST(ReportCopiesTest, RemembersForTheWindowAndABoundedNumberOfAgents) {
  ManualClock clock(1000);
  ReportCopies copies(clock, 60s, 2);
  EXPECT_FALSE(copies.IsCopy(report("a", 1, 1)));
  clock.Advance(61s);
  EXPECT_FALSE(copies.IsCopy(report("a", 1, 1))) << "past the window";
  EXPECT_TRUE(copies.IsCopy(report("a", 1, 1)));
  EXPECT_FALSE(copies.IsCopy(report("b", 1, 1)));
  EXPECT_FALSE(copies.IsCopy(report("c", 1, 1)));  // a third agent: the memory starts over
  EXPECT_FALSE(copies.IsCopy(report("b", 1, 1)));
  EXPECT_TRUE(copies.IsCopy(report("c", 1, 1)));
}

}  // namespace
}  // namespace tallowmarch::ingest

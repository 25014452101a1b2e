// The offline sweep and the prune.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/db/columns.h"
#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/testing/db_fixture.h"
#include "server/models/models.h"

namespace tallowmarch::db {
namespace {

using namespace dbtesting;  // the shared fixture and its helpers

TEST_F(DBTest, MarkOfflineUsesStrictCutoff) {
  constexpr int64_t kT = 1'700'000'000;
  DB& db = open();
  exec(
      "INSERT INTO agents (id, hostname, status, last_seen) VALUES "
      "('silent', 'silent', 'online', " +
      std::to_string(kT - 31) + "), ('recent', 'recent', 'online', " + std::to_string(kT - 30) +
      "), ('blank', 'blank', '', " + std::to_string(kT - 31) + "), ('gone', 'gone', 'offline', " +
      std::to_string(kT - 100) + "), ('placeholder', 'placeholder', 'offline', 0)");
  DB::MarkResult first = db.MarkOfflineAndGetIDs(30, kT);
  DB::MarkResult second = db.MarkOfflineAndGetIDs(30, kT);
  ASSERT_TRUE(first.status.ok()) << first.status.error().message();
  ASSERT_TRUE(first.ids.has_value());
  std::vector<std::string> ids = *first.ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"blank", "silent"}));
  EXPECT_EQ(rows("SELECT id, status FROM agents ORDER BY id"),
            (std::vector<std::string>{"blank|offline", "gone|offline", "placeholder|offline",
                                      "recent|online", "silent|offline"}));
  EXPECT_TRUE(second.status.ok());
  EXPECT_FALSE(second.ids.has_value());

  // One second later the agent silent for exactly 30 seconds has passed the threshold.
  DB::MarkResult later = db.MarkOfflineAndGetIDs(30, kT + 1);
  ASSERT_TRUE(later.ids.has_value());
  EXPECT_EQ(*later.ids, std::vector<std::string>{"recent"});

  // An agent that reports again is online until it falls silent once more.
  ASSERT_TRUE(db.UpsertAgent(report("silent"), kT + 1).ok());
  DB::MarkResult third = db.MarkOfflineAndGetIDs(30, kT + 31);
  EXPECT_TRUE(third.status.ok());
  EXPECT_FALSE(third.ids.has_value());
  EXPECT_EQ(one("SELECT status FROM agents WHERE id='silent'"), "online");
  DB::MarkResult fourth = db.MarkOfflineAndGetIDs(30, kT + 32);
  ASSERT_TRUE(fourth.ids.has_value());
  EXPECT_EQ(*fourth.ids, std::vector<std::string>{"silent"});
}

TEST_F(DBTest, PruneBoundaryAndRetentionBelowOneDay) {
  constexpr int64_t kT = 1'700'000'000;
  DB& db = open();
  const std::string all = "ancient,edge,new,old";
  auto remaining = [&] {
    return one(
        "SELECT group_concat(agent_id, ',') FROM "
        "(SELECT agent_id FROM metrics ORDER BY agent_id)");
  };
  exec("INSERT INTO metrics (agent_id, ts) VALUES ('old', " + std::to_string(kT - 30 * kDay - 1) +
       "), ('edge', " + std::to_string(kT - 30 * kDay) + "), ('new', " + std::to_string(kT) +
       "), ('ancient', 0)");
  std::vector<std::string> after;
  for (int64_t days : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max()}) {
    EXPECT_TRUE(db.PruneOldMetrics(days, kT).ok()) << days;
    after.push_back(remaining());
  }
  EXPECT_TRUE(db.PruneOldMetrics(30, kT).ok());
  after.push_back(remaining());
  EXPECT_EQ(after, (std::vector<std::string>{all, all, all, all, "edge,new"}));
  // The row stamped exactly 30 days before goes one second later.
  EXPECT_TRUE(db.PruneOldMetrics(30, kT + 1).ok());
  EXPECT_EQ(remaining(), "new");
}

TEST_F(DBTest, PruneOfAMillionRowsRemovesExactlyTheOldOnes) {
  constexpr int64_t kT = 1'700'000'000;
  const std::string old = std::to_string(kT - 30 * kDay - 1);
  const std::string edge = std::to_string(kT - 30 * kDay);
  DB& db = open();
  // Odd ids one second too old, even ids exactly at the cutoff; a hole in the ids, and old
  // and kept rows far beyond the others.
  exec(
      "BEGIN;"
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000) "
      "INSERT INTO metrics (agent_id, ts) "
      "SELECT 'a' || (x % 10), CASE x % 2 WHEN 1 THEN " +
      old + " ELSE " + edge +
      " END FROM n;"
      "DELETE FROM metrics WHERE id BETWEEN 200000 AND 450000;"
      "INSERT INTO metrics (id, agent_id, ts) VALUES (5000000, 'far', " +
      old + "), (5000001, 'far', " + edge +
      "), (9000000000, 'far', 0);"
      "COMMIT;");
  ASSERT_TRUE(db.PruneOldMetrics(30, kT).ok());
  // 500000 even ids, less the 125001 in the hole, and 5000001.
  EXPECT_EQ(one("SELECT count(*), min(ts), sum(id % 2), max(id) FROM metrics"),
            "375000|" + edge + "|1|5000001");
  EXPECT_EQ(one("SELECT count(*) FROM metrics WHERE agent_id = 'a2'"), "75000");
  // Nothing left to prune: the next run deletes nothing.
  ASSERT_TRUE(db.PruneOldMetrics(30, kT).ok());
  EXPECT_EQ(one("SELECT count(*) FROM metrics"), "375000");
}

// Between chunks the prune leaves the connection to the callers that waited for it; what
// they write while it runs is kept, and the old rows all go.
TEST_F(DBTest, PruneBesideAWriterKeepsEveryReportAndDeletesEveryOldRow) {
  constexpr int64_t kT = 1'700'000'000;
  DB& db = open();
  exec(
      "BEGIN;"
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) "
      "INSERT INTO metrics (agent_id, ts) SELECT 'a' || (x % 100), " +
      std::to_string(kT - 40 * kDay) +
      " + x FROM n;"
      "COMMIT;");
  std::atomic<bool> pruned{false};
  int written = 0;
  std::thread writer([&] {
    const models::AgentMetrics m = report("writer");
    const std::vector<DB::ReportWrite> batch(5, DB::ReportWrite{&m, kT});
    // Until the prune is over, and then once more; bounded in count either way.
    for (int i = 0; i < 100000; ++i) {
      const bool last = pruned.load();
      for (const DB::ReportStatus& st : db.RecordReports(batch)) {
        ASSERT_TRUE(st.upsert.ok() && st.insert.ok());
      }
      written += static_cast<int>(batch.size());
      if (last) break;
    }
  });
  const Status s = db.PruneOldMetrics(30, kT);
  pruned = true;
  writer.join();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(one("SELECT count(*) FROM metrics WHERE ts < " + std::to_string(kT - 30 * kDay)), "0");
  EXPECT_EQ(one("SELECT count(*) FROM metrics"), std::to_string(written));
  EXPECT_EQ(one("SELECT count(*) FROM metrics WHERE agent_id = 'writer'"), std::to_string(written));
}

}  // namespace
}  // namespace tallowmarch::db

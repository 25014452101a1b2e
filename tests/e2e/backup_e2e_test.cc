// The online backup the README gives, taken with the sqlite3 shell while reports flow.
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {
namespace {

// Rows of history for one agent, written by another connection in one transaction, so
// that the file is large enough for the backup to take many steps.
void seedHistory(const std::string& dbPath, int rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_free, "
      "memory_total, hdd_used, hdd_free, hdd_total, uptime, network_rx, network_tx) "
      "SELECT 'seed', 1700000000 + i * 5, i % 100, i * 4096, i * 2048, 8589934592, i * 8192, "
      "i * 1024, 500107862016, i, i * 1500, i * 900 FROM n;"
      "COMMIT;";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(BackupTest, ShellBackupWhileReportsFlowCompletesAndLosesNothing) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  seedHistory(srv.dbPath(), 300000);

  // About 200 reports a second for eight seconds, from 20 agents.
  constexpr int kReports = 1600;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < kReports; ++i) {
      SendUDP(srv.udpPort(), R"({"hostname":"b-)" + std::to_string(i % 20) + R"(","uptime":)" +
                                 std::to_string(i) + "}");
      due += 5ms;
      std::this_thread::sleep_until(due);
    }
    sent = true;
  });
  std::this_thread::sleep_for(500ms);
  const std::string copy = srv.dir() + "/backup.db";
  // The command of the README: the read transaction opened first keeps one state of the
  // file for every step of the copy, so the server's commits meanwhile do not restart it.
  const std::string cmd = "timeout 60 sqlite3 '" + srv.dbPath() +
                          "' 'BEGIN' 'SELECT 1 FROM sqlite_schema LIMIT 0' '.backup " + copy + "'";
  const int rc = std::system(cmd.c_str());
  const bool whileFlowing = !sent;
  sender.join();
  EXPECT_EQ(rc, 0) << cmd;
  EXPECT_TRUE(whileFlowing) << "the backup finished only after the reports stopped";

  EXPECT_EQ(QueryText(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(copy, "SELECT count(*) FROM metrics WHERE agent_id = 'seed'"), "300000");
  EXPECT_EQ(QueryText(copy, "SELECT count(*) FROM sqlite_master WHERE name = 'agents'"), "1");

  // Every report is stored, none refused while the copy read the file.
  std::optional<std::string> stored;
  for (int i = 0; i < 100; ++i) {
    stored = QueryText(srv.dbPath(), "SELECT count(*) FROM metrics WHERE agent_id LIKE 'b-%'");
    if (stored == std::to_string(kReports)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stored, std::to_string(kReports));
  EXPECT_EQ(srv.Log().find("[ingest]"), std::string::npos) << srv.Log();
}

}  // namespace
}  // namespace tallowmarch::e2e

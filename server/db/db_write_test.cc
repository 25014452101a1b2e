// Writes of reports: one by one and in batches, what each stores, and callers at once.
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

TEST_F(DBTest, DeleteAgentIsAllOrNothing) {
  // The number of rows in metrics, agent_configs, agent_icons and agents.
  const std::string kRowCounts =
      "SELECT (SELECT count(*) FROM metrics) || (SELECT count(*) FROM agent_configs) "
      "|| (SELECT count(*) FROM agent_icons) || (SELECT count(*) FROM agents)";
  DB& db = open();
  ASSERT_TRUE(db.UpsertAgent(report("h1"), now()).ok());
  ASSERT_TRUE(db.InsertMetrics(report("h1"), now()).ok());
  ASSERT_TRUE(db.UpsertAgentConfig("h1", models::DefaultAgentConfig()).ok());
  ASSERT_TRUE(db.SaveIcon("h1", "png", "image/png").ok());

  // The third of the four deletions fails: the first two are undone.
  exec(
      "CREATE TRIGGER keep_icons BEFORE DELETE ON agent_icons "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  Status s = db.DeleteAgent("h1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "constraint failed: kept (1811)");
  EXPECT_EQ(one(kRowCounts), "1111");

  exec("DROP TRIGGER keep_icons");
  ASSERT_TRUE(db.DeleteAgent("h1").ok());
  EXPECT_EQ(one(kRowCounts), "0000");
  // Nothing left to delete, or never known: still a success.
  EXPECT_TRUE(db.DeleteAgent("h1").ok());
  EXPECT_TRUE(db.DeleteAgent("never-seen").ok());
}

// --- agents and metric rows --------------------------------------------------

TEST_F(DBTest, RecordReportKeepsTheTwoOutcomesApart) {
  DB& db = open();
  DB::ReportStatus both = db.RecordReport(report("h1", "online", "1.0"));
  ASSERT_TRUE(both.upsert.ok()) << both.upsert.error().message();
  ASSERT_TRUE(both.insert.ok()) << both.insert.error().message();
  EXPECT_EQ(one("SELECT status, version, last_seen > 0 FROM agents WHERE id='h1'"), "online|1.0|1");
  EXPECT_EQ(one("SELECT count(*) FROM metrics WHERE agent_id='h1'"), "1");

  // A refused history row leaves the agent row of the same report stored.
  exec(
      "CREATE TRIGGER no_metrics BEFORE INSERT ON metrics "
      "BEGIN SELECT RAISE(ABORT, 'history is refused'); END");
  DB::ReportStatus half = db.RecordReport(report("h2", "online", ""));
  EXPECT_TRUE(half.upsert.ok());
  ASSERT_FALSE(half.insert.ok());
  EXPECT_EQ(half.insert.error().message(), "constraint failed: history is refused (1811)");
  EXPECT_EQ(one("SELECT count(*) FROM agents WHERE id='h2'"), "1");
  exec("DROP TRIGGER no_metrics");

  // Another process holding the lock: both writes fail, each with the busy error.
  {
    LockHolder other(path_);
    ASSERT_TRUE(other.locked()) << "the sqlite3 shell could not take the lock";
    DB::ReportStatus busy = db.RecordReport(report("h3", "online", ""));
    ASSERT_FALSE(busy.upsert.ok());
    ASSERT_FALSE(busy.insert.ok());
    EXPECT_EQ(busy.upsert.error().message(), "database is locked (5) (SQLITE_BUSY)");
    EXPECT_EQ(busy.insert.error().message(), "database is locked (5) (SQLITE_BUSY)");
  }
  EXPECT_EQ(one("SELECT count(*) FROM agents WHERE id='h3'"), "0");
  EXPECT_TRUE(db.RecordReport(report("h3", "online", "")).upsert.ok());
}

TEST_F(DBTest, BatchKeepsEveryOtherReportWhenOneReportsStatementFails) {
  DB& db = open();
  exec("CREATE TABLE side (agent_id TEXT)");
  // Refusals by host name, of three strengths: a statement undone alone (ABORT), one that
  // keeps its trigger's earlier change (FAIL), and one that ends the whole transaction
  // (ROLLBACK).
  exec(
      "CREATE TRIGGER refuse_history BEFORE INSERT ON metrics WHEN NEW.agent_id = 'no-history' "
      "BEGIN SELECT RAISE(ABORT, 'history is refused'); END");
  exec(
      "CREATE TRIGGER refuse_agent BEFORE INSERT ON agents WHEN NEW.id = 'no-agent' "
      "BEGIN SELECT RAISE(ABORT, 'agent is refused'); END");
  exec(
      "CREATE TRIGGER half_done BEFORE INSERT ON metrics WHEN NEW.agent_id = 'half' "
      "BEGIN INSERT INTO side VALUES (NEW.agent_id); SELECT RAISE(FAIL, 'half done'); END");
  exec(
      "CREATE TRIGGER end_all BEFORE INSERT ON metrics WHEN NEW.agent_id = 'ender' "
      "BEGIN SELECT RAISE(ROLLBACK, 'transaction ended'); END");

  // Sixty reports first, so that the refused ones fall in a run of several reports written
  // as one statement and past it: "r" reports every other time, its version now and then.
  std::vector<std::string> hosts;
  std::vector<models::AgentMetrics> reports;
  for (int i = 0; i < 60; ++i) {
    hosts.push_back(i % 2 == 0 ? "r" : "f" + std::to_string(i));
    reports.push_back(report(hosts.back(), "online", i % 4 == 0 ? "v" + std::to_string(i) : ""));
  }
  for (const char* h : {"a1", "no-history", "a2", "no-agent", "a3", "half", "ender", "a4"}) {
    hosts.push_back(h);
    reports.push_back(report(h, "online", "1.0"));
  }
  std::vector<DB::ReportWrite> batch;
  for (size_t i = 0; i < reports.size(); ++i) {
    batch.push_back({&reports[i], static_cast<int64_t>(1000 + i)});
  }
  std::vector<DB::ReportStatus> got = db.RecordReports(batch);
  ASSERT_EQ(got.size(), hosts.size());

  struct Want {
    bool upsert;
    bool insert;
    const char* error;  // of the failed write
  };
  const std::map<std::string, Want> want = {
      {"no-history", {true, false, "constraint failed: history is refused (1811)"}},
      {"no-agent", {false, true, "constraint failed: agent is refused (1811)"}},
      {"half", {true, false, "constraint failed: half done (1811)"}},
      {"ender", {true, false, "constraint failed: transaction ended (1811)"}},
  };
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    Want w = want.count(hosts[i]) ? want.at(hosts[i]) : Want{true, true, ""};
    EXPECT_EQ(got[i].upsert.ok(), w.upsert);
    EXPECT_EQ(got[i].insert.ok(), w.insert);
    const Status& failed = !got[i].upsert.ok() ? got[i].upsert : got[i].insert;
    if (!failed.ok()) {
      EXPECT_EQ(failed.error().message(), w.error);
    }
    // Each report's own time stamps both of its rows.
    const std::string ts = std::to_string(1000 + i);
    if (hosts[i] == "r") continue;
    EXPECT_EQ(one("SELECT count(*) FROM agents WHERE id='" + hosts[i] + "' AND last_seen=" + ts),
              w.upsert ? "1" : "0");
    EXPECT_EQ(one("SELECT count(*) FROM metrics WHERE agent_id='" + hosts[i] + "' AND ts=" + ts),
              w.insert ? "1" : "0");
  }
  EXPECT_EQ(one("SELECT count(*) FROM side"), "0") << "the half-done write was undone";
  EXPECT_EQ(one("SELECT count(*) FROM metrics"), "65");
  // The agent reported many times: its last report's time and the last version it gave.
  EXPECT_EQ(one("SELECT last_seen, version FROM agents WHERE id='r'"), "1058|v56");
  EXPECT_EQ(one("SELECT count(*), min(ts), max(ts) FROM metrics WHERE agent_id='r'"),
            "30|1000|1058");
}

TEST_F(DBTest, BatchFallsBackToSingleWritesWhenNoTransactionStarts) {
  DB& db = open();
  models::AgentMetrics a = report("b1", "online", ""), b = report("b2", "online", "");
  std::vector<DB::ReportWrite> batch = {{&a, 10}, {&b, 11}};
  {
    LockHolder other(path_);
    ASSERT_TRUE(other.locked());
    for (const DB::ReportStatus& st : db.RecordReports(batch)) {
      ASSERT_FALSE(st.upsert.ok());
      ASSERT_FALSE(st.insert.ok());
      EXPECT_EQ(st.insert.error().message(), "database is locked (5) (SQLITE_BUSY)");
    }
  }
  for (const DB::ReportStatus& st : db.RecordReports(batch)) {
    EXPECT_TRUE(st.upsert.ok());
    EXPECT_TRUE(st.insert.ok());
  }
  EXPECT_EQ(one("SELECT count(*) FROM metrics"), "2");
}

// A reader that asks while a batch holds the connection gets it before the next batch.
TEST_F(DBTest, ReaderWaitingOnABatchIsServedBeforeTheNextBatch) {
  DB& db = open();
  std::vector<models::AgentMetrics> reports(2000, report("busy", "online", ""));
  std::vector<DB::ReportWrite> batch;
  for (const auto& r : reports) batch.push_back({&r, 5});
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::thread writer([&] {
    while (!stop.load() && batches.load() < 200) {
      (void)db.RecordReports(batch);
      batches.fetch_add(1);
    }
  });
  while (batches.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 5; ++i) {
    const int before = batches.load();
    ASSERT_TRUE(db.GetAgents().ok());
    // The batch running when the read asked ends, and at most one more that had already
    // queued before it; never the whole stream of batches.
    EXPECT_LE(batches.load() - before, 2);
  }
  stop = true;
  writer.join();
}

TEST_F(DBTest, UpsertAgentKeepsVersionWhenReportHasNone) {
  DB& db = open();
  const int64_t before = now();
  models::AgentMetrics first = report("h1", "online", "1.0");
  ASSERT_TRUE(db.UpsertAgent(first, now()).ok());
  const int64_t after = now();
  std::vector<std::string> r =
      rows("SELECT id, hostname, ip, status, version, last_seen FROM agents");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].substr(0, r[0].rfind('|')), "h1|h1||online|1.0");
  const int64_t seen = std::stoll(r[0].substr(r[0].rfind('|') + 1));
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, after);

  exec("UPDATE agents SET last_seen = 5");
  models::AgentMetrics second = report("h1", "degraded", "");
  second.IP = "10.0.0.2";
  ASSERT_TRUE(db.UpsertAgent(second, now()).ok());
  EXPECT_EQ(
      one("SELECT ip, status, version, last_seen >= " + std::to_string(before) + " FROM agents"),
      "10.0.0.2|degraded|1.0|1");

  // Empty texts other than the version are taken verbatim; a new version
  // replaces.
  ASSERT_TRUE(db.UpsertAgent(report("h1", "", "2.0"), now()).ok());
  EXPECT_EQ(one("SELECT ip, status, version FROM agents"), "||2.0");
}

// A batch writes each agent's row once: it must hold what the batch's reports, each
// upserted in turn, would leave (the last address, status and time, the last version that
// is not empty), with new rows made in the order their agents first report.
TEST_F(DBTest, ABatchLeavesEachAgentRowAsItsReportsInTurnWould) {
  DB& db = open();
  Result<std::unique_ptr<DB>> r = Open(dir_ + "/one-by-one.db");
  ASSERT_TRUE(r.ok()) << r.error().message();
  DB& alone = *r.value();
  // An agent known before the batch, with a version.
  for (DB* d : {&db, &alone}) ASSERT_TRUE(d->UpsertAgent(report("old", "online", "0.9"), 100).ok());
  struct Step {
    const char *host, *ip, *status, *version;
  } steps[] = {
      {"new", "10.0.0.1", "online", "1.0"}, {"old", "10.0.0.9", "online", ""},
      {"new", "10.0.0.2", "busy", ""},      {"late", "", "", ""},
      {"old", "10.0.0.8", "", "1.1"},       {"new", "", "online", "1.2"},
      {"new", "10.0.0.3", "online", ""},    {"late", "10.0.0.4", "online", "2.0"},
      {"old", "", "offline", ""},
  };
  std::vector<models::AgentMetrics> reports;
  for (const Step& s : steps) {
    models::AgentMetrics m = report(s.host, s.status, s.version);
    m.IP = s.ip;
    reports.push_back(m);
  }
  std::vector<DB::ReportWrite> writes;
  for (size_t i = 0; i < reports.size(); ++i) {
    writes.push_back({&reports[i], 200 + static_cast<int64_t>(i)});
    ASSERT_TRUE(alone.UpsertAgent(reports[i], writes.back().now).ok());
  }
  for (const DB::ReportStatus& st : db.RecordReports(writes)) ASSERT_TRUE(st.upsert.ok());
  const std::string all =
      "SELECT id, hostname, ip, status, last_seen, version FROM agents ORDER BY rowid";
  sqlite3* other = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((dir_ + "/one-by-one.db").c_str(), &other, SQLITE_OPEN_READONLY, nullptr),
      SQLITE_OK);
  std::vector<std::string> want;
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, all.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < 6; ++i) {
      const unsigned char* t = sqlite3_column_text(stmt, i);
      row += std::string(i > 0 ? "|" : "") + (t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    want.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(other);
  EXPECT_EQ(rows(all), want);
  EXPECT_EQ(want,
            (std::vector<std::string>{"old|old||offline|208|1.1", "new|new|10.0.0.3|online|206|1.2",
                                      "late|late|10.0.0.4|online|207|2.0"}));
}

TEST_F(DBTest, MetricRowsStoreNullForAbsentValues) {
  DB& db = open();
  models::AgentMetrics full = report("full");
  full.CPUPercent = 12.5;
  full.MemoryUsed = 1;
  full.MemoryFree = 2;
  full.MemoryTotal = 3;
  full.HDDUsed = 4;
  full.HDDFree = 5;
  full.HDDTotal = 6;
  full.Uptime = 7;
  full.NetworkRX = 8;
  full.NetworkTX = 9;
  full.Temperature = 0;
  full.Smart = models::SmartMetrics{true, 40, 0, 1000, 3};
  models::AgentMetrics failedDisk = report("failed-disk");
  failedDisk.Smart = models::SmartMetrics{};
  struct Case {
    models::AgentMetrics m;
    std::string columns;
  } cases[] = {
      {report("bare"),
       "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL"},
      {full, "12.5|1|2|3|4|5|6|7|8|9|0.0|1|40|0|1000|3"},
      {failedDisk, "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|0|NULL|NULL|NULL|NULL"},
  };
  for (const Case& c : cases) {
    const int64_t before = now();
    ASSERT_TRUE(db.InsertMetrics(c.m, now()).ok()) << c.m.Hostname;
    EXPECT_EQ(one("SELECT quote(cpu_percent), quote(memory_used), quote(memory_free), "
                  "quote(memory_total), quote(hdd_used), quote(hdd_free), quote(hdd_total), "
                  "quote(uptime), quote(network_rx), quote(network_tx), quote(temperature), "
                  "quote(smart_passed), quote(smart_temp), quote(smart_realloc), "
                  "quote(smart_hours), quote(smart_wear) "
                  "FROM metrics WHERE agent_id='" +
                  c.m.Hostname + "'"),
              c.columns)
        << c.m.Hostname;
    EXPECT_EQ(one("SELECT ts >= " + std::to_string(before) + " AND ts <= " + std::to_string(now()) +
                  " FROM metrics WHERE agent_id='" + c.m.Hostname + "'"),
              "1");
  }
  // A report is stored even when its agent has no row.
  EXPECT_EQ(one("SELECT count(*) FROM agents"), "0");

  auto history = db.GetMetricsHistory("bare", 0, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(history.ok() && history.value().has_value());
  const models::HistoryRow& row = history.value()->at(0);
  EXPECT_EQ(row.size(), 6u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row.at("cpu_percent")));
}

TEST_F(DBTest, GetAgentsInCreationOrder) {
  DB& db = open();
  auto empty = db.GetAgents();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value().has_value());

  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(db.UpsertAgent(report(id, "online", "v"), now()).ok());
  ASSERT_TRUE(db.DeleteAgent("a").ok());
  ASSERT_TRUE(db.UpsertAgent(report("a", "online"), now()).ok());
  ASSERT_TRUE(db.UpsertAgent(report("b", "busy"), now()).ok());  // an update does not move a row

  auto agents = db.GetAgents();
  ASSERT_TRUE(agents.ok() && agents.value().has_value());
  std::vector<std::string> got;
  for (const models::Agent& a : *agents.value()) {
    got.push_back(a.ID + "|" + a.Hostname + "|" + a.Status + "|" + a.Version);
    EXPECT_GT(a.LastSeen, 0);
    EXPECT_FALSE(a.LastMetrics.has_value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b|b|busy|v", "c|c|online|v", "a|a|online|"}));
}

TEST_F(DBTest, ConcurrentCallersNeverFail) {
  DB& db = open();
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::atomic<int> finished{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
  auto check = [&](const Status& s) {
    if (s.ok()) return;
    ++failures;
    std::lock_guard<std::mutex> lock(mu);
    errors.push_back(s.error().message());
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "agent-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        models::AgentMetrics m = report(id, "online", "1." + std::to_string(i));
        m.CPUPercent = i;
        check(db.UpsertAgent(m, now()));
        check(db.InsertMetrics(m, now()));
        check(db.GetAgents().status());
        check(db.GetMetricsHistory(id, 0, std::numeric_limits<int64_t>::max()).status());
        check(db.MarkOfflineAndGetIDs(30, now()).status);
        check(db.PruneOldMetrics(30, now()));
        check(db.UpsertAgentConfig(id, models::DefaultAgentConfig()));
        check(db.GetAgentConfig(id).status());
        check(db.SaveIcon(id, "png", "image/png"));
        check(db.GetIcon(id).status());
        check(db.SetServerConfig(models::DefaultServerConfig()));
        (void)db.GetServerConfig();
        if (i % 10 == 9) check(db.DeleteAgent(id));
      }
      std::lock_guard<std::mutex> lock(mu);
      ++finished;
      cv.notify_all();
    });
  }
  bool done;
  {
    std::unique_lock<std::mutex> lock(mu);
    done = cv.wait_for(lock, std::chrono::minutes(3), [&] { return finished == kThreads; });
  }
  if (!done) {
    ADD_FAILURE() << "callers still blocked after three minutes: deadlock";
    std::_Exit(1);
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(one("SELECT count(*) FROM agents"), std::to_string(kThreads));
  EXPECT_EQ(one("SELECT count(*) FROM metrics"), std::to_string(kThreads * (kRounds % 10)));
}

}  // namespace
}  // namespace tallowmarch::db

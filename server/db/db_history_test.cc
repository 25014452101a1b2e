// History reads, the agent list's stamp and the history cache.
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

TEST_F(DBTest, HistoryWindowIsInclusiveAndTyped) {
  DB& db = open();
  exec(
      "INSERT INTO metrics "
      "(agent_id, ts, cpu_percent, memory_used, memory_total, hdd_used, hdd_total) VALUES "
      "('h', 300, 50, 3, 3, 3, 3), ('h', 100, 12.5, 1024, NULL, 1.5, 7), "
      "('h', 200, NULL, 2, 2, 2, 2), ('other', 200, 1, 1, 1, 1, 1)");
  struct Case {
    std::string agent;
    int64_t from, to;
    std::vector<int64_t> ts;  // empty: the absent list
  } cases[] = {
      {"h", 100, 300, {100, 200, 300}},
      {"h", 200, 200, {200}},
      {"h", 101, 299, {200}},
      {"h", 300, 100, {}},
      {"h", 301, 400, {}},
      {"nobody", 0, 1000, {}},
      {"h",
       std::numeric_limits<int64_t>::min(),
       std::numeric_limits<int64_t>::max(),
       {100, 200, 300}},
  };
  for (const Case& c : cases) {
    auto r = db.GetMetricsHistory(c.agent, c.from, c.to);
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.ts.empty()) {
      EXPECT_FALSE(r.value().has_value()) << c.agent << " " << c.from << ".." << c.to;
      continue;
    }
    ASSERT_TRUE(r.value().has_value()) << c.agent << " " << c.from << ".." << c.to;
    std::vector<int64_t> ts;
    for (const models::HistoryRow& row : *r.value()) ts.push_back(std::get<int64_t>(row.at("ts")));
    EXPECT_EQ(ts, c.ts) << c.agent << " " << c.from << ".." << c.to;
  }

  auto r = db.GetMetricsHistory("h", 100, 300);
  ASSERT_TRUE(r.ok() && r.value().has_value());
  const models::HistoryRow& first = r.value()->at(0);
  const models::HistoryRow want = {
      {"ts", int64_t{100}},
      {"cpu_percent", 12.5},
      {"memory_used", int64_t{1024}},
      {"memory_total", std::monostate{}},
      {"hdd_used", 1.5},
      {"hdd_total", int64_t{7}},
  };
  EXPECT_EQ(first, want);
  // A whole number in the REAL column still reads as a real.
  EXPECT_EQ(r.value()->at(2).at("cpu_percent"), models::SQLValue(50.0));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.value()->at(1).at("cpu_percent")));
}

TEST_F(DBTest, AgentsStampMovesWithEachChangeToTheAgentsOnly) {
  constexpr int64_t kT = 1'700'000'000;
  DB& db = open();
  auto probe = [&] {
    Result<DB::AgentsStamp> s = db.ProbeAgentsStamp();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? s.value() : DB::AgentsStamp{};
  };
  DB::AgentsStamp last = probe();
  EXPECT_TRUE(probe() == last);
  ASSERT_TRUE(db.GetAgents().ok());
  EXPECT_TRUE(db.KnownAgentsStamp() == last) << "reads change nothing";

  struct Write {
    std::string what;
    std::function<void()> run;
    bool moves;
    bool own = true;  // known without a probe
  } writes[] = {
      {"own upsert", [&] { ASSERT_TRUE(db.UpsertAgent(report("h1"), kT).ok()); }, true},
      {"own report", [&] { ASSERT_TRUE(db.RecordReport(report("h2")).insert.ok()); }, true},
      {"own history row alone", [&] { ASSERT_TRUE(db.InsertMetrics(report("h1"), kT).ok()); },
       false},
      {"own prune", [&] { ASSERT_TRUE(db.PruneOldMetrics(1, kT * 2).ok()); }, false},
      {"own settings", [&] { ASSERT_TRUE(db.SetServerConfig(models::DefaultServerConfig()).ok()); },
       false},
      {"own configuration of a listed agent",
       [&] { ASSERT_TRUE(db.UpsertAgentConfig("h1", models::AgentConfig{}).ok()); }, false},
      {"own configuration of a new agent",
       [&] { ASSERT_TRUE(db.UpsertAgentConfig("h3", models::AgentConfig{}).ok()); }, true},
      {"own offline sweep that marks",
       [&] { ASSERT_TRUE(db.MarkOfflineAndGetIDs(30, kT + 31).ids.has_value()); }, true},
      {"own offline sweep with nothing to mark",
       [&] { ASSERT_FALSE(db.MarkOfflineAndGetIDs(30, kT + 31).ids.has_value()); }, false},
      {"own delete", [&] { ASSERT_TRUE(db.DeleteAgent("h1").ok()); }, true},
      {"own delete of nobody", [&] { ASSERT_TRUE(db.DeleteAgent("nobody").ok()); }, false},
      {"another connection", [&] { exec("INSERT INTO agents (id, hostname) VALUES ('x', 'x')"); },
       true, false},
      {"another process",
       [&] { execInAnotherProcess("UPDATE agents SET ip='10.9.9.9' WHERE id='x'"); }, true, false},
      // Which table another program changed is not known.
      {"another connection's settings", [&] { exec("DELETE FROM server_config"); }, true, false},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    w.run();
    if (!w.own) {
      EXPECT_TRUE(db.KnownAgentsStamp() == last) << "seen only by a read of the file";
    }
    const DB::AgentsStamp now = probe();
    EXPECT_EQ(!(now == last), w.moves);
    EXPECT_TRUE(db.KnownAgentsStamp() == now);
    EXPECT_TRUE(probe() == now);
    Result<DB::AgentsStamp> read = db.ScanAgents([](const models::AgentView&) {});
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read.value() == now) << "a list read carries the stamp it was read at";
    last = now;
  }
  EXPECT_EQ(one("SELECT ip FROM agents WHERE id='x'"), "10.9.9.9");

  // A list read finds another program's commit itself, without an earlier probe.
  exec("UPDATE agents SET ip='1.1.1.1'");
  Result<DB::AgentsStamp> read = db.ScanAgents([](const models::AgentView&) {});
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read.value() == last);
  EXPECT_TRUE(probe() == read.value());
}

// While a batch is being written, the stamp answers at once with the state before it, and
// moves once the batch's commit released the connection.
TEST_F(DBTest, AgentsStampDuringABatchIsTheLastCommitted) {
  DB& db = open();
  ASSERT_TRUE(db.RecordReport(report("h1")).upsert.ok());
  Result<DB::AgentsStamp> before = db.ProbeAgentsStamp();
  ASSERT_TRUE(before.ok());
  bool ran = false;
  internal::DBAccess::BeforeBatchCommit(db, [&] {
    ran = true;
    // From another thread, as a poll would ask, while this one holds the connection.
    std::future<std::pair<DB::AgentsStamp, bool>> asked = std::async(std::launch::async, [&] {
      return std::pair(db.KnownAgentsStamp(), db.ProbeAgentsStampIfFree().has_value());
    });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [known, probed] = asked.get();
    EXPECT_TRUE(known == before.value());
    EXPECT_FALSE(probed) << "the connection is held";
  });
  const models::AgentMetrics m = report("h2");
  const DB::ReportWrite batch[] = {{&m, 1'700'000'000}};
  ASSERT_TRUE(db.RecordReports(batch).at(0).upsert.ok());
  internal::DBAccess::BeforeBatchCommit(db, nullptr);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(db.KnownAgentsStamp() == before.value());
}

TEST_F(DBTest, AgentsStampOfADatabaseInMemory) {
  Result<std::unique_ptr<DB>> r = Open(":memory:");
  ASSERT_TRUE(r.ok()) << r.error().message();
  DB& db = *r.value();
  Result<DB::AgentsStamp> before = db.ProbeAgentsStamp();
  ASSERT_TRUE(before.ok()) << before.error().message();
  ASSERT_TRUE(db.RecordReport(report("h1")).upsert.ok());
  Result<DB::AgentsStamp> after = db.ProbeAgentsStamp();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after.value() == before.value());
  Result<DB::AgentsStamp> read = db.ScanAgents([](const models::AgentView&) {});
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value() == after.value());
}

// --- the history cache ---------------------------------------------------------

// A history read written out exactly: each value's kind and its integer or the real's bits,
// so that two reads compare equal only when their JSON replies are the same bytes.
std::string historyDump(DB& db, const std::string& agent, const DB::HistoryQuery& q) {
  std::string out;
  Result<int64_t> n = db.ScanMetricsHistory(agent, q, [&](std::span<const models::SQLValue> row) {
    for (const models::SQLValue& v : row) {
      if (const int64_t* i = std::get_if<int64_t>(&v)) {
        out += "i" + std::to_string(*i);
      } else if (const double* d = std::get_if<double>(&v)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "r%016llx",
                      static_cast<unsigned long long>(std::bit_cast<uint64_t>(*d)));
        out += buf;
      } else {
        out += "n";
      }
      out += ",";
    }
    out += "\n";
  });
  if (!n.ok()) return "error: " + n.error().message();
  return out + std::to_string(n.value()) + " rows";
}

class HistoryCacheTest : public DBTest {
 protected:
  static constexpr int64_t kT0 = 1'700'000'000;  // the first row of the fixture

  // The handle under test (with a cache of budget bytes) and one without a cache on the
  // same file, whose reads are the statement's.
  DB& openBoth(size_t budget = size_t{32} << 20) {
    Result<std::unique_ptr<DB>> r = internal::DBAccess::Open(path_, budget);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) std::abort();
    db_ = std::move(r).value();
    Result<std::unique_ptr<DB>> plain = internal::DBAccess::Open(path_, 0);
    EXPECT_TRUE(plain.ok());
    if (!plain.ok()) std::abort();
    plain_ = std::move(plain).value();
    return *db_;
  }
  void TearDown() override {
    plain_.reset();
    DBTest::TearDown();
  }
  internal::HistoryCacheStats stats() { return internal::DBAccess::Stats(*db_); }

  // rows rows of agent every 5 s from kT0 + offset, interleaved with another agent's, with
  // integers, reals and NULLs in every column kind (a REAL column holding a whole number, an
  // INTEGER column holding a fraction), rows with every measurement NULL and equal time
  // stamps.
  void seed(const std::string& agent, int rows, int64_t offset = 0) {
    const std::string t0 = std::to_string(kT0 + offset);
    exec("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " +
         std::to_string(rows - 1) +
         ") INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_free, "
         "memory_total, hdd_used, hdd_free, hdd_total, uptime, network_rx, network_tx, "
         "temperature, smart_passed, smart_temp, smart_realloc, smart_hours, smart_wear) "
         "SELECT CASE WHEN x % 3 = 1 THEN 'other' ELSE '" +
         agent + "' END, " + t0 +
         " + (x / 2) * 5, "
         "CASE WHEN x % 7 = 0 THEN NULL WHEN x % 5 = 0 THEN 50 ELSE x / 3.0 END, "
         "CASE WHEN x % 11 = 0 THEN NULL ELSE 4000000000 + x * 4096 END, "
         "x * 3, 8000000000, CASE WHEN x % 4 = 0 THEN x + 0.5 ELSE x END, NULL, "
         "500000000000, x * 5, x * 1500, -x * 700, 45.25 + x % 10, x % 2, 30 + x % 3, 0, "
         "CASE WHEN x % 13 = 0 THEN NULL ELSE x END, 3 FROM n WHERE x < 40 OR x % 17 != 0");
    // A stretch of rows with every measurement NULL, for an all-NULL bucket.
    exec("INSERT INTO metrics (agent_id, ts) VALUES ('" + agent + "', " + t0 + " + 2), ('" + agent +
         "', " + t0 + " + 3), ('" + agent + "', " + t0 + " + 3)");
    rollUp();
  }

  // The rows behind the tiers' mark rolled up by the cached handle, as its reads of points
  // would: the plain handle's reads then find nothing to roll up, so its commits do not
  // move the version the cache is kept against.
  void rollUp() {
    for (int i = 0; db_ && i < 100; ++i) {
      Result<bool> more = db_->RollupStep();
      if (!more.ok() || !more.value()) break;
    }
  }

  // Every read of the table compared with the statement's; gives how many there were.
  int expectSameReads(const std::string& agent, int64_t from, int64_t to) {
    using C = DB::HistoryColumns;
    struct Window {
      int64_t from, to, points;
    } windows[] = {
        {from, to, 0},
        {from + 1, to, 0},
        {from + 5, from + 5, 0},
        {from + 3, from + 2, 0},
        {from + 100, to - 100, 0},
        {from, std::numeric_limits<int64_t>::max(), 0},
        {from, to, 1},
        {from, to, 3},
        {from, to, 7},
        {from + 1, to, 1000},
        {from, from + 9, 2},  // the all-NULL rows in a bucket of their own
        {from, to, 10000},
        {from + 3, to - 1, 13},
    };
    int n = 0;
    for (const Window& w : windows) {
      for (C c : {C::kDefault, C::kAll}) {
        const DB::HistoryQuery q{w.from, w.to, c, w.points};
        SCOPED_TRACE(std::to_string(w.from) + ".." + std::to_string(w.to) + " points " +
                     std::to_string(w.points) + (c == C::kAll ? " all" : ""));
        EXPECT_EQ(historyDump(*db_, agent, q), historyDump(*plain_, agent, q));
        // Buckets as wide as a tier's step are read from the tier, not from the cache.
        const std::optional<uint64_t> width = DB::BucketWidth(w.from, w.to, w.points);
        if (w.points == 0 || !width || !DB::TierFor(*width)) ++n;
      }
    }
    return n;
  }

  std::unique_ptr<DB> plain_;
};

TEST_F(HistoryCacheTest, CachedReadsGiveTheStatementsValues) {
  DB& db = openBoth();
  seed("a", 2000);
  const int64_t last = kT0 + 5000;
  // A window in the past is read as it is; one that reaches the newest row loads the agent.
  EXPECT_EQ(historyDump(db, "a", {kT0, kT0 + 100}), historyDump(*plain_, "a", {kT0, kT0 + 100}));
  EXPECT_EQ(stats().loads, 0u);
  const DB::HistoryQuery whole{kT0, last};
  EXPECT_EQ(historyDump(db, "a", whole), historyDump(*plain_, "a", whole));
  ASSERT_EQ(stats().loads, 1u);
  EXPECT_EQ(stats().agents, 1u);
  // A default read loaded the default columns only: the first read of every column loads
  // them all, and that copy serves both kinds of read.
  EXPECT_EQ(historyDump(db, "a", {kT0, last}), historyDump(*plain_, "a", {kT0, last}));
  EXPECT_EQ(stats().hits, 1u);
  const DB::HistoryQuery wholeAll{kT0, last, DB::HistoryColumns::kAll};
  EXPECT_EQ(historyDump(db, "a", wholeAll), historyDump(*plain_, "a", wholeAll));
  ASSERT_EQ(stats().loads, 2u);

  const int reads = expectSameReads("a", kT0, last);
  EXPECT_EQ(stats().hits, static_cast<uint64_t>(reads) + 1);
  EXPECT_EQ(stats().loads, 2u);
  // The GetMetricsHistory records come from the same place.
  EXPECT_EQ(db.GetMetricsHistory("a", kT0, last).value(),
            plain_->GetMetricsHistory("a", kT0, last).value());
  // A window starting earlier than the copy goes to the file, and reloads.
  EXPECT_EQ(historyDump(db, "a", {kT0 - 10, last}), historyDump(*plain_, "a", {kT0 - 10, last}));
  EXPECT_EQ(stats().loads, 3u);
}

TEST_F(HistoryCacheTest, ACopyOfTheDefaultColumnsFollowsTheWrites) {
  DB& db = openBoth();
  seed("a", 600);
  seed("b", 300, 7);
  const int64_t end = kT0 + 100000;
  int64_t now = kT0 + 3000;
  auto same = [&](const std::string& agent, int64_t from) {
    for (int64_t points : {0, 1, 7, 100}) {
      const DB::HistoryQuery q{from, end, DB::HistoryColumns::kDefault, points};
      EXPECT_EQ(historyDump(db, agent, q), historyDump(*plain_, agent, q)) << agent << points;
    }
  };
  same("a", kT0);
  same("b", kT0 + 7);
  ASSERT_EQ(stats().loads, 2u);
  // A block of 512 rows counts the ts and the five columns held, each value with its kind.
  constexpr size_t kDefaultBlock = 512 * (8 + 5 * 9);
  EXPECT_EQ(stats().bytes, 2 * kDefaultBlock);
  for (int round = 0; round < 3; ++round) {
    std::vector<models::AgentMetrics> reports = {report("a"), report("b"), report("a")};
    reports[0].CPUPercent = 3.25 * round;
    std::vector<DB::ReportWrite> writes;
    for (const models::AgentMetrics& m : reports) writes.push_back({&m, now++});
    for (const DB::ReportStatus& st : db.RecordReports(writes)) {
      EXPECT_TRUE(st.upsert.ok() && st.insert.ok());
    }
    rollUp();
    same("a", kT0);
    same("b", kT0 + 7);
  }
  EXPECT_EQ(stats().loads, 2u) << "the copies followed the writes";
  // A read of every column is no read of the copy of the defaults.
  const DB::HistoryQuery all{kT0, end, DB::HistoryColumns::kAll};
  EXPECT_EQ(historyDump(db, "a", all), historyDump(*plain_, "a", all));
  EXPECT_EQ(stats().loads, 3u);
  EXPECT_EQ(stats().bytes, kDefaultBlock + 512 * (8 + internal::kMeasureCount * 9));
}

TEST_F(HistoryCacheTest, StaysEqualToTheFileThroughEveryWrite) {
  DB& db = openBoth();
  seed("a", 400);
  seed("b", 100, 50);
  exec("CREATE TABLE side (agent_id TEXT)");
  const int64_t end = kT0 + 100000;
  int64_t now = kT0 + 2000;
  // Every column, so that the copies serve the reads of either kind below.
  auto load = [&] {
    const DB::HistoryQuery a{kT0, end, DB::HistoryColumns::kAll};
    const DB::HistoryQuery b{kT0 + 50, end, DB::HistoryColumns::kAll};
    EXPECT_EQ(historyDump(db, "a", a), historyDump(*plain_, "a", a));
    EXPECT_EQ(historyDump(db, "b", b), historyDump(*plain_, "b", b));
  };
  auto batch = [&](std::vector<std::string> hosts, bool cpu = true) {
    std::vector<models::AgentMetrics> reports;
    for (const std::string& h : hosts) {
      models::AgentMetrics m = report(h);
      if (cpu) m.CPUPercent = 12.5;
      m.MemoryUsed = now;
      m.Temperature = 40;
      if (h == "b") {
        m.Smart.emplace();
        m.Smart->Passed = true;
        m.Smart->Temperature = 33;
      }
      reports.push_back(m);
    }
    std::vector<DB::ReportWrite> writes;
    for (const models::AgentMetrics& m : reports) writes.push_back({&m, now++});
    for (const DB::ReportStatus& st : db.RecordReports(writes)) {
      EXPECT_TRUE(st.upsert.ok() && st.insert.ok());
    }
  };
  struct Step {
    std::string what;
    std::function<void()> write;
    bool reloads;  // whether the cache is dropped, so that the reads load again
  } steps[] = {
      {"reports of cached and other agents",
       [&] {
         batch({"a", "c", "b", "a", "d"}, true);
       },
       false},
      {"a single report", [&] { (void)db.RecordReport(report("a")); }, false},
      {"a report with no values", [&] { batch({"b"}, false); }, false},
      {"a prune older than the copies",
       [&] { ASSERT_TRUE(db.PruneOldMetrics(1, kT0 + kDay).ok()); }, false},
      {"a prune into the copies",
       [&] { ASSERT_TRUE(db.PruneOldMetrics(1, kT0 + kDay + 1000).ok()); }, true},
      {"a report stamped before the newest row",
       [&] {
         now -= 100;
         batch({"a"});
       },
       true},
      {"a batch that takes the fallback path",
       [&] {
         exec(
             "CREATE TRIGGER refuse BEFORE INSERT ON metrics WHEN NEW.agent_id = 'no' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
         load();
         std::vector<models::AgentMetrics> r = {report("a"), report("no"), report("b")};
         std::vector<DB::ReportWrite> w = {{&r[0], now}, {&r[1], now}, {&r[2], now}};
         ++now;
         (void)db.RecordReports(w);
       },
       true},
      {"a trigger that changes the row just written",
       [&] {
         exec(
             "CREATE TRIGGER bump AFTER INSERT ON metrics WHEN NEW.agent_id = 'b' "
             "BEGIN UPDATE metrics SET cpu_percent = 99 WHERE id = NEW.id; END");
         load();
         batch({"a", "b"});
       },
       true},
      {"a trigger that writes metrics beside the report",
       [&] {
         exec(
             "CREATE TRIGGER echo AFTER INSERT ON agents WHEN NEW.id = 'e' "
             "BEGIN INSERT INTO metrics (agent_id, ts) VALUES ('a', NEW.last_seen); END");
         load();
         batch({"e"});
       },
       true},
      {"InsertMetrics alone", [&] { ASSERT_TRUE(db.InsertMetrics(report("a"), now++).ok()); },
       true},
      {"the agent deleted", [&] { ASSERT_TRUE(db.DeleteAgent("b").ok()); }, true},
      {"another connection",
       [&] {
         exec("INSERT INTO metrics (agent_id, ts) VALUES ('a', " + std::to_string(now++) + ")");
       },
       true},
      {"another process",
       [&] {
         execInAnotherProcess("INSERT INTO metrics (agent_id, ts, cpu_percent) VALUES ('a', " +
                              std::to_string(now++) + ", 1.5)");
       },
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    load();
    const internal::HistoryCacheStats before = stats();
    s.write();
    rollUp();
    expectSameReads("a", kT0 + kDay + 1000, end);
    expectSameReads("a", kT0, end);
    expectSameReads("b", kT0 + 50, end);
    const internal::HistoryCacheStats after = stats();
    if (s.reloads) {
      EXPECT_GT(after.loads, before.loads);
    } else {
      EXPECT_EQ(after.loads, before.loads) << "the cache followed the write";
    }
    EXPECT_GT(after.hits, before.hits);
  }
}

TEST_F(HistoryCacheTest, BudgetEvictsTheLeastRecentlyRead) {
  // Rows are held in blocks of 512 (a ts, then each measurement's 8 bytes and kind): room
  // for three.
  constexpr size_t kBlock = 512 * (8 + internal::kMeasureCount * 9);
  DB& db = openBoth(3 * kBlock);
  seed("a", 1500);        // 1,000 rows or so: two blocks
  seed("b", 1500, 10);    // two blocks
  seed("big", 6000, 20);  // four blocks: never fits
  const int64_t end = kT0 + 100000;
  // Every column: each block of rows takes kBlock.
  auto read = [&](const std::string& agent, int64_t from) {
    const DB::HistoryQuery q{from, end, DB::HistoryColumns::kAll};
    EXPECT_EQ(historyDump(db, agent, q), historyDump(*plain_, agent, q)) << agent;
  };
  read("a", kT0);
  EXPECT_EQ(stats().bytes, 2 * kBlock);
  read("b", kT0 + 10);
  EXPECT_EQ(stats().agents, 1u) << "a was evicted";
  EXPECT_EQ(stats().bytes, 2 * kBlock);
  read("a", kT0);
  read("a", kT0 + 5);
  EXPECT_EQ(stats().loads, 3u);
  EXPECT_EQ(stats().hits, 1u);

  // What does not fit is read from the file; the first try made room for it in vain, the
  // next ones do not try again.
  read("big", kT0 + 20);
  EXPECT_EQ(stats().loads, 3u);
  EXPECT_LE(stats().bytes, 3 * kBlock);
  read("a", kT0);
  EXPECT_EQ(stats().loads, 4u);
  read("big", kT0 + 20);
  read("big", kT0 + 10);   // more rows still
  read("big", kT0 + 600);  // a later start over as long a span: a window that slides
  read("a", kT0);
  EXPECT_EQ(stats().loads, 4u);
  EXPECT_EQ(stats().hits, 2u);
  // The note is of every column: the default columns of as long a window fit.
  EXPECT_EQ(historyDump(db, "big", {kT0 + 20, end}), historyDump(*plain_, "big", {kT0 + 20, end}));
  EXPECT_EQ(stats().loads, 5u);
  read("a", kT0);

  // Appends past the budget evict the other agents, then the agent itself.
  read("b", kT0 + 3000);
  ASSERT_EQ(stats().agents, 2u);
  int64_t now = kT0 + 50000;
  for (int i = 0; i < 12 && stats().agents == 2; ++i) {
    std::vector<models::AgentMetrics> reports(100, report("b"));
    std::vector<DB::ReportWrite> writes;
    for (const models::AgentMetrics& m : reports) writes.push_back({&m, now++});
    (void)db.RecordReports(writes);
    EXPECT_LE(stats().bytes, 3 * kBlock);
  }
  EXPECT_EQ(stats().agents, 1u);
  read("b", kT0 + 3000);
  read("a", kT0);
}

TEST(BucketWidthTest, CeilingOfTheWindowOverThePoints) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    int64_t from, to, points;
    std::optional<uint64_t> width;
  } cases[] = {
      {0, 99, 10, 10},
      {0, 100, 10, 11},  // 101 seconds: 10 buckets of 11 cover them, the last one clipped
      {0, 9, 3, 4},
      {0, 4, 100, 1},  // shorter than the points: one second each
      {5, 5, 1, 1},
      {0, 604799, 1000, 605},
      {kMin, kMax, 2, uint64_t{1} << 63},
      {kMin, kMax, 1, kUMax},  // 2^64 seconds in one bucket
      {kMin, kMax, 3, 6148914691236517206},
      {10, 9, 10, std::nullopt},
      {0, 9, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DB::BucketWidth(c.from, c.to, c.points), c.width)
        << c.from << ".." << c.to << " in " << c.points;
  }
}

}  // namespace
}  // namespace tallowmarch::db

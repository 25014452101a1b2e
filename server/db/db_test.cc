#include "server/db/db.h"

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
#include "server/db/db_internal.h"
#include "server/models/models.h"

namespace tallowmarch::db {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;

// The schema script as the file format fixes it, written out line by line.
std::string expectedSchema() {
  // clang-format off
  const char* lines[] = {
      "CREATE TABLE IF NOT EXISTS agents (",
      "\tid TEXT PRIMARY KEY, hostname TEXT NOT NULL,",
      "\tip TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'offline',",
      "\tlast_seen INTEGER NOT NULL DEFAULT 0, version TEXT NOT NULL DEFAULT ''",
      ");",
      "CREATE TABLE IF NOT EXISTS metrics (",
      "\tid INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL, ts INTEGER NOT NULL,",
      "\tcpu_percent REAL, memory_used INTEGER, memory_free INTEGER, memory_total INTEGER,",
      "\thdd_used INTEGER, hdd_free INTEGER, hdd_total INTEGER,",
      "\tuptime INTEGER, network_rx INTEGER, network_tx INTEGER, temperature REAL,",
      "\tsmart_passed INTEGER, smart_temp INTEGER, smart_realloc INTEGER,",
      "\tsmart_hours INTEGER, smart_wear INTEGER,",
      "\tFOREIGN KEY (agent_id) REFERENCES agents(id)",
      ");",
      "CREATE INDEX IF NOT EXISTS idx_metrics_agent_ts ON metrics(agent_id, ts);",
      "CREATE TABLE IF NOT EXISTS agent_configs (",
      "\tagent_id TEXT PRIMARY KEY, config_json TEXT NOT NULL DEFAULT '{}',",
      "\tFOREIGN KEY (agent_id) REFERENCES agents(id)",
      ");",
      "CREATE TABLE IF NOT EXISTS agent_icons (",
      "\tagent_id TEXT PRIMARY KEY, data BLOB NOT NULL, mime_type TEXT NOT NULL DEFAULT 'image/png',",
      "\tFOREIGN KEY (agent_id) REFERENCES agents(id)",
      ");",
      "CREATE TABLE IF NOT EXISTS server_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
  };
  // clang-format on
  std::string s = "\n";
  for (const char* l : lines) s += std::string(l) + "\n";
  return s;
}

std::string jsonOf(const models::AgentConfig& c) {
  Result<std::string> r = models::ToJSON(c);
  return r.ok() ? r.value() : "error: " + r.error().message();
}
std::string jsonOf(const models::ServerConfig& c) {
  Result<std::string> r = models::ToJSON(c);
  return r.ok() ? r.value() : "error: " + r.error().message();
}

models::AgentMetrics report(const std::string& host, const std::string& status = "online",
                            const std::string& version = "") {
  models::AgentMetrics m;
  m.Hostname = host;
  m.Status = status;
  m.Version = version;
  return m;
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

extern "C" char** environ;

// Another process, the sqlite3 shell, holding the write lock on a database file
// from construction until destruction.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string file = path;
    char* argv[] = {const_cast<char*>("sqlite3"), file.data(), nullptr};
    if (posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toShell_ = in[1];
    fromShell_ = out[0];
    if (pid_ < 0) return;
    send("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    // Bounded wait for the shell to report that it holds the lock.
    std::string got;
    for (int i = 0; i < 100 && got.find("locked\n") == std::string::npos; ++i) {
      pollfd p{fromShell_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = read(fromShell_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    locked_ = got.find("locked\n") != std::string::npos;
  }
  ~LockHolder() {
    if (pid_ > 0) {
      send("COMMIT;\n.quit\n");
      close(toShell_);
      int status;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (fromShell_ >= 0) close(fromShell_);
  }
  bool locked() const { return locked_; }

 private:
  void send(const std::string& s) { (void)!write(toShell_, s.data(), s.size()); }

  pid_t pid_ = -1;
  int toShell_ = -1;
  int fromShell_ = -1;
  bool locked_ = false;
};

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "db_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/tallowmarch.db";
  }
  void TearDown() override {
    db_.reset();
    if (raw_ != nullptr) sqlite3_close_v2(raw_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  DB& open() {
    db_.reset();
    Result<std::unique_ptr<DB>> r = Open(path_);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) std::abort();
    db_ = std::move(r).value();
    return *db_;
  }

  // A second connection to the same file, as another program would hold it.
  sqlite3* raw() {
    if (raw_ == nullptr) {
      EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &raw_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                nullptr),
                SQLITE_OK);
    }
    return raw_;
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(raw(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // sql run by the sqlite3 program on the file: a writer in another process.
  void execInAnotherProcess(const std::string& sql) {
    const std::string cmd = "sqlite3 '" + path_ + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Every row of sql, columns joined by "|"; NULL reads "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(raw());
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        const unsigned char* t = sqlite3_column_text(stmt, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string one(const std::string& sql) {
    std::vector<std::string> r = rows(sql);
    return r.empty() ? "<no row>" : r[0];
  }
  std::string schemaDump() {
    std::string s;
    for (const std::string& r : rows("SELECT type, name, sql FROM sqlite_master ORDER BY name")) {
      s += r + "\n";
    }
    return s;
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
  sqlite3* raw_ = nullptr;
};

// --- schema and migration ----------------------------------------------------

TEST_F(DBTest, NewFileGetsExactSchemaAndReopenChangesNothing) {
  const std::string script = expectedSchema();
  ASSERT_EQ(script.size(), 1223u);
  EXPECT_EQ(internal::kSchema, script);

  DB& db = open();
  // SQLite keeps each CREATE text without "IF NOT EXISTS " and without the ';'.
  std::string stored;
  for (const char* name : {"agents", "metrics", "idx_metrics_agent_ts", "agent_configs",
                           "agent_icons", "server_config"}) {
    stored += one(std::string("SELECT sql FROM sqlite_master WHERE name='") + name + "'") + ";\n";
  }
  std::string want = script.substr(1);
  for (size_t p; (p = want.find("IF NOT EXISTS ")) != std::string::npos;) want.erase(p, 14);
  // The measurements added since the script was written, appended by ALTER TABLE (which
  // edits the kept text in place) on a new file as on an old one.
  const std::string lastLine = "smart_hours INTEGER, smart_wear INTEGER,";
  want.replace(want.find(lastLine), lastLine.size(),
               "smart_hours INTEGER, smart_wear INTEGER, load1 REAL, load5 REAL, load15 REAL, "
               "swap_used INTEGER, swap_total INTEGER,");
  EXPECT_EQ(stored, want);
  EXPECT_EQ(one("SELECT type FROM sqlite_master WHERE name='idx_metrics_agent_ts'"), "index");
  EXPECT_EQ(one("SELECT count(*) FROM sqlite_master WHERE name='sqlite_sequence'"), "1");
  EXPECT_EQ(one("SELECT group_concat(name, ',') FROM pragma_table_info('agents')"),
            "id,hostname,ip,status,last_seen,version");

  ASSERT_TRUE(db.UpsertAgent(report("h1", "online", "1.0"), now()).ok());
  ASSERT_TRUE(db.InsertMetrics(report("h1"), now()).ok());
  const std::string schema = schemaDump();
  const std::string version = one("PRAGMA schema_version");
  const std::string agents = one("SELECT * FROM agents");
  const std::string metrics = one("SELECT * FROM metrics");

  open();
  EXPECT_EQ(schemaDump(), schema);
  EXPECT_EQ(one("PRAGMA schema_version"), version);
  EXPECT_EQ(one("SELECT * FROM agents"), agents);
  EXPECT_EQ(one("SELECT * FROM metrics"), metrics);
}

TEST_F(DBTest, AFileInRollbackModeTurnsToTheLogAndStaysReadableByTheShell) {
  // A file written before the log: the schema and a row, in the default rollback mode.
  execInAnotherProcess(std::string(internal::kSchema) +
                       "INSERT INTO agents (id, hostname, status, last_seen) VALUES "
                       "('old', 'old', 'online', 5);");
  ASSERT_EQ(
      std::system(("sqlite3 '" + path_ + "' 'PRAGMA journal_mode' | grep -qx delete").c_str()), 0);
  DB& db = open();
  EXPECT_EQ(one("PRAGMA journal_mode"), "wal");
  ASSERT_TRUE(db.RecordReport(report("new")).insert.ok());
  // The shell reads what the server committed and writes beside it; the server sees that.
  const std::string count = "sqlite3 '" + path_ + "' 'SELECT count(*) FROM agents' | grep -qx 2";
  EXPECT_EQ(std::system(count.c_str()), 0);
  execInAnotherProcess("UPDATE agents SET ip='10.1.1.1' WHERE id='old'");
  Result<std::optional<std::vector<models::Agent>>> agents = db.GetAgents();
  ASSERT_TRUE(agents.ok() && agents.value());
  ASSERT_EQ(agents.value()->size(), 2u);
  EXPECT_EQ(agents.value()->front().IP, "10.1.1.1");
  EXPECT_EQ(one("SELECT count(*) FROM metrics WHERE agent_id='new'"), "1");
  EXPECT_EQ(std::system(("sqlite3 '" + path_ + "' 'PRAGMA integrity_check' | grep -qx ok").c_str()),
            0);
}

TEST_F(DBTest, OldAgentsTableGainsVersionAsLastColumn) {
  exec(
      "CREATE TABLE agents (id TEXT PRIMARY KEY, hostname TEXT NOT NULL, "
      "ip TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'offline', "
      "last_seen INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO agents VALUES ('old', 'old', '10.0.0.9', 'online', 1234);");
  DB& db = open();
  EXPECT_EQ(one("SELECT group_concat(name, ',') FROM pragma_table_info('agents')"),
            "id,hostname,ip,status,last_seen,version");
  EXPECT_EQ(one("SELECT * FROM agents"), "old|old|10.0.0.9|online|1234|");
  auto agents = db.GetAgents();
  ASSERT_TRUE(agents.ok() && agents.value().has_value());
  EXPECT_EQ(agents.value()->at(0).Version, "");

  const std::string schema = schemaDump();
  const std::string version = one("PRAGMA schema_version");
  open();
  EXPECT_EQ(schemaDump(), schema);
  EXPECT_EQ(one("PRAGMA schema_version"), version);
}

TEST_F(DBTest, OpenFailuresAreMigrationErrors) {
  const std::string notADatabase = dir_ + "/junk.db";
  std::ofstream(notADatabase) << std::string(4096, 'x');
  struct Case {
    std::string path;
    std::string message;
    int code;
  } cases[] = {
      {dir_ + "/missing/dir/tallowmarch.db", "migrate: unable to open database file (14)", 14},
      {notADatabase, "migrate: file is not a database (26)", 26},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<DB>> r = Open(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
    EXPECT_EQ(r.error().code(), c.code) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(DBTest, ErrorTexts) {
  DB& db = open();
  ASSERT_TRUE(db.UpsertAgent(report("h1"), now()).ok());
  ASSERT_TRUE(db.InsertMetrics(report("h1"), now()).ok());

  // Another process holds the write lock: with no busy timeout the statement
  // fails at once, and the description and the message are the same text,
  // written once.
  {
    LockHolder other(path_);
    ASSERT_TRUE(other.locked()) << "the sqlite3 shell could not take the lock";
    Status busy = db.UpsertAgent(report("h2"), now());
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message(), "database is locked (5) (SQLITE_BUSY)");
    EXPECT_EQ(busy.error().code(), SQLITE_BUSY);
    Status del = db.DeleteAgent("h1");
    ASSERT_FALSE(del.ok());
    EXPECT_EQ(del.error().message(), "database is locked (5) (SQLITE_BUSY)");
    // The log lets readers go on beside another process's write.
    auto read = db.GetAgents();
    ASSERT_TRUE(read.ok()) << read.error().message();
  }
  EXPECT_EQ(one("SELECT count(*) FROM metrics WHERE agent_id='h1'"), "1");
  EXPECT_TRUE(db.UpsertAgent(report("h2"), now()).ok());

  // Description and message differ: both are written.
  exec(
      "CREATE TRIGGER no_icons BEFORE INSERT ON agent_icons "
      "BEGIN SELECT RAISE(ABORT, 'icons are refused'); END");
  Status refused = db.SaveIcon("h1", "png", "image/png");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "constraint failed: icons are refused (1811)");
  EXPECT_EQ(refused.error().code(), SQLITE_CONSTRAINT_TRIGGER);
}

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
    // Into the tiers, as a batch of the handle would have put them.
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

  const int reads = expectSameReads("a", kT0, last);
  EXPECT_EQ(stats().hits, static_cast<uint64_t>(reads));
  EXPECT_EQ(stats().loads, 1u);
  // The GetMetricsHistory records come from the same place.
  EXPECT_EQ(db.GetMetricsHistory("a", kT0, last).value(),
            plain_->GetMetricsHistory("a", kT0, last).value());
  // A window starting earlier than the copy goes to the file, and reloads.
  EXPECT_EQ(historyDump(db, "a", {kT0 - 10, last}), historyDump(*plain_, "a", {kT0 - 10, last}));
  EXPECT_EQ(stats().loads, 2u);
}

TEST_F(HistoryCacheTest, StaysEqualToTheFileThroughEveryWrite) {
  DB& db = openBoth();
  seed("a", 400);
  seed("b", 100, 50);
  exec("CREATE TABLE side (agent_id TEXT)");
  const int64_t end = kT0 + 100000;
  int64_t now = kT0 + 2000;
  auto load = [&] {
    EXPECT_EQ(historyDump(db, "a", {kT0, end}), historyDump(*plain_, "a", {kT0, end}));
    EXPECT_EQ(historyDump(db, "b", {kT0 + 50, end}), historyDump(*plain_, "b", {kT0 + 50, end}));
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
  auto read = [&](const std::string& agent, int64_t from) {
    EXPECT_EQ(historyDump(db, agent, {from, end}), historyDump(*plain_, agent, {from, end}))
        << agent;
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
  read("big", kT0 + 10);  // more rows still
  read("a", kT0);
  EXPECT_EQ(stats().loads, 4u);
  EXPECT_EQ(stats().hits, 2u);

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

// --- stored configurations and icons -----------------------------------------

TEST_F(DBTest, PlaceholderRowsAndTheirUpgrade) {
  DB& db = open();
  ASSERT_TRUE(db.UpsertAgent(report("reported", "online", "1.0"), now()).ok());
  exec("UPDATE agents SET last_seen = 77 WHERE id='reported'");
  const std::string reportedRow = one("SELECT * FROM agents WHERE id='reported'");

  models::AgentConfig cfg = models::DefaultAgentConfig();
  cfg.Protocols.MQTT.Host = "broker.lan";
  ASSERT_TRUE(db.UpsertAgentConfig("cfg-only", cfg).ok());
  ASSERT_TRUE(db.SaveIcon("icon-only", "png-bytes", "image/png").ok());
  ASSERT_TRUE(db.UpsertAgentConfig("reported", cfg).ok());
  ASSERT_TRUE(db.SaveIcon("reported", "png-bytes", "image/png").ok());
  ASSERT_TRUE(db.UpsertAgentConfig("", cfg).ok());

  EXPECT_EQ(one("SELECT * FROM agents WHERE id='reported'"), reportedRow);
  EXPECT_EQ(
      rows("SELECT quote(id), quote(hostname), quote(ip), status, last_seen, "
           "quote(version) FROM agents WHERE id != 'reported' ORDER BY id"),
      (std::vector<std::string>{"''|''|''|offline|0|''", "'cfg-only'|'cfg-only'|''|offline|0|''",
                                "'icon-only'|'icon-only'|''|offline|0|''"}));
  auto listed = db.GetAgents();
  ASSERT_TRUE(listed.ok() && listed.value().has_value());
  EXPECT_EQ(listed.value()->size(), 4u);

  auto stored = db.GetAgentConfig("cfg-only");
  ASSERT_TRUE(stored.ok() && stored.value().has_value());
  EXPECT_EQ(jsonOf(*stored.value()), jsonOf(cfg));
  EXPECT_EQ(one("SELECT config_json FROM agent_configs WHERE agent_id='cfg-only'"), jsonOf(cfg));
  auto emptyID = db.GetAgentConfig("");
  ASSERT_TRUE(emptyID.ok() && emptyID.value().has_value());

  // The agent's first report turns the placeholder into an ordinary row.
  models::AgentMetrics m = report("cfg-only", "online", "2.1");
  m.IP = "10.0.0.7";
  ASSERT_TRUE(db.UpsertAgent(m, now()).ok());
  EXPECT_EQ(one("SELECT hostname, ip, status, version, last_seen > 0 FROM agents "
                "WHERE id='cfg-only'"),
            "cfg-only|10.0.0.7|online|2.1|1");
}

TEST_F(DBTest, StoredAgentConfigDecodesOverZeroValues) {
  DB& db = open();
  auto none = db.GetAgentConfig("nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());

  exec(
      "INSERT INTO agent_configs VALUES ('zero', '{}'), ('partial', "
      "'{\"protocols\":{\"mqtt\":{\"port\":1883}}}'), ('broken', 'not json')");
  auto zero = db.GetAgentConfig("zero");
  ASSERT_TRUE(zero.ok() && zero.value().has_value());
  EXPECT_EQ(jsonOf(*zero.value()), jsonOf(models::AgentConfig{}));

  auto partial = db.GetAgentConfig("partial");
  ASSERT_TRUE(partial.ok() && partial.value().has_value());
  models::AgentConfig want{};
  want.Protocols.MQTT.Port = 1883;
  EXPECT_EQ(jsonOf(*partial.value()), jsonOf(want));

  EXPECT_FALSE(db.GetAgentConfig("broken").ok());

  // A later upsert replaces the stored text whole.
  ASSERT_TRUE(db.UpsertAgentConfig("broken", models::DefaultAgentConfig()).ok());
  auto fixed = db.GetAgentConfig("broken");
  ASSERT_TRUE(fixed.ok() && fixed.value().has_value());
  EXPECT_EQ(jsonOf(*fixed.value()), jsonOf(models::DefaultAgentConfig()));
}

TEST_F(DBTest, ServerConfigReadOverDefaults) {
  DB& db = open();
  const std::string defaults = jsonOf(models::DefaultServerConfig());
  EXPECT_EQ(jsonOf(db.GetServerConfig()), defaults);

  models::ServerConfig custom = models::DefaultServerConfig();
  custom.FontSize = 16;
  custom.RetentionDays = 0;
  custom.HideOffline = true;
  custom.Notifications = false;
  ASSERT_TRUE(db.SetServerConfig(custom).ok());
  EXPECT_EQ(jsonOf(db.GetServerConfig()), jsonOf(custom));
  EXPECT_EQ(one("SELECT value FROM server_config WHERE key='ui'"), jsonOf(custom));

  models::ServerConfig fontOnly = models::DefaultServerConfig();
  fontOnly.FontSize = 20;
  models::ServerConfig warnOnly = models::DefaultServerConfig();
  warnOnly.WarnCPU = 50;
  struct Case {
    std::string stored;
    std::string want;
  } cases[] = {
      {"{\"font_size\": 20}", jsonOf(fontOnly)},
      {"not json", defaults},
      {"{\"font_size\": \"big\", \"warn_cpu\": 50}", jsonOf(warnOnly)},
      {"null", defaults},
  };
  for (const Case& c : cases) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw(), "UPDATE server_config SET value=? WHERE key='ui'", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, c.stored.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    EXPECT_EQ(jsonOf(db.GetServerConfig()), c.want) << c.stored;
  }
}

TEST_F(DBTest, IconsAreReplacedAndMissingOnesAreAbsent) {
  DB& db = open();
  Result<std::optional<DB::Icon>> missing = db.GetIcon("h1");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(missing.value().has_value());

  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  ASSERT_TRUE(db.SaveIcon("h1", png, "image/png").ok());
  Result<std::optional<DB::Icon>> firstIcon = db.GetIcon("h1");
  ASSERT_TRUE(firstIcon.ok() && firstIcon.value());
  EXPECT_EQ(firstIcon.value()->data, png);
  ASSERT_TRUE(db.SaveIcon("h1", "GIF89a", "image/gif").ok());
  Result<std::optional<DB::Icon>> icon = db.GetIcon("h1");
  ASSERT_TRUE(icon.ok() && icon.value());
  EXPECT_EQ(icon.value()->data, "GIF89a");
  EXPECT_EQ(icon.value()->mimeType, "image/gif");
  EXPECT_EQ(one("SELECT typeof(data) FROM agent_icons"), "blob");

  // Empty bytes are stored as an empty blob, not refused as NULL.
  ASSERT_TRUE(db.SaveIcon("h2", "", "image/png").ok());
  Result<std::optional<DB::Icon>> empty = db.GetIcon("h2");
  ASSERT_TRUE(empty.ok() && empty.value());
  EXPECT_EQ(empty.value()->data, "");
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

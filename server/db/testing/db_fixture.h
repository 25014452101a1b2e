// What the storage tests share: a DB on a file of its own in a temporary folder, a second
// connection and the sqlite3 program beside it, and the schema the file format fixes.
#ifndef TALLOWMARCH_SERVER_DB_TESTING_DB_FIXTURE_H_
#define TALLOWMARCH_SERVER_DB_TESTING_DB_FIXTURE_H_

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
#include "server/models/models.h"

namespace tallowmarch::db::dbtesting {

namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;

// The schema script as the file format fixes it, written out line by line.
inline std::string expectedSchema() {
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

inline std::string jsonOf(const models::AgentConfig& c) {
  Result<std::string> r = models::ToJSON(c);
  return r.ok() ? r.value() : "error: " + r.error().message();
}
inline std::string jsonOf(const models::ServerConfig& c) {
  Result<std::string> r = models::ToJSON(c);
  return r.ok() ? r.value() : "error: " + r.error().message();
}

inline models::AgentMetrics report(const std::string& host, const std::string& status = "online",
                                   const std::string& version = "") {
  models::AgentMetrics m;
  m.Hostname = host;
  m.Status = status;
  m.Version = version;
  return m;
}

inline int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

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
      sqlite3_busy_timeout(raw_, 5000);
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

}  // namespace tallowmarch::db::dbtesting

#endif  // TALLOWMARCH_SERVER_DB_TESTING_DB_FIXTURE_H_

// The storage file: its schema and migrations, its errors, stored settings and icons.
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
#include "server/db/testing/db_fixture.h"
#include "server/models/models.h"

namespace tallowmarch::db {
namespace {

using namespace dbtesting;  // the shared fixture and its helpers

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

// A file whose agents table lacks the version column is upgraded on open: the column is added at
// the end, and the old row keeps its values and gets an empty version, the nothing after the last
// bar in the expected row. The second open must find the column present and leave the schema as it
// is.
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

// Both failures carry the "migrate: " prefix and SQLite's result code. The file of 4096 x
// characters can be opened as a file, so its error only comes when SQLite reads the header, while
// the missing directory fails at once.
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
  // Opening creates a missing file but not the directories above it.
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

// --- stored configurations and icons -----------------------------------------

TEST_F(DBTest, PlaceholderRowsAndTheirUpgrade) {
  DB& db = open();
  ASSERT_TRUE(db.UpsertAgent(report("reported", "online", "1.0"), now()).ok());
  // A value no report would write, so that a configuration or icon which rewrote the agent's row
  // would change the text compared below.
  exec("UPDATE agents SET last_seen = 77 WHERE id='reported'");
  const std::string reportedRow = one("SELECT * FROM agents WHERE id='reported'");

  models::AgentConfig cfg = models::DefaultAgentConfig();
  cfg.Protocols.MQTT.Host = "broker.lan";
  ASSERT_TRUE(db.UpsertAgentConfig("cfg-only", cfg).ok());
  ASSERT_TRUE(db.SaveIcon("icon-only", "png-bytes", "image/png").ok());
  ASSERT_TRUE(db.UpsertAgentConfig("reported", cfg).ok());
  ASSERT_TRUE(db.SaveIcon("reported", "png-bytes", "image/png").ok());
  // The empty id is an ordinary key here: it gets a placeholder row and a configuration that can
  // be read back, and makes the fourth agent in the list.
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

  // Written past the handle, to store texts that UpsertAgentConfig itself would not produce.
  exec(
      "INSERT INTO agent_configs VALUES ('zero', '{}'), ('partial', "
      "'{\"protocols\":{\"mqtt\":{\"port\":1883}}}'), ('broken', 'not json')");
  auto zero = db.GetAgentConfig("zero");
  ASSERT_TRUE(zero.ok() && zero.value().has_value());
  // An empty object decodes to zero values and not to DefaultAgentConfig, so a missing field
  // cannot be told from one that was stored as zero.
  EXPECT_EQ(jsonOf(*zero.value()), jsonOf(models::AgentConfig{}));

  auto partial = db.GetAgentConfig("partial");
  ASSERT_TRUE(partial.ok() && partial.value().has_value());
  models::AgentConfig want{};
  want.Protocols.MQTT.Port = 1883;
  EXPECT_EQ(jsonOf(*partial.value()), jsonOf(want));

  // Text that cannot be decoded is an error, unlike the absent value for an agent that has no
  // configuration. The server's settings below treat the same text differently and fall back to
  // the defaults.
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
  // Zero and false have to come back as stored: reading over the defaults must not mistake them
  // for fields that were left out.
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
  // Stored texts of lower quality and what they must give: a missing field keeps its default, a
  // field of the wrong type does too while its neighbour warn_cpu is still taken, and text that is
  // not JSON, or null, gives the defaults throughout.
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
    // The text is bound as a parameter, so its quotes need no escaping. The UPDATE relies on the
    // row that SetServerConfig stored above; without it the statement would match nothing and
    // still succeed.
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

  // The length is given because the data contain zero bytes, at which a plain C string would end:
  // 8 bytes of signature, 2 zeros and 6 letters make 16. This checks that icons pass through as
  // bytes and not as text.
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

}  // namespace
}  // namespace tallowmarch::db

// The schema and its one migration.
#include <sqlite3.h>

#include <string>

#include "server/db/columns.h"
#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/statement.h"

namespace tallowmarch::db {

namespace internal {

// SQLite keeps the text of every CREATE statement in the file, so this script,
// line breaks and tabs included, is part of the file format: databases written
// by earlier builds hold exactly these texts. Change nothing in it; add later
// columns as migrations below.
// clang-format off
const std::string_view kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "\tid TEXT PRIMARY KEY, hostname TEXT NOT NULL,\n"
    "\tip TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'offline',\n"
    "\tlast_seen INTEGER NOT NULL DEFAULT 0, version TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS metrics (\n"
    "\tid INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT NOT NULL, ts INTEGER NOT NULL,\n"
    "\tcpu_percent REAL, memory_used INTEGER, memory_free INTEGER, memory_total INTEGER,\n"
    "\thdd_used INTEGER, hdd_free INTEGER, hdd_total INTEGER,\n"
    "\tuptime INTEGER, network_rx INTEGER, network_tx INTEGER, temperature REAL,\n"
    "\tsmart_passed INTEGER, smart_temp INTEGER, smart_realloc INTEGER,\n"
    "\tsmart_hours INTEGER, smart_wear INTEGER,\n"
    "\tFOREIGN KEY (agent_id) REFERENCES agents(id)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_metrics_agent_ts ON metrics(agent_id, ts);\n"
    "CREATE TABLE IF NOT EXISTS agent_configs (\n"
    "\tagent_id TEXT PRIMARY KEY, config_json TEXT NOT NULL DEFAULT '{}',\n"
    "\tFOREIGN KEY (agent_id) REFERENCES agents(id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS agent_icons (\n"
    "\tagent_id TEXT PRIMARY KEY, data BLOB NOT NULL, mime_type TEXT NOT NULL DEFAULT 'image/png',\n"
    "\tFOREIGN KEY (agent_id) REFERENCES agents(id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS server_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n";
// clang-format on

}  // namespace internal

namespace {

// Databases created before agents had a version column gain it here, as the
// last column with '' in every existing row. On any current database the column
// exists and the statement fails, which is expected and so never reported.
constexpr const char* kAddVersion =
    "ALTER TABLE agents ADD COLUMN version TEXT NOT NULL DEFAULT ''";

}  // namespace

Status DB::migrate() {
  ScopedLock lock(&mu_);
  // The file is opened (and created) here, by the first statement, so a path
  // that cannot be opened is reported as a migration failure.
  if (Status s = openLocked(); !s.ok()) return s;
  // The script's statements run one by one, each committing on its own; the
  // first failure stops it and is returned.
  const std::string script(internal::kSchema);
  if (int rc = sqlite3_exec(conn_, script.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return internal::SQLiteError(conn_, rc);
  }
  (void)sqlite3_exec(conn_, kAddVersion, nullptr, nullptr, nullptr);
  // Measurements added to the column list since the file was created: appended in the
  // list's order, NULL in the rows already stored.
  std::string have;
  sqlite3_stmt* info = nullptr;
  if (int rc = sqlite3_prepare_v2(conn_, "SELECT name FROM pragma_table_info('metrics')", -1, &info,
                                  nullptr);
      rc != SQLITE_OK) {
    sqlite3_finalize(info);
    return internal::SQLiteError(conn_, rc);
  }
  while (sqlite3_step(info) == SQLITE_ROW) have += internal::columnText(info, 0) + "\n";
  sqlite3_finalize(info);
  const std::string alter = internal::MissingMetricsColumns(have);
  if (int rc = sqlite3_exec(conn_, alter.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return internal::SQLiteError(conn_, rc);
  }
  // Later tables come after, each added by its own statements (tiers.cc, series.cc).
  if (Status s = migrateTiersLocked(); !s.ok()) return s;
  return migrateSeriesLocked();
}

}  // namespace tallowmarch::db

// The storage's SQL texts and the small helpers its files share. Only the storage's own
// files include it.
#ifndef TALLOWMARCH_SERVER_DB_SQL_H_
#define TALLOWMARCH_SERVER_DB_SQL_H_

#include <sqlite3.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "server/db/bucket.h"
#include "server/db/db_internal.h"
#include "server/db/statement.h"
#include "server/models/models.h"

namespace tallowmarch::db {

inline constexpr int64_t kSecondsPerDay = 86400;

// --- SQL texts ---------------------------------------------------------------

// clang-format off
inline constexpr const char* kUpsertAgent =
    "INSERT INTO agents (id, hostname, ip, status, last_seen, version)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, ?)\n"
    "\t\tON CONFLICT(id) DO UPDATE SET\n"
    "\t\t\tip=excluded.ip, status=excluded.status, last_seen=excluded.last_seen,\n"
    "\t\t\tversion=CASE WHEN excluded.version != '' THEN excluded.version ELSE version END";

inline constexpr const char* kInsertMetrics =
    "INSERT INTO metrics (agent_id, ts,\n"
    "\t\tcpu_percent, memory_used, memory_free, memory_total,\n"
    "\t\thdd_used, hdd_free, hdd_total,\n"
    "\t\tuptime, network_rx, network_tx, temperature,\n"
    "\t\tsmart_passed, smart_temp, smart_realloc, smart_hours, smart_wear)\n"
    "\t\tVALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The metrics rows of kPlainRows reports in one statement: the statement's own work (and
// the AUTOINCREMENT counter's update) is paid once for them all. OR ROLLBACK: a statement of
// several rows that may stop half-way would otherwise keep a statement journal of every page
// it changes, which costs more than the statements it saves; a failure undoes the whole
// transaction, which the batch then writes again report by report.
inline constexpr size_t kPlainRows = 64;
inline const std::string& insertMetricsRows() {
  static const std::string sql = [] {
    const std::string_view one = kInsertMetrics;
    const std::string_view values = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    std::string s = "INSERT OR ROLLBACK";
    s += one.substr(6, one.size() - values.size() - 6);
    for (size_t i = 0; i < kPlainRows; ++i) {
      if (i > 0) s += ",";
      s += values;
    }
    return s;
  }();
  return sql;
}

// What can act on the report writes besides the two tables' own definitions: triggers
// anywhere, and every definition of the two tables and their indexes.
inline constexpr const char* kWriteSchema =
    "SELECT type, name, sql FROM sqlite_master\n"
    "\t\tWHERE type = 'trigger' OR tbl_name IN ('agents', 'metrics') ORDER BY name";

inline constexpr const char* kSelectAgents =
    "SELECT id, hostname, ip, status, last_seen, version FROM agents";

// The same rows with their rowids, whose order the scan follows; and one of them.
inline constexpr const char* kSelectAgentsWithRowid =
    "SELECT rowid, id, hostname, ip, status, last_seen, version FROM agents";
inline constexpr const char* kSelectAgentWithRowid =
    "SELECT rowid, id, hostname, ip, status, last_seen, version FROM agents WHERE rowid = ?";
inline constexpr const char* kOthersVersion = "PRAGMA data_version";

// Beyond this many agents written between two reads of the changes, reading them one by one
// costs about what the whole list costs.
inline constexpr size_t kMaxTouchedAgents = 4096;

// Any read opens a read transaction, at whose start SQLite notices commits of other
// connections; the pager's data version then tells whether the file changed.
inline constexpr const char* kProbeFile = "SELECT 1 FROM agents LIMIT 1";

inline constexpr const char* kSelectHistory =
    "SELECT ts, cpu_percent, memory_used, memory_total, hdd_used, hdd_total\n"
    "\t\tFROM metrics\n"
    "\t\tWHERE agent_id = ? AND ts >= ? AND ts <= ?\n"
    "\t\tORDER BY ts ASC";

inline constexpr const char* kSelectHistoryAll =
    "SELECT ts, cpu_percent, memory_used, memory_total, hdd_used, hdd_total,\n"
    "\t\tmemory_free, hdd_free, uptime, network_rx, network_tx, temperature,\n"
    "\t\tsmart_passed, smart_temp, smart_realloc, smart_hours, smart_wear\n"
    "\t\tFROM metrics\n"
    "\t\tWHERE agent_id = ? AND ts >= ? AND ts <= ?\n"
    "\t\tORDER BY ts ASC";

inline constexpr const char* kOldestHistoryTs =
    "SELECT ts FROM metrics WHERE agent_id = ? ORDER BY ts ASC LIMIT 1";

// The history cache's statements (besides kOthersVersion).
inline constexpr const char* kLastHistoryTs =
    "SELECT ts FROM metrics WHERE agent_id = ? ORDER BY ts DESC LIMIT 1";
// One stored row by id: agent_id, then the columns of kSelectHistoryAll in its order.
inline constexpr const char* kSelectMetricsRow =
    "SELECT agent_id, ts, cpu_percent, memory_used, memory_total, hdd_used, hdd_total,\n"
    "\t\tmemory_free, hdd_free, uptime, network_rx, network_tx, temperature,\n"
    "\t\tsmart_passed, smart_temp, smart_realloc, smart_hours, smart_wear\n"
    "\t\tFROM metrics WHERE id = ?";

// Selecting and marking in one statement: an agent that reports between a separate
// SELECT and UPDATE would otherwise be announced offline while it is online.
inline constexpr const char* kMarkOffline =
    "UPDATE agents SET status='offline' WHERE last_seen < ? AND status != 'offline'\n"
    "\t\tRETURNING id";
// A last_seen in the future (the clock was set back) counts as now, so a silent agent ages.
inline constexpr const char* kClampFutureSeen =
    "UPDATE agents SET last_seen = ?1 WHERE last_seen > ?1";

// Old history goes in chunks of consecutive ids, each its own statement, so that the
// connection is free for ingestion and the API between them.
inline constexpr const char* kPruneMetricsChunk =
    "DELETE FROM metrics WHERE id >= ? AND id <= ? AND ts < ?";
// The first id at or after a position: skips the gaps that deletions leave in the ids.
inline constexpr const char* kNextMetricsID = "SELECT min(id) FROM metrics WHERE id >= ?";
inline constexpr const char* kLastMetricsID = "SELECT max(id) FROM metrics";

inline constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE";
inline constexpr const char* kCommit = "COMMIT";
inline constexpr const char* kRollback = "ROLLBACK";
inline constexpr const char* kSavepointReport = "SAVEPOINT report";
inline constexpr const char* kRollbackToReport = "ROLLBACK TO report";
inline constexpr const char* kReleaseReport = "RELEASE report";
inline constexpr const char* kDeleteAgentMetrics = "DELETE FROM metrics WHERE agent_id = ?";
inline constexpr const char* kDeleteAgentConfig = "DELETE FROM agent_configs WHERE agent_id = ?";
inline constexpr const char* kDeleteAgentIcon = "DELETE FROM agent_icons WHERE agent_id = ?";
inline constexpr const char* kDeleteAgentRow = "DELETE FROM agents WHERE id = ?";

inline constexpr const char* kSelectAgentConfig =
    "SELECT config_json FROM agent_configs WHERE agent_id = ?";
inline constexpr const char* kInsertPlaceholder =
    "INSERT OR IGNORE INTO agents (id, hostname, ip, status, last_seen) VALUES (?,?,?,?,?)";
inline constexpr const char* kUpsertAgentConfig =
    "INSERT INTO agent_configs (agent_id, config_json)\n"
    "\t\tVALUES (?, ?)\n"
    "\t\tON CONFLICT(agent_id) DO UPDATE SET config_json=excluded.config_json";

inline constexpr const char* kSelectServerConfig = "SELECT value FROM server_config WHERE key='ui'";
inline constexpr const char* kUpsertServerConfig =
    "INSERT INTO server_config (key, value) VALUES ('ui', ?)\n"
    "\t\tON CONFLICT(key) DO UPDATE SET value=excluded.value";

inline constexpr const char* kUpsertIcon =
    "INSERT INTO agent_icons (agent_id, data, mime_type) VALUES (?,?,?)\n"
    "\t\tON CONFLICT(agent_id) DO UPDATE SET data=excluded.data, mime_type=excluded.mime_type";
inline constexpr const char* kSelectIcon = "SELECT data, mime_type FROM agent_icons WHERE agent_id=?";
// clang-format on

// now - span, saturated instead of overflowing for extreme settings.
inline int64_t cutoff(int64_t now, int64_t span) {
  int64_t out;
  if (__builtin_sub_overflow(now, span, &out)) {
    return span > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

inline int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// History keys in sorted order, and for each the index of its column in the SELECT.
inline constexpr std::string_view kDefaultHistoryKeys[] = {
    "cpu_percent", "hdd_total", "hdd_used", "memory_total", "memory_used", "ts"};
inline constexpr int kDefaultHistoryColumns[] = {1, 5, 4, 3, 2, 0};
inline constexpr std::string_view kAllHistoryKeys[] = {
    "cpu_percent", "hdd_free",   "hdd_total",   "hdd_used",    "memory_free",  "memory_total",
    "memory_used", "network_rx", "network_tx",  "smart_hours", "smart_passed", "smart_realloc",
    "smart_temp",  "smart_wear", "temperature", "ts",          "uptime"};
inline constexpr int kAllHistoryColumns[] = {1,  7,  5,  4,  6,  3,  2, 9, 10,
                                             15, 12, 14, 13, 16, 11, 0, 8};
static_assert(std::size(kAllHistoryKeys) == internal::kMaxHistoryKeys);
static_assert(std::size(kAllHistoryColumns) == internal::kMaxHistoryKeys);
static_assert(std::size(kDefaultHistoryColumns) == std::size(kDefaultHistoryKeys));

// The parameters of one metrics row, from the Binder's next position on.
inline void bindMetrics(internal::Binder& b, const models::AgentMetrics& m, int64_t now) {
  b.text(m.Hostname).int64(now);
  b.real(m.CPUPercent).int64(m.MemoryUsed).int64(m.MemoryFree).int64(m.MemoryTotal);
  b.int64(m.HDDUsed).int64(m.HDDFree).int64(m.HDDTotal);
  b.int64(m.Uptime).int64(m.NetworkRX).int64(m.NetworkTX).real(m.Temperature);
  const std::optional<models::SmartMetrics>& smart = m.Smart;
  if (smart) {
    b.int64(int64_t{smart->Passed ? 1 : 0});
    b.int64(smart->Temperature).int64(smart->ReallocatedSectors);
    b.int64(smart->PowerOnHours).int64(smart->WearLevel);
  } else {
    for (int i = 0; i < 5; ++i) b.int64(std::optional<int64_t>());
  }
}

// The rows kWriteSchema gives on a file with this module's schema and nothing else on the
// two tables, each as "type|name|sql\n" in name order: the CREATE texts as SQLite keeps
// them (without "IF NOT EXISTS " and the ';'), and the primary key's index of agents.
inline const std::string& plainWriteSchema() {
  static const std::string rows = [] {
    const std::string_view schema = internal::kSchema;
    auto stored = [&](std::string_view head) {
      const size_t at = schema.find(head);
      std::string text(schema.substr(at, schema.find(";\n", at) - at));
      text.erase(text.find("IF NOT EXISTS "), 14);
      return text;
    };
    return "table|agents|" + stored("CREATE TABLE IF NOT EXISTS agents (") + "\n" +
           "index|idx_metrics_agent_ts|" +
           stored("CREATE INDEX IF NOT EXISTS idx_metrics_agent_ts ") + "\n" + "table|metrics|" +
           stored("CREATE TABLE IF NOT EXISTS metrics (") + "\n" +
           "index|sqlite_autoindex_agents_1|\n";
  }();
  return rows;
}

// The row's ts when it is stored as an integer, which every row the system writes has; a
// row with another kind of ts (put there by hand) compares with the window's bounds in ways
// an integer copy would not, so its agent is not cached.
inline std::optional<int64_t> integerTs(sqlite3_stmt* stmt, int col) {
  sqlite3_value* v = sqlite3_column_value(stmt, col);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<int64_t>(sqlite3_value_int64(v));
}

}  // namespace tallowmarch::db

#endif  // TALLOWMARCH_SERVER_DB_SQL_H_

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

#include "server/db/columns.h"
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

// kUpsertAgent for kReportRun reports in one statement, as INSERT OR ROLLBACK.
inline const char* upsertAgentsRun() {
  static const std::string sql = [] {
    const std::string_view one = kUpsertAgent;
    const std::string_view values = "VALUES (?, ?, ?, ?, ?, ?)";
    const size_t at = one.find(values);
    std::string s = "INSERT OR ROLLBACK" + std::string(one.substr(6, at - 6)) + "VALUES ";
    for (size_t i = 0; i < internal::kReportRun; ++i) {
      s += i > 0 ? ", (?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?)";
    }
    return s + std::string(one.substr(at + values.size()));
  }();
  return sql.c_str();
}

inline constexpr const char* kSelectAgents =
    "SELECT id, hostname, ip, status, last_seen, version FROM agents";

// A read of the file whose value moves whenever another connection or process committed
// since the last one: SQLite notices their commits at the start of each read.
inline constexpr const char* kOthersVersion = "PRAGMA data_version";

inline constexpr const char* kOldestHistoryTs =
    "SELECT ts FROM metrics WHERE agent_id = ? ORDER BY ts ASC LIMIT 1";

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

// The parameters of one metrics row, from the Binder's next position on, in the order of
// InsertMetricsSQL.
inline void bindMetrics(internal::Binder& b, const models::AgentMetrics& m, int64_t now) {
  b.text(m.Hostname).int64(now);
  for (const internal::Measure& measure : internal::kMeasures) b.value(measure.value(m));
}

}  // namespace tallowmarch::db

#endif  // TALLOWMARCH_SERVER_DB_SQL_H_

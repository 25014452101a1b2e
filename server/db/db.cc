#include "server/db/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "server/db/bucket.h"
#include "server/db/columns.h"
#include "server/db/db_internal.h"
#include "server/db/history_cache.h"
#include "server/db/statement.h"

namespace tallowmarch::db {

namespace internal {

Error SQLiteError(sqlite3* conn, int rc) {
  const std::string desc = sqlite3_errstr(rc);
  const std::string msg = sqlite3_errmsg(conn);
  std::string text = desc == msg ? desc : desc + ": " + msg;
  text += " (" + std::to_string(rc) + ")";
  // Only the plain busy code: another connection holds a lock and, with no busy
  // timeout, the statement gave up at once.
  if (rc == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return Error(std::move(text), rc);
}

}  // namespace internal

namespace {

using internal::Binder;
using internal::BucketAccumulator;
using internal::columnText;
using internal::columnValue;
using internal::columnView;
using internal::HistoryCache;
using internal::HistoryEmitter;
using internal::noParams;
using internal::noRows;
using internal::runStatement;
using internal::SQLiteError;

// No connection mutex: every use of the connection and its statements is under mu_, which
// the thread-safety analysis checks, and the engine's own lock would be taken again at every
// bind and step of a batch.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;

// The page cache, in KiB. A batch of 5,000 reports changes several hundred pages of the
// table and its index; in SQLite's 2,000 KiB the cache filled with changed pages before the
// commit and spilled them to the file (syncing the journal first) in the middle of the
// transaction, only to write many of them again at the commit. Pages are taken only as they
// are used, so an idle server stays as small.
constexpr int kCacheKiB = 8192;

// The journal. In the default rollback mode every commit creates, syncs and deletes a
// journal file (four syncs a report at a home lab's ten reports a second, nearly all of the
// server's CPU time); a write-ahead log appends the changed pages and syncs once. Any SQLite
// tool still reads and writes the file (beside it live -wal and -shm files, so the file must
// not be on a network filesystem), and a reader such as an online backup no longer blocks
// the writer nor is blocked by it. bench/journal_load measures the modes side by side.
constexpr const char* kJournalMode = "WAL";
// FULL: the log is synced at every commit, so a report is on disk before its event goes
// out, also through a power loss (NORMAL would sync only at checkpoints).
constexpr const char* kSynchronous = "PRAGMA synchronous=FULL";

constexpr int64_t kSecondsPerDay = 86400;

// --- SQL texts ---------------------------------------------------------------

// clang-format off
constexpr const char* kUpsertAgent =
    "INSERT INTO agents (id, hostname, ip, status, last_seen, version)\n"
    "\t\tVALUES (?, ?, ?, ?, ?, ?)\n"
    "\t\tON CONFLICT(id) DO UPDATE SET\n"
    "\t\t\tip=excluded.ip, status=excluded.status, last_seen=excluded.last_seen,\n"
    "\t\t\tversion=CASE WHEN excluded.version != '' THEN excluded.version ELSE version END";

constexpr const char* kInsertMetrics =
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
constexpr size_t kPlainRows = 64;
const std::string& insertMetricsRows() {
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
constexpr const char* kWriteSchema =
    "SELECT type, name, sql FROM sqlite_master\n"
    "\t\tWHERE type = 'trigger' OR tbl_name IN ('agents', 'metrics') ORDER BY name";

constexpr const char* kSelectAgents =
    "SELECT id, hostname, ip, status, last_seen, version FROM agents";

// The same rows with their rowids, whose order the scan follows; and one of them.
constexpr const char* kSelectAgentsWithRowid =
    "SELECT rowid, id, hostname, ip, status, last_seen, version FROM agents";
constexpr const char* kSelectAgentWithRowid =
    "SELECT rowid, id, hostname, ip, status, last_seen, version FROM agents WHERE rowid = ?";
constexpr const char* kOthersVersion = "PRAGMA data_version";

// Beyond this many agents written between two reads of the changes, reading them one by one
// costs about what the whole list costs.
constexpr size_t kMaxTouchedAgents = 4096;

// Any read opens a read transaction, at whose start SQLite notices commits of other
// connections; the pager's data version then tells whether the file changed.
constexpr const char* kProbeFile = "SELECT 1 FROM agents LIMIT 1";

constexpr const char* kSelectHistory =
    "SELECT ts, cpu_percent, memory_used, memory_total, hdd_used, hdd_total\n"
    "\t\tFROM metrics\n"
    "\t\tWHERE agent_id = ? AND ts >= ? AND ts <= ?\n"
    "\t\tORDER BY ts ASC";

constexpr const char* kSelectHistoryAll =
    "SELECT ts, cpu_percent, memory_used, memory_total, hdd_used, hdd_total,\n"
    "\t\tmemory_free, hdd_free, uptime, network_rx, network_tx, temperature,\n"
    "\t\tsmart_passed, smart_temp, smart_realloc, smart_hours, smart_wear\n"
    "\t\tFROM metrics\n"
    "\t\tWHERE agent_id = ? AND ts >= ? AND ts <= ?\n"
    "\t\tORDER BY ts ASC";

constexpr const char* kOldestHistoryTs =
    "SELECT ts FROM metrics WHERE agent_id = ? ORDER BY ts ASC LIMIT 1";

// The history cache's statements (besides kOthersVersion).
constexpr const char* kLastHistoryTs =
    "SELECT ts FROM metrics WHERE agent_id = ? ORDER BY ts DESC LIMIT 1";
// One stored row by id: agent_id, then the columns of kSelectHistoryAll in its order.
constexpr const char* kSelectMetricsRow =
    "SELECT agent_id, ts, cpu_percent, memory_used, memory_total, hdd_used, hdd_total,\n"
    "\t\tmemory_free, hdd_free, uptime, network_rx, network_tx, temperature,\n"
    "\t\tsmart_passed, smart_temp, smart_realloc, smart_hours, smart_wear\n"
    "\t\tFROM metrics WHERE id = ?";

// Selecting and marking in one statement: an agent that reports between a separate
// SELECT and UPDATE would otherwise be announced offline while it is online.
constexpr const char* kMarkOffline =
    "UPDATE agents SET status='offline' WHERE last_seen < ? AND status != 'offline'\n"
    "\t\tRETURNING id";

// Old history goes in chunks of consecutive ids, each its own statement, so that the
// connection is free for ingestion and the API between them.
constexpr const char* kPruneMetricsChunk =
    "DELETE FROM metrics WHERE id >= ? AND id <= ? AND ts < ?";
// The first id at or after a position: skips the gaps that deletions leave in the ids.
constexpr const char* kNextMetricsID = "SELECT min(id) FROM metrics WHERE id >= ?";
constexpr const char* kLastMetricsID = "SELECT max(id) FROM metrics";

constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kSavepointReport = "SAVEPOINT report";
constexpr const char* kRollbackToReport = "ROLLBACK TO report";
constexpr const char* kReleaseReport = "RELEASE report";
constexpr const char* kDeleteAgentMetrics = "DELETE FROM metrics WHERE agent_id = ?";
constexpr const char* kDeleteAgentConfig = "DELETE FROM agent_configs WHERE agent_id = ?";
constexpr const char* kDeleteAgentIcon = "DELETE FROM agent_icons WHERE agent_id = ?";
constexpr const char* kDeleteAgentRow = "DELETE FROM agents WHERE id = ?";

constexpr const char* kSelectAgentConfig =
    "SELECT config_json FROM agent_configs WHERE agent_id = ?";
constexpr const char* kInsertPlaceholder =
    "INSERT OR IGNORE INTO agents (id, hostname, ip, status, last_seen) VALUES (?,?,?,?,?)";
constexpr const char* kUpsertAgentConfig =
    "INSERT INTO agent_configs (agent_id, config_json)\n"
    "\t\tVALUES (?, ?)\n"
    "\t\tON CONFLICT(agent_id) DO UPDATE SET config_json=excluded.config_json";

constexpr const char* kSelectServerConfig = "SELECT value FROM server_config WHERE key='ui'";
constexpr const char* kUpsertServerConfig =
    "INSERT INTO server_config (key, value) VALUES ('ui', ?)\n"
    "\t\tON CONFLICT(key) DO UPDATE SET value=excluded.value";

constexpr const char* kUpsertIcon =
    "INSERT INTO agent_icons (agent_id, data, mime_type) VALUES (?,?,?)\n"
    "\t\tON CONFLICT(agent_id) DO UPDATE SET data=excluded.data, mime_type=excluded.mime_type";
constexpr const char* kSelectIcon = "SELECT data, mime_type FROM agent_icons WHERE agent_id=?";
// clang-format on

// now - span, saturated instead of overflowing for extreme settings.
int64_t cutoff(int64_t now, int64_t span) {
  int64_t out;
  if (__builtin_sub_overflow(now, span, &out)) {
    return span > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// History keys in sorted order, and for each the index of its column in the SELECT.
constexpr std::string_view kDefaultHistoryKeys[] = {"cpu_percent",  "hdd_total",   "hdd_used",
                                                    "memory_total", "memory_used", "ts"};
constexpr int kDefaultHistoryColumns[] = {1, 5, 4, 3, 2, 0};
constexpr std::string_view kAllHistoryKeys[] = {
    "cpu_percent", "hdd_free",   "hdd_total",   "hdd_used",    "memory_free",  "memory_total",
    "memory_used", "network_rx", "network_tx",  "smart_hours", "smart_passed", "smart_realloc",
    "smart_temp",  "smart_wear", "temperature", "ts",          "uptime"};
constexpr int kAllHistoryColumns[] = {1, 7, 5, 4, 6, 3, 2, 9, 10, 15, 12, 14, 13, 16, 11, 0, 8};
static_assert(std::size(kAllHistoryKeys) == internal::kMaxHistoryKeys);
static_assert(std::size(kAllHistoryColumns) == internal::kMaxHistoryKeys);
static_assert(std::size(kDefaultHistoryColumns) == std::size(kDefaultHistoryKeys));

// The parameters of one metrics row, from the Binder's next position on.
void bindMetrics(Binder& b, const models::AgentMetrics& m, int64_t now) {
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
const std::string& plainWriteSchema() {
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
std::optional<int64_t> integerTs(sqlite3_stmt* stmt, int col) {
  sqlite3_value* v = sqlite3_column_value(stmt, col);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<int64_t>(sqlite3_value_int64(v));
}

}  // namespace

// --- connection --------------------------------------------------------------

void DB::FairMutex::lock() { awaitTurn(); }

bool DB::FairMutex::try_lock() { return takeFreeTurn(); }

void DB::FairMutex::unlock() { endTurn(); }

bool DB::FairMutex::takeFreeTurn() {
  MutexLock lock(&mu_);
  if (next_ != serving_) return false;
  ++next_;
  return true;
}

bool DB::FairMutex::Waited() {
  MutexLock lock(&mu_);
  return next_ - serving_ > 1;
}

void DB::FairMutex::awaitTurn() {
  MutexLock lock(&mu_);
  const uint64_t ticket = next_++;
  while (serving_ != ticket) cv_.Wait(&mu_);
}

void DB::FairMutex::endTurn() {
  {
    MutexLock lock(&mu_);
    ++serving_;
  }
  cv_.SignalAll();
}

Result<std::unique_ptr<DB>> Open(const std::string& path) {
  return internal::DBAccess::Open(path, internal::HistoryCache::kDefaultBudget);
}

Result<std::unique_ptr<DB>> internal::DBAccess::Open(const std::string& path, size_t budgetBytes,
                                                     const std::string& journalMode) {
  // No memory statistics: nothing reads them, and keeping them takes a global lock at every
  // allocation of every connection. The setting must come before the library's first use
  // (it is refused after, which is harmless), and only once: it is not safe beside other
  // threads' calls.
  static std::once_flag configured;
  std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    return Wrap("open sqlite", SQLiteError(nullptr, rc));
  }
  // One connection is shared by every thread of the process.
  if (sqlite3_threadsafe() == 0) {
    return Wrap("open sqlite", Error("the SQLite library was built without thread support"));
  }
  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  db->journalMode_ = journalMode.empty() ? kJournalMode : journalMode;
  {
    ScopedLock lock(&db->mu_);
    db->cache_ = std::make_unique<HistoryCache>(budgetBytes);
  }
  if (Status s = db->migrate(); !s.ok()) return Wrap("migrate", s.error());
  db->startBackfill();
  return Result<std::unique_ptr<DB>>(std::move(db));
}

internal::HistoryCacheStats internal::DBAccess::Stats(DB& db) {
  ScopedLock lock(&db.mu_);
  return HistoryCacheStats{db.cache_->agents(), db.cache_->bytes(), db.cache_->hits(),
                           db.cache_->loads()};
}

DB::DB() = default;

DB::~DB() {
  stopBackfill();
  ScopedLock lock(&mu_);
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  stmts_.clear();
  if (conn_ != nullptr) sqlite3_close_v2(conn_);
  conn_ = nullptr;
}

Status DB::openLocked() {
  if (conn_ != nullptr) return Status::OK();
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &conn, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open still returns a handle (unless memory ran out) that carries
    // the message and the extended code.
    Error err = SQLiteError(conn, conn != nullptr ? sqlite3_extended_errcode(conn) : rc);
    sqlite3_close_v2(conn);
    return err;
  }
  sqlite3_extended_result_codes(conn, 1);
  const std::string cache = "PRAGMA cache_size=-" + std::to_string(kCacheKiB);
  (void)sqlite3_exec(conn, cache.c_str(), nullptr, nullptr, nullptr);
  // The journal: see kJournalMode. An in-memory database keeps its own ("memory") and
  // answers the pragma with that, which is no failure.
  const std::string journal = "PRAGMA journal_mode=" + journalMode_;
  (void)sqlite3_exec(conn, journal.c_str(), nullptr, nullptr, nullptr);
  (void)sqlite3_exec(conn, kSynchronous, nullptr, nullptr, nullptr);
  sqlite3_update_hook(conn, &DB::rowChanged, this);
  conn_ = conn;
  forgetAgentChangesLocked();
  return Status::OK();
}

Result<sqlite3_stmt*> DB::prepareLocked(const char* sql) {
  if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(conn_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return SQLiteError(conn_, rc);
  }
  stmts_.emplace(sql, stmt);
  return stmt;
}

// --- agents and metric rows --------------------------------------------------

Status DB::UpsertAgent(const models::AgentMetrics& m, int64_t now) {
  ScopedLock lock(&mu_);
  return upsertAgentLocked(m, now);
}

Status DB::InsertMetrics(const models::AgentMetrics& m, int64_t now) {
  ScopedLock lock(&mu_);
  return insertMetricsLocked(m, now);
}

DB::ReportStatus DB::RecordReport(const models::AgentMetrics& m) {
  const ReportWrite one{&m, nowSeconds()};
  return RecordReports(std::span<const ReportWrite>(&one, 1)).front();
}

Status DB::execLocked(const char* sql) {
  return runStatement(conn_, prepareLocked(sql), noParams, noRows);
}

void DB::writeAloneLocked(const ReportWrite& w, ReportStatus* out) {
  out->upsert = upsertAgentLocked(*w.report, w.now);
  out->insert = insertMetricsLocked(*w.report, w.now);
}

void internal::DBAccess::BeforeBatchCommit(DB& db, std::function<void()> fn) {
  db.beforeBatchCommit_ = std::move(fn);
}

std::vector<DB::ReportStatus> DB::RecordReports(std::span<const ReportWrite> batch) {
  std::vector<ReportStatus> out(batch.size());
  // The connection is held for the whole batch, as for DeleteAgent: no other caller's
  // statement falls inside the transaction.
  ScopedLock lock(&mu_);
  // True when the transaction ended under a failed statement. (The lambda gets the
  // connection by value: the analysis cannot see that it runs with mu_ held.)
  auto ended = [conn = conn_] { return sqlite3_get_autocommit(conn) != 0; };
  // Nearly every batch meets no failure at all: it goes first without the savepoints, two
  // statements fewer per report. At the first failing write the whole transaction is
  // undone and the batch goes again as below, where every outcome is set apart.
  if (!batch.empty() && execLocked(kBeginImmediate).ok()) {
    bool failed = false;
    // The reports in the order their history rows were inserted.
    std::vector<const ReportWrite*> rows;
    rows.reserve(batch.size());
    if (batch.size() > 1 && plainWriteSchemaLocked()) {
      failed = !writePlainLocked(batch, &rows).ok();
    } else {
      for (const ReportWrite& w : batch) {
        if (!upsertAgentLocked(*w.report, w.now).ok() ||
            !insertMetricsLocked(*w.report, w.now).ok()) {
          failed = true;
          break;
        }
        rows.push_back(&w);
      }
    }
    if (!failed) {
      // The batch's rows (and a bounded share of any backlog) go into the tiers in the same
      // transaction; a failure there costs the reports nothing, the next batch tries again.
      bool more = false;
      if (!rollupLocked(static_cast<int64_t>(batch.size()) + internal::kRollupStepRows, &more)
               .ok() &&
          ended()) {
        failed = true;
      }
    }
    if (!failed) {
      if (beforeBatchCommit_) beforeBatchCommit_();
      Status commit = execLocked(kCommit);
      if (commit.ok()) {
        appendReportsLocked(rows);
        return out;
      }
      if (!ended()) (void)execLocked(kRollback);
      // Nothing of the transaction was kept.
      for (ReportStatus& st : out) st.upsert = st.insert = commit;
      return out;
    }
    if (!ended()) (void)execLocked(kRollback);
  }
  // A report is written inside its savepoint. A failure that ends the whole transaction (the
  // engine rolls it back by itself) sets that report apart: it is written on its own, and
  // the reports written since BEGIN go again in a new transaction. Every such pass sets one
  // more report apart, so the batch ends.
  std::vector<bool> apart(batch.size(), false);
  size_t next = 0;
  while (next < batch.size()) {
    if (!execLocked(kBeginImmediate).ok()) {
      for (size_t i = next; i < batch.size(); ++i) {
        if (!apart[i]) writeAloneLocked(batch[i], &out[i]);
      }
      return out;
    }
    const size_t start = next;
    bool lost = false;
    for (; next < batch.size(); ++next) {
      if (apart[next]) continue;
      const models::AgentMetrics& m = *batch[next].report;
      const int64_t now = batch[next].now;
      ReportStatus& st = out[next];
      if (!execLocked(kSavepointReport).ok()) {
        lost = true;
        break;
      }
      st.upsert = upsertAgentLocked(m, now);
      if (!st.upsert.ok() && ended()) {
        lost = true;
        break;
      }
      st.insert = insertMetricsLocked(m, now);
      if (!st.insert.ok() && ended()) {
        lost = true;
        break;
      }
      if (!st.upsert.ok() || !st.insert.ok()) {
        // Whatever the failing statement may have left half-done (a trigger's earlier
        // changes, say) goes with the report's savepoint; the write that succeeded is made
        // again, so each outcome stays as if the write had run alone.
        if (!execLocked(kRollbackToReport).ok()) {
          lost = true;
          break;
        }
        if (st.upsert.ok()) st.upsert = upsertAgentLocked(m, now);
        if (st.insert.ok()) st.insert = insertMetricsLocked(m, now);
        if (ended()) {
          lost = true;
          break;
        }
      }
      if (!execLocked(kReleaseReport).ok()) {
        lost = true;
        break;
      }
    }
    if (lost) {
      if (!ended()) (void)execLocked(kRollback);
      // Nothing since BEGIN was kept. The report that failed is written on its own, so that
      // its other write is kept; the others go again from start.
      writeAloneLocked(batch[next], &out[next]);
      apart[next] = true;
      next = start;
      continue;
    }
    bool more = false;
    (void)rollupLocked(static_cast<int64_t>(next - start) + internal::kRollupStepRows, &more);
    Status commit =
        ended() ? Status(Error("the transaction was rolled back")) : execLocked(kCommit);
    if (!commit.ok()) {
      if (!ended()) (void)execLocked(kRollback);
      // Nothing of the transaction was kept.
      for (size_t i = start; i < next; ++i) {
        if (apart[i]) continue;
        if (out[i].upsert.ok()) out[i].upsert = commit;
        if (out[i].insert.ok()) out[i].insert = commit;
      }
    }
  }
  return out;
}

Status DB::upsertAgentLocked(const models::AgentMetrics& m, int64_t now) {
  return runStatement(
      conn_, prepareLocked(kUpsertAgent),
      [&](Binder& b) {
        b.text(m.Hostname).text(m.Hostname).text(m.IP).text(m.Status).int64(now).text(m.Version);
      },
      noRows);
}

Status DB::insertMetricsLocked(const models::AgentMetrics& m, int64_t now) {
  return runStatement(
      conn_, prepareLocked(kInsertMetrics), [&](Binder& b) { bindMetrics(b, m, now); }, noRows);
}

bool DB::plainWriteSchemaLocked() {
  std::string rows;
  Status s = runStatement(conn_, prepareLocked(kWriteSchema), noParams, [&](sqlite3_stmt* st) {
    rows += columnView(st, 0);
    rows += '|';
    rows += columnView(st, 1);
    rows += '|';
    rows += columnView(st, 2);
    rows += '\n';
    return Status::OK();
  });
  return s.ok() && rows == plainWriteSchema();
}

Status DB::writePlainLocked(std::span<const ReportWrite> batch,
                            std::vector<const ReportWrite*>* rows) {
  // Each agent's row as the batch's upserts, one after the other, would leave it: created
  // by its first report (hostname is set only then), ip, status and last_seen of its last
  // report, version of its last report that has one. Agents go in the order of their first
  // report, so new rows are created in the same order.
  struct AgentEnd {
    const ReportWrite* last;
    const std::string* version;  // the last non-empty one, or null
  };
  std::vector<AgentEnd> agents;
  std::unordered_map<std::string_view, size_t> index;
  agents.reserve(std::min<size_t>(batch.size(), 1024));
  index.reserve(std::min<size_t>(batch.size(), 1024));
  // Each report's agent, as its position in agents.
  std::vector<uint32_t> agentOf(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const ReportWrite& w = batch[i];
    auto [it, added] = index.try_emplace(w.report->Hostname, agents.size());
    if (added) agents.push_back(AgentEnd{&w, nullptr});
    agentOf[i] = static_cast<uint32_t>(it->second);
    AgentEnd& a = agents[it->second];
    a.last = &w;
    if (!w.report->Version.empty()) a.version = &w.report->Version;
  }
  static const std::string kNoVersion;
  for (const AgentEnd& a : agents) {
    const models::AgentMetrics& m = *a.last->report;
    const std::string& version = a.version != nullptr ? *a.version : kNoVersion;
    Status s = runStatement(
        conn_, prepareLocked(kUpsertAgent),
        [&](Binder& b) {
          b.text(m.Hostname).text(m.Hostname).text(m.IP).text(m.Status).int64(a.last->now);
          b.text(version);
        },
        noRows);
    if (!s.ok()) return s;
  }
  // The history rows agent by agent (in the order of their first report), each agent's in
  // the order of the batch: consecutive rows then go to the same leaf of the index, which
  // saves about a sixth of the writer's time against rows of interleaved agents. Each
  // agent's rows get ascending ids in the order of its reports, as one by one.
  std::vector<uint32_t> start(agents.size() + 1, 0);
  for (uint32_t a : agentOf) ++start[a + 1];
  for (size_t a = 0; a < agents.size(); ++a) start[a + 1] += start[a];
  rows->assign(batch.size(), nullptr);
  for (size_t i = 0; i < batch.size(); ++i) (*rows)[start[agentOf[i]]++] = &batch[i];
  const std::vector<const ReportWrite*>& order = *rows;
  size_t at = 0;
  for (; order.size() - at >= kPlainRows; at += kPlainRows) {
    Status s = runStatement(
        conn_, prepareLocked(insertMetricsRows().c_str()),
        [&](Binder& b) {
          for (size_t i = at; i < at + kPlainRows; ++i) {
            bindMetrics(b, *order[i]->report, order[i]->now);
          }
        },
        noRows);
    if (!s.ok()) return s;
  }
  for (; at < order.size(); ++at) {
    if (Status s = insertMetricsLocked(*order[at]->report, order[at]->now); !s.ok()) return s;
  }
  return Status::OK();
}

Result<std::optional<std::vector<models::Agent>>> DB::GetAgents() {
  Result<AgentsSnapshot> snap = GetAgentsWithVersion();
  if (!snap.ok()) return snap.error();
  return std::move(snap.value().agents);
}

Result<DB::AgentsSnapshot> DB::GetAgentsWithVersion() {
  std::vector<models::Agent> agents;
  AgentsSnapshot out;
  Result<FileStamp> stamp = scanAgents(
      [&](const models::AgentView& v) {
        models::Agent a;
        a.ID = v.ID;
        a.Hostname = v.Hostname;
        a.IP = v.IP;
        a.Status = v.Status;
        a.LastSeen = v.LastSeen;
        a.Version = v.Version;
        agents.push_back(std::move(a));
      },
      &out.version);
  if (!stamp.ok()) return stamp.error();
  out.stamp = stamp.value();
  if (!agents.empty()) out.agents = std::move(agents);
  return out;
}

Result<DB::FileStamp> DB::ScanAgents(const std::function<void(const models::AgentView&)>& row) {
  uint32_t version = 0;
  return scanAgents(row, &version);
}

void DB::agentRowChangedLocked(int op, int64_t rowid) {
  // A row that went may have been listed; which one no longer matters.
  if (op == SQLITE_DELETE) return forgetAgentChangesLocked();
  if (touchedOverflow_) return;
  if (touchedAgents_.size() >= kMaxTouchedAgents) {
    touchedOverflow_ = true;
    touchedAgents_.clear();
    return;
  }
  touchedAgents_.insert(rowid);
}

void DB::forgetAgentChangesLocked() { ++agentsCursor_; }

Result<int64_t> DB::othersVersionLocked() {
  std::optional<int64_t> version;
  Status s = runStatement(conn_, prepareLocked(kOthersVersion), noParams, [&](sqlite3_stmt* stmt) {
    version = sqlite3_column_int64(stmt, 0);
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  if (!version) return Error("PRAGMA data_version gave no row");
  return *version;
}

Result<DB::FileStamp> DB::ScanAgentChanges(uint64_t* cursor, bool* full, const AgentRowFn& row) {
  ScopedLock lock(&mu_);
  return scanAgentChangesLocked(cursor, full, row);
}

std::optional<Result<DB::FileStamp>> DB::ScanAgentChangesIfFree(uint64_t* cursor, bool* full,
                                                                const AgentRowFn& row) {
  if (!mu_.try_lock()) return std::nullopt;
  Result<FileStamp> out = scanAgentChangesLocked(cursor, full, row);
  mu_.unlock();
  return out;
}

Result<DB::FileStamp> DB::scanAgentChangesLocked(uint64_t* cursor, bool* full,
                                                 const AgentRowFn& row) {
  Result<int64_t> others = othersVersionLocked();
  if (!others.ok()) return others.error();
  *full = *cursor != agentsCursor_ || touchedOverflow_ || others.value() != othersVersion_;
  auto give = [&](sqlite3_stmt* stmt) {
    row(sqlite3_column_int64(stmt, 0),
        models::AgentView{columnView(stmt, 1), columnView(stmt, 2), columnView(stmt, 3),
                          columnView(stmt, 4), sqlite3_column_int64(stmt, 5), columnView(stmt, 6)});
    return Status::OK();
  };
  Status s;
  if (*full) {
    s = runStatement(conn_, prepareLocked(kSelectAgentsWithRowid), noParams, give);
  } else {
    // A row written but not found was never kept (its transaction was undone): it is in no
    // list. A listed row leaves only by a deletion or through another connection, and both
    // make the next read a whole one.
    for (int64_t rowid : touchedAgents_) {
      s = runStatement(
          conn_, prepareLocked(kSelectAgentWithRowid), [&](Binder& b) { b.int64(rowid); }, give);
      if (!s.ok()) break;
    }
  }
  if (!s.ok()) return s.error();
  touchedAgents_.clear();
  touchedOverflow_ = false;
  othersVersion_ = others.value();
  *cursor = ++agentsCursor_;
  // PRAGMA data_version above began a read of the file: this is the version it read.
  Result<uint32_t> dataVersion = dataVersionLocked();
  if (!dataVersion.ok()) return dataVersion.error();
  return FileStamp{dataVersion.value()};
}

Result<DB::FileStamp> DB::scanAgents(const std::function<void(const models::AgentView&)>& row,
                                     uint32_t* version) {
  ScopedLock lock(&mu_);
  Status s = runStatement(conn_, prepareLocked(kSelectAgents), noParams, [&](sqlite3_stmt* stmt) {
    row(models::AgentView{columnView(stmt, 0), columnView(stmt, 1), columnView(stmt, 2),
                          columnView(stmt, 3), sqlite3_column_int64(stmt, 4), columnView(stmt, 5)});
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  // No other statement ran since the SELECT: this is the version of what it read.
  Result<uint32_t> dataVersion = dataVersionLocked();
  if (!dataVersion.ok()) return dataVersion.error();
  *version = dataVersion.value();
  return FileStamp{*version};
}

Result<DB::FileStamp> DB::Stamp() {
  Result<uint32_t> version = DataVersion();
  if (!version.ok()) return version.error();
  return FileStamp{version.value()};
}

std::optional<Result<DB::FileStamp>> DB::StampIfFree() {
  if (!mu_.try_lock()) return std::nullopt;
  Result<uint32_t> version = dataVersionProbedLocked();
  mu_.unlock();
  if (!version.ok()) return Result<FileStamp>(version.error());
  return Result<FileStamp>(FileStamp{version.value()});
}

Result<uint32_t> DB::DataVersion() {
  ScopedLock lock(&mu_);
  return dataVersionProbedLocked();
}

Result<uint32_t> DB::dataVersionProbedLocked() {
  if (Status s = runStatement(conn_, prepareLocked(kProbeFile), noParams, noRows); !s.ok()) {
    return s.error();
  }
  return dataVersionLocked();
}

Result<uint32_t> DB::dataVersionLocked() {
  // Unlike PRAGMA data_version, the file control also changes with this connection's own
  // commits.
  unsigned int version = 0;
  if (int rc = sqlite3_file_control(conn_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
      rc != SQLITE_OK) {
    return SQLiteError(conn_, rc);
  }
  return static_cast<uint32_t>(version);
}

Result<std::optional<std::vector<models::HistoryRow>>> DB::GetMetricsHistory(
    std::string_view agentID, int64_t from, int64_t to) {
  std::span<const std::string_view> keys = HistoryKeys(HistoryColumns::kDefault);
  std::vector<models::HistoryRow> rows;
  Result<int64_t> n =
      ScanMetricsHistory(agentID, HistoryQuery{from, to, HistoryColumns::kDefault, 0},
                         [&](std::span<const models::SQLValue> values) {
                           models::HistoryRow row;
                           for (size_t i = 0; i < values.size(); ++i)
                             row.emplace(keys[i], values[i]);
                           rows.push_back(std::move(row));
                         });
  if (!n.ok()) return n.error();
  if (rows.empty()) return std::optional<std::vector<models::HistoryRow>>();
  return std::optional<std::vector<models::HistoryRow>>(std::move(rows));
}

std::optional<uint64_t> DB::BucketWidth(int64_t from, int64_t to, int64_t points) {
  if (to < from || points < 1) return std::nullopt;
  // The window may span the whole signed range: 2^64 seconds do not fit in 64 bits.
  const unsigned __int128 seconds =
      static_cast<unsigned __int128>(static_cast<uint64_t>(to) - static_cast<uint64_t>(from)) + 1;
  const unsigned __int128 n = static_cast<unsigned __int128>(points);
  const unsigned __int128 width = (seconds + n - 1) / n;
  // Only a single bucket over the whole range is wider than 64 bits can say; every ts then
  // falls into bucket 0, as with the largest width.
  return width > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(width);
}

std::span<const std::string_view> DB::HistoryKeys(HistoryColumns columns) {
  if (columns == HistoryColumns::kAll) return kAllHistoryKeys;
  return kDefaultHistoryKeys;
}

Result<int64_t> DB::ScanMetricsHistory(std::string_view agentID, const HistoryQuery& q,
                                       const HistoryRowFn& row) {
  const bool all = q.columns == HistoryColumns::kAll;
  std::span<const int> columnOf(all ? std::span<const int>(kAllHistoryColumns)
                                    : std::span<const int>(kDefaultHistoryColumns));
  std::optional<uint64_t> width;
  if (q.points > 0) {
    width = BucketWidth(q.from, q.to, q.points);
    if (!width) return int64_t{0};
  }
  HistoryEmitter emit(q, columnOf, width, row);
  auto bind = [&](Binder& b) { b.text(agentID).int64(q.from).int64(q.to); };

  ScopedLock lock(&mu_);
  if (width && tiersCurrentLocked()) {
    if (std::optional<size_t> tier = TierFor(*width)) {
      // Buckets as wide as a tier's step or wider: that tier's rows, each counted in the
      // bucket its step starts in.
      if (Status s = scanTierLocked(*tier, agentID, q.from, q.to,
                                    std::numeric_limits<int64_t>::max(), emit);
          !s.ok()) {
        return s.error();
      }
      return emit.finish();
    }
    // Finer buckets come from the raw rows; where the window reaches back before the
    // agent's oldest raw row (pruned by their retention), from the finest tier's steps that
    // end before it.
    std::optional<int64_t> oldest;
    Status s = runStatement(
        conn_, prepareLocked(kOldestHistoryTs), [&](Binder& b) { b.text(agentID); },
        [&](sqlite3_stmt* stmt) {
          if (sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) {
            oldest = sqlite3_column_int64(stmt, 0);
          }
          return Status::OK();
        });
    if (!s.ok()) return s.error();
    if (!oldest || q.from < *oldest) {
      const int64_t before = oldest ? cutoff(*oldest, internal::kTiers[0].step - 1)
                                    : std::numeric_limits<int64_t>::max();
      if (Status t = scanTierLocked(0, agentID, q.from, q.to, before, emit); !t.ok()) {
        return t.error();
      }
    }
  }
  const bool cacheUsable = syncHistoryCacheLocked();
  if (cacheUsable) {
    if (const HistoryCache::Entry* e = cache_->Find(agentID, q.from)) {
      cache_->CountHit();
      size_t i = e->lowerBound(q.from);
      const size_t end = e->upperBound(q.to);
      if (!width) {
        e->forEachRow(i, end, [&emit](int64_t ts, auto value) { emit.add(ts, value); });
        return emit.finish();
      }
      // A bucket at a time, column by column.
      const uint64_t w = *width;
      while (i < end) {
        const uint64_t offset = static_cast<uint64_t>(e->ts(i)) - static_cast<uint64_t>(q.from);
        const uint64_t b = offset / w;
        // The bucket's last second, or to when the bucket reaches past it.
        const uint64_t room = static_cast<uint64_t>(q.to) - static_cast<uint64_t>(q.from) - b * w;
        const int64_t last =
            static_cast<int64_t>(static_cast<uint64_t>(q.from) + b * w + std::min(w - 1, room));
        const size_t stop = e->upperBoundIn(i, end, last);
        emit.addBucket(b, [&](int col, BucketAccumulator& m) {
          // Summed into a local copy: the running sums then stay in registers instead of
          // making each value wait for the store of the one before.
          BucketAccumulator sums = m;
          e->forEachValue(i, stop, col, [&sums](uint8_t kind, uint64_t bits) {
            if (kind == HistoryCache::Entry::kInteger) {
              sums.addInteger(static_cast<int64_t>(bits));
            } else if (kind == HistoryCache::Entry::kReal) {
              sums.addReal(std::bit_cast<double>(bits));
            }
          });
          m = sums;
        });
        i = stop;
      }
      return emit.finish();
    }
  }

  if (cacheUsable && historyLoadableLocked(agentID, q)) {
    // The window holds every row from its start onward: one pass gives the reply and the
    // agent's copy, every column of it.
    // (The lambda takes the cache by reference: the analysis cannot see that it runs with
    // mu_ held.)
    HistoryCache& cache = *cache_;
    HistoryCache::Entry* e = cache.Start(agentID, q.from);
    models::SQLValue values[HistoryCache::kColumns];
    Status s = runStatement(conn_, prepareLocked(kSelectHistoryAll), bind, [&](sqlite3_stmt* stmt) {
      const std::optional<int64_t> ts = integerTs(stmt, 0);
      for (int c = 1; c <= HistoryCache::kColumns; ++c) values[c - 1] = columnValue(stmt, c);
      if (e != nullptr) {
        if (!ts) cache.Erase(agentID);
        if (!ts || !cache.Append(e, *ts, values)) e = nullptr;
      }
      emit.add(ts ? *ts : sqlite3_column_int64(stmt, 0),
               [&](int c) -> const models::SQLValue& { return values[c - 1]; });
      return Status::OK();
    });
    if (!s.ok()) {
      if (e != nullptr) cache_->Erase(agentID);
      return s.error();
    }
    if (e != nullptr) cache_->CountLoad();
    return emit.finish();
  }

  Status s = runStatement(conn_, prepareLocked(all ? kSelectHistoryAll : kSelectHistory), bind,
                          [&](sqlite3_stmt* stmt) {
                            emit.add(sqlite3_column_int64(stmt, 0),
                                     [&](int c) { return columnValue(stmt, c); });
                            return Status::OK();
                          });
  if (!s.ok()) return s.error();
  return emit.finish();
}

// --- the history cache ---------------------------------------------------------
//
// The cache holds, per agent, every row from some ts onward. It stays equal to the file:
// - this connection's writes to metrics are seen by the update hook, triggers' included;
//   the report batch appends its rows (appendReportsLocked), pruning drops the agents it may
//   have touched (settlePruneLocked), and any other change found in the log drops the whole
//   cache before the next read;
// - a commit by another connection or process moves PRAGMA data_version, which every read
//   checks first.

void DB::rowChanged(void* self, int op, const char* /*database*/, const char* table,
                    long long rowid) TM_NO_THREAD_SAFETY_ANALYSIS {
  // Runs inside a statement, so with the connection held.
  DB& db = *static_cast<DB*>(self);
  if (sqlite3_stricmp(table, "agents") == 0) return db.agentRowChangedLocked(op, rowid);
  HistoryCache& cache = *db.cache_;
  if (cache.empty() || sqlite3_stricmp(table, "metrics") != 0) return;
  HistoryCache::WriteLog& log = cache.log();
  switch (op) {
    case SQLITE_INSERT:
      log.inserted.push_back(static_cast<int64_t>(rowid));
      break;
    case SQLITE_DELETE:
      ++log.deleted;
      break;
    default:
      log.updated = true;
      break;
  }
}

bool DB::syncHistoryCacheLocked() {
  HistoryCache& cache = *cache_;
  if (cache.budget() == 0) return false;
  if (!cache.log().empty()) cache.Clear();
  // Inside a transaction (one a failure left open) the rows read may yet be undone.
  if (sqlite3_get_autocommit(conn_) == 0) {
    cache.Clear();
    return false;
  }
  Result<int64_t> version = othersVersionLocked();
  if (!version.ok()) {
    cache.Clear();
    return false;
  }
  if (cache.version() != version.value()) {
    cache.Clear();
    cache.SetVersion(version.value());
  }
  return true;
}

bool DB::historyLoadableLocked(std::string_view agentID, const HistoryQuery& q) {
  if (q.to < q.from || cache_->TooBig(agentID, q.from)) return false;
  // Only a window that reaches the agent's newest row holds every row from its start on; a
  // window in the past is read as it is.
  std::optional<int64_t> last;
  bool integer = true;
  Status s = runStatement(
      conn_, prepareLocked(kLastHistoryTs), [&](Binder& b) { b.text(agentID); },
      [&](sqlite3_stmt* stmt) {
        last = integerTs(stmt, 0);
        integer = last.has_value();
        return Status::OK();
      });
  return s.ok() && integer && last && *last <= q.to;
}

void DB::appendReportsLocked(std::span<const ReportWrite* const> rows) {
  HistoryCache& cache = *cache_;
  HistoryCache::WriteLog& log = cache.log();
  if (cache.empty()) {
    log.clear();
    return;
  }
  // One inserted row per report and nothing else changed in metrics: the rows are the
  // batch's. Row i is then rows[i]'s unless the writes ran in another order, which the
  // agent read back below tells.
  if (log.deleted != 0 || log.updated || log.inserted.size() != rows.size()) {
    cache.Clear();
    return;
  }
  const std::vector<int64_t> ids = std::move(log.inserted);
  log.clear();
  models::SQLValue values[HistoryCache::kColumns];
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& agent = rows[i]->report->Hostname;
    HistoryCache::Entry* e = cache.Peek(agent);
    if (e == nullptr) continue;
    // Read back as stored: the columns' affinities may have converted what was bound.
    bool found = false;
    std::optional<int64_t> ts;
    Status s = runStatement(
        conn_, prepareLocked(kSelectMetricsRow), [&](Binder& b) { b.int64(ids[i]); },
        [&](sqlite3_stmt* stmt) {
          found = sqlite3_column_type(stmt, 0) == SQLITE_TEXT && columnView(stmt, 0) == agent;
          ts = integerTs(stmt, 1);
          for (int c = 1; c <= HistoryCache::kColumns; ++c)
            values[c - 1] = columnValue(stmt, c + 1);
          return Status::OK();
        });
    if (!s.ok() || !found || !ts) {
      cache.Clear();
      return;
    }
    (void)cache.Append(e, *ts, values);
  }
}

void DB::settlePruneLocked(int64_t limit) {
  HistoryCache& cache = *cache_;
  HistoryCache::WriteLog& log = cache.log();
  // The deletions are the statement's own, all of rows with ts < limit, unless a trigger
  // changed more than the statement counts.
  if (!cache.empty() && log.inserted.empty() && !log.updated &&
      log.deleted == sqlite3_changes64(conn_)) {
    if (log.deleted > 0) cache.DropBefore(limit);
    log.clear();
    return;
  }
  cache.Clear();
}

DB::MarkResult DB::MarkOfflineAndGetIDs(int64_t timeoutSec, int64_t now) {
  std::vector<std::string> ids;
  Status s;
  {
    ScopedLock lock(&mu_);
    const int64_t limit = cutoff(now, timeoutSec);
    s = runStatement(
        conn_, prepareLocked(kMarkOffline), [&](Binder& b) { b.int64(limit); },
        [&](sqlite3_stmt* stmt) {
          ids.push_back(columnText(stmt, 0));
          return Status::OK();
        });
  }
  // A failed statement is rolled back whole, so no agent was marked.
  if (!s.ok() || ids.empty()) return MarkResult{std::nullopt, s};
  return MarkResult{std::move(ids), s};
}

Status DB::PruneOldMetrics(int64_t retentionDays, int64_t now) {
  // A retention that reads 0 or less (a setting never filled in, say) would
  // otherwise delete the whole history.
  if (retentionDays < 1) return pruneTiers(GetRollupRetentionDays(), now);
  int64_t span;
  if (__builtin_mul_overflow(retentionDays, kSecondsPerDay, &span)) {
    span = std::numeric_limits<int64_t>::max();
  }
  const int64_t limit = cutoff(now, span);
  const int64_t rollupDays = GetRollupRetentionDays();
  // Raw rows go only once they are in the tiers: rows stored outside a batch (or a file's
  // rows from before the tiers) are rolled up first, a bounded step per transaction.
  for (int64_t steps = 0;; ++steps) {
    Result<bool> more = RollupStep();
    if (!more.ok() || !more.value()) break;
  }

  // One id column read under the lock; an empty table reads NULL.
  auto readID = [&](const char* sql, std::optional<int64_t> param, std::optional<int64_t>* out)
                    TM_REQUIRES(mu_) -> Status {
    out->reset();
    return runStatement(
        conn_, prepareLocked(sql),
        [&](Binder& b) {
          if (param) b.int64(*param);
        },
        [&](sqlite3_stmt* stmt) {
          if (sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) *out = sqlite3_column_int64(stmt, 0);
          return Status::OK();
        });
  };

  // Rows stored after this point carry the current time and are not old; ids only grow.
  std::optional<int64_t> last;
  std::optional<int64_t> next;
  {
    ScopedLock lock(&mu_);
    if (Status s = readID(kLastMetricsID, std::nullopt, &last); !s.ok()) return s;
    if (!last) return pruneTiers(rollupDays, now);
    // A row not yet in the tiers stays until it is.
    Result<RollupState> rolled = rollupStateLocked();
    if (!rolled.ok()) return rolled.error();
    last = std::min(*last, rolled.value().mark);
    if (Status s = readID(kNextMetricsID, std::numeric_limits<int64_t>::min(), &next); !s.ok()) {
      return s;
    }
  }
  // The span of ids per statement follows the speed of the last one, so that each holds the
  // connection for about the budget whatever the disk does.
  int64_t chunk = internal::kPruneFirstChunkRows;
  std::chrono::steady_clock::duration yield{};
  while (next && *next <= *last) {
    // After a chunk that others waited for, the connection is left to them for as long as
    // the chunk held it: a report that came during the chunk is then stored at once, and so
    // are the ones after it, instead of each batch waiting for a chunk of its own.
    if (yield.count() > 0) std::this_thread::sleep_for(yield);
    const int64_t lo = *next;
    // Unsigned, the distance between any two ids is exact; hi never passes last.
    const uint64_t toLast = static_cast<uint64_t>(*last) - static_cast<uint64_t>(lo);
    const uint64_t span = std::min(toLast, static_cast<uint64_t>(chunk - 1));
    const int64_t hi = lo + static_cast<int64_t>(span);
    {
      ScopedLock lock(&mu_);
      const auto started = std::chrono::steady_clock::now();
      Status s = runStatement(
          conn_, prepareLocked(kPruneMetricsChunk),
          [&](Binder& b) { b.int64(lo).int64(hi).int64(limit); }, noRows);
      settlePruneLocked(limit);
      if (!s.ok()) return s;
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      // At most twice the span: a span that was quick because deletions had left it nearly
      // empty says little about the rows after it.
      const double scale =
          std::min(2.0, std::chrono::duration<double>(internal::kPruneChunkBudget).count() /
                            std::max(took.count(), 1e-6));
      chunk = std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(span + 1) * scale),
                                  internal::kPruneMinChunkRows, internal::kPruneChunkRows);
      if (hi == *last) break;
      if (Status s = readID(kNextMetricsID, hi + 1, &next); !s.ok()) return s;
      yield = mu_.Waited() ? std::chrono::steady_clock::now() - started
                           : std::chrono::steady_clock::duration{};
    }
    // The connection's lock is handed out in the order it was asked for, so the ingestion
    // and API callers that queued during this chunk run before the next one.
  }
  return pruneTiers(rollupDays, now);
}

Status DB::DeleteAgent(std::string_view agentID) {
  // The connection is held for the whole transaction, so no other caller's
  // statement can fall inside it.
  ScopedLock lock(&mu_);
  if (Status s = runStatement(conn_, prepareLocked(kBeginImmediate), noParams, noRows); !s.ok()) {
    return s;
  }
  Status s = deleteAgentTiersLocked(agentID);
  for (const char* sql :
       {kDeleteAgentMetrics, kDeleteAgentConfig, kDeleteAgentIcon, kDeleteAgentRow}) {
    if (!s.ok()) break;
    s = runStatement(
        conn_, prepareLocked(sql), [&](Binder& b) { b.text(agentID); }, noRows);
  }
  if (s.ok()) s = runStatement(conn_, prepareLocked(kCommit), noParams, noRows);
  // Some failures end the transaction by themselves; otherwise undo what ran.
  if (!s.ok() && sqlite3_get_autocommit(conn_) == 0) {
    (void)runStatement(conn_, prepareLocked(kRollback), noParams, noRows);
  }
  return s;
}

Status DB::WithConnection(const std::function<Status(sqlite3*)>& fn) {
  ScopedLock lock(&mu_);
  if (Status s = openLocked(); !s.ok()) return s;
  return fn(conn_);
}

// --- stored configurations and icons -----------------------------------------

Result<std::optional<models::AgentConfig>> DB::GetAgentConfig(std::string_view agentID) {
  std::optional<std::string> text;
  {
    ScopedLock lock(&mu_);
    Status s = runStatement(
        conn_, prepareLocked(kSelectAgentConfig), [&](Binder& b) { b.text(agentID); },
        [&](sqlite3_stmt* stmt) {
          if (!text) text = columnText(stmt, 0);
          return Status::OK();
        });
    if (!s.ok()) return s.error();
  }
  if (!text) return std::optional<models::AgentConfig>();
  // Read over zero values: members the stored text lacks stay false, empty or
  // 0.
  models::AgentConfig cfg{};
  if (Status s = models::FromJSON(*text, models::ReadMode::kWhole, &cfg); !s.ok()) {
    return s.error();
  }
  return std::optional<models::AgentConfig>(std::move(cfg));
}

void DB::insertPlaceholder(std::string_view agentID) {
  // The placeholder row lists the agent before it ever reports; an existing row is left as
  // it is. Its failure does not stop the configuration or icon from being stored.
  ScopedLock lock(&mu_);
  (void)runStatement(
      conn_, prepareLocked(kInsertPlaceholder),
      [&](Binder& b) { b.text(agentID).text(agentID).text("").text("offline").int64(int64_t{0}); },
      noRows);
}

Status DB::UpsertAgentConfig(std::string_view agentID, const models::AgentConfig& cfg) {
  Result<std::string> json = models::ToJSON(cfg);
  if (!json.ok()) return json.error();
  insertPlaceholder(agentID);
  ScopedLock lock(&mu_);
  return runStatement(
      conn_, prepareLocked(kUpsertAgentConfig),
      [&](Binder& b) { b.text(agentID).text(json.value()); }, noRows);
}

models::ServerConfig DB::GetServerConfig() {
  std::optional<std::string> text;
  {
    ScopedLock lock(&mu_);
    // A failed read leaves the defaults in force.
    (void)runStatement(conn_, prepareLocked(kSelectServerConfig), noParams,
                       [&](sqlite3_stmt* stmt) {
                         if (!text) text = columnText(stmt, 0);
                         return Status::OK();
                       });
  }
  models::ServerConfig cfg = models::DefaultServerConfig();
  if (text) {
    // Members the text holds with a usable value apply; the rest keep their
    // default, so a damaged text degrades to the defaults instead of failing
    // the dashboards.
    (void)models::FromJSON(*text, models::ReadMode::kWhole, &cfg);
  }
  return cfg;
}

Status DB::SetServerConfig(const models::ServerConfig& cfg) {
  Result<std::string> json = models::ToJSON(cfg);
  if (!json.ok()) return json.error();
  ScopedLock lock(&mu_);
  return runStatement(
      conn_, prepareLocked(kUpsertServerConfig), [&](Binder& b) { b.text(json.value()); }, noRows);
}

namespace {
constexpr const char* kSelectRollupRetention =
    "SELECT value FROM server_config WHERE key='rollup_retention_days'";
constexpr const char* kUpsertRollupRetention =
    "INSERT INTO server_config (key, value) VALUES ('rollup_retention_days', ?)\n"
    "\t\tON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr int64_t kDefaultRollupRetentionDays = 365;
}  // namespace

std::optional<int64_t> DB::StoredRollupRetentionDays() {
  std::optional<int64_t> days;
  ScopedLock lock(&mu_);
  (void)runStatement(
      conn_, prepareLocked(kSelectRollupRetention), noParams, [&](sqlite3_stmt* stmt) {
        const std::string text = columnText(stmt, 0);
        int64_t v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec == std::errc() && end == text.data() + text.size() && v >= 1) {
          days = v;
        }
        return Status::OK();
      });
  return days;
}

int64_t DB::GetRollupRetentionDays() {
  return StoredRollupRetentionDays().value_or(kDefaultRollupRetentionDays);
}

Status DB::SetRollupRetentionDays(int64_t days) {
  if (days < 1) return Error("rollup_retention_days must be at least 1");
  const std::string text = std::to_string(days);
  ScopedLock lock(&mu_);
  return runStatement(
      conn_, prepareLocked(kUpsertRollupRetention), [&](Binder& b) { b.text(text); }, noRows);
}

Status DB::SaveIcon(std::string_view agentID, std::string_view data, std::string_view mimeType) {
  insertPlaceholder(agentID);
  ScopedLock lock(&mu_);
  return runStatement(
      conn_, prepareLocked(kUpsertIcon),
      [&](Binder& b) { b.text(agentID).blob(data).text(mimeType); }, noRows);
}

Result<std::optional<DB::Icon>> DB::GetIcon(std::string_view agentID) {
  std::optional<Icon> icon;
  {
    ScopedLock lock(&mu_);
    Status s = runStatement(
        conn_, prepareLocked(kSelectIcon), [&](Binder& b) { b.text(agentID); },
        [&](sqlite3_stmt* stmt) {
          if (icon) return Status::OK();
          Icon i;
          const void* p = sqlite3_column_blob(stmt, 0);
          const int n = sqlite3_column_bytes(stmt, 0);
          if (p != nullptr && n > 0)
            i.data.assign(static_cast<const char*>(p), static_cast<size_t>(n));
          i.mimeType = columnText(stmt, 1);
          icon = std::move(i);
          return Status::OK();
        });
    if (!s.ok()) return s.error();
  }
  return icon;
}

}  // namespace tallowmarch::db

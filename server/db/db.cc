// The connection, its lock and options, maintenance of the rows, settings and icons.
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
#include "server/db/sql.h"
#include "server/db/statement.h"
#include "server/db/tier_buffer.h"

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

// The page cache, in KiB. A large batch of reports changes hundreds of pages of the table
// and its index; in SQLite's default 2,000 KiB the cache filled with changed pages before
// the commit and spilled them in the middle of the transaction, only to write many of them
// again at the commit. Pages are taken only as they are used, so an idle server stays as
// small.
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

}  // namespace

// --- connection --------------------------------------------------------------

void DB::FairMutex::lock() { awaitTurn(); }

bool DB::FairMutex::try_lock() { return takeFreeTurn(); }

void DB::FairMutex::unlock() {
  owner_.publishAgentsLocked();
  endTurn();
}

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
    db->cache_ = std::make_unique<internal::HistoryCache>(budgetBytes);
    db->tierBuffer_ = std::make_unique<internal::TierBuffer>();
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

DB::MarkResult DB::MarkOfflineAndGetIDs(int64_t timeoutSec, int64_t now) {
  std::vector<std::string> ids;
  Status s;
  {
    ScopedLock lock(&mu_);
    const int64_t limit = cutoff(now, timeoutSec);
    (void)runStatement(
        conn_, prepareLocked(kClampFutureSeen), [&](Binder& b) { b.int64(now); }, noRows);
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
  Status metrics = pruneMetrics(retentionDays, now);
  Status series = pruneSeries(retentionDays, GetRollupRetentionDays(), now);
  return metrics.ok() ? series : metrics;
}

Status DB::pruneMetrics(int64_t retentionDays, int64_t now) {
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
  // rows from before the tiers) are rolled up first, in the backfill's sized steps.
  (void)rollUpBehind();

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
    if (last) {
      // A row not yet in the tiers stays until it is; the steps held in memory are written
      // first.
      if (Status s = flushTiersLocked(); !s.ok()) return s;
      Result<RollupState> rolled = rollupStateLocked();
      if (!rolled.ok()) return rolled.error();
      last = std::min(*last, rolled.value().mark);
      if (Status s = readID(kNextMetricsID, std::numeric_limits<int64_t>::min(), &next); !s.ok()) {
        return s;
      }
    }
  }
  if (!last) return pruneTiers(rollupDays, now);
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
      chunk = internal::NextChunk(static_cast<int64_t>(span + 1),
                                  std::chrono::steady_clock::now() - started,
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
  // The buffered steps first, so that the agent's go with its tier rows.
  Status s = flushTiersLocked();
  if (s.ok()) s = deleteAgentTiersLocked(agentID);
  if (s.ok()) s = deleteAgentSeriesLocked(agentID);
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

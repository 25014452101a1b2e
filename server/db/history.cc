// History reads: raw rows, buckets of points, and the in-memory copy of recent agents.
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
#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/history_cache.h"
#include "server/db/sql.h"
#include "server/db/statement.h"

namespace tallowmarch::db {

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

}  // namespace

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
                                    std::numeric_limits<int64_t>::max(), q.columns, emit);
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
      if (Status t = scanTierLocked(0, agentID, q.from, q.to, before, q.columns, emit); !t.ok()) {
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

}  // namespace tallowmarch::db

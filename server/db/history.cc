// History reads: raw rows and buckets of points (from the tiers where they are as wide).
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "server/db/bucket.h"
#include "server/db/columns.h"
#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/sql.h"
#include "server/db/statement.h"

namespace tallowmarch::db {

namespace {

using internal::Binder;
using internal::columnValue;
using internal::HistoryEmitter;
using internal::runStatement;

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
  return internal::HistoryKeys(columns == HistoryColumns::kAll);
}

Result<int64_t> DB::ScanMetricsHistory(std::string_view agentID, const HistoryQuery& q,
                                       const HistoryRowFn& row, const HistoryCountFn& count) {
  const bool all = q.columns == HistoryColumns::kAll;
  const std::span<const int> columnOf = internal::HistoryKeyColumns(all);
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
  // Agents read recently are served from memory, or loaded into it (history_cache.cc).
  if (std::optional<Result<int64_t>> served = scanCachedLocked(agentID, q, width, emit, count)) {
    return *std::move(served);
  }
  Status s = runStatement(
      conn_, prepareLocked(internal::SelectHistorySQL(all)), bind, [&](sqlite3_stmt* stmt) {
        emit.add(sqlite3_column_int64(stmt, 0), [&](int c) { return columnValue(stmt, c); });
        return Status::OK();
      });
  if (!s.ok()) return s.error();
  return emit.finish();
}

}  // namespace tallowmarch::db

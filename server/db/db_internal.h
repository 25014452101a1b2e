// What only the storage's own files and its tests use.
#ifndef TALLOWMARCH_SERVER_DB_DB_INTERNAL_H_
#define TALLOWMARCH_SERVER_DB_DB_INTERNAL_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

struct sqlite3;

namespace tallowmarch::db {
class DB;
}

namespace tallowmarch::db::internal {

// Pruning deletes old history by consecutive id spans of at most kPruneChunkRows ids, one
// statement each. Each span is sized from the speed of the one before so that the statement
// with its commit holds the connection for about kPruneChunkBudget (a slow disk gets short
// spans, down to the minimum); the first span is short, as nothing is known yet.
inline constexpr int64_t kPruneChunkRows = 10000;
inline constexpr int64_t kPruneMinChunkRows = 200;
inline constexpr int64_t kPruneFirstChunkRows = 1000;
inline constexpr std::chrono::milliseconds kPruneChunkBudget{15};

// The series rows (of one kind) behind the tiers' mark at which a batch rolls them up: about
// 200 reports of a host with 50 containers, a few hundred milliseconds' worth at full speed.
inline constexpr int64_t kSeriesRollupBehindRows = 10000;

// A batch of reports is written in runs of this many, each run's upserts one statement and
// its history rows another.
inline constexpr size_t kReportRun = 64;

// The next span of a job done in chunks (the prune's, the backfill's), from the last span and
// how long it held the connection, so that each holds it for about kPruneChunkBudget: at
// most twice the last (a span that was quick because it found little says little about the
// next), within [lo, hi].
inline int64_t NextChunk(int64_t last, std::chrono::duration<double> took, int64_t lo, int64_t hi) {
  const double scale = std::min(
      2.0, std::chrono::duration<double>(kPruneChunkBudget).count() / std::max(took.count(), 1e-6));
  return std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(last) * scale), lo, hi);
}

// The tiers' backfill rolls up the raw rows behind the mark in transactions sized as the
// prune's chunks are, of at most kRollupStepRows rows (RollupStep's fixed size); a batch of
// reports rolls up at most kRollupBatchShareRows of them besides its own, so that a batch
// during a backfill holds the connection a few milliseconds longer, not a step longer.
inline constexpr int64_t kRollupStepRows = 2000;
inline constexpr int64_t kRollupFirstStepRows = 200;
inline constexpr int64_t kRollupMinStepRows = 50;
inline constexpr int64_t kRollupBatchShareRows = 200;
// The raw rows behind the mark at which a batch rolls them up. A rollup rewrites a tier row
// per agent and tier whatever its rows, so a batch of one report (a home lab's load: each
// report its own commit) paid for three more pages than its report; reads of points and the
// prune roll up whatever is behind first, so nothing waiting is ever missed.
inline constexpr int64_t kRollupBehindRows = 1000;

// The schema script, run as one text at every open.
extern const std::string_view kSchema;

// The error for result code rc (extended) of a call on conn, which may be null.
// Its text is SQLite's description of rc, ": " and the connection's message
// (once when both are the same), the code in parentheses, and " (SQLITE_BUSY)"
// when rc is exactly SQLITE_BUSY. Call it while holding the connection, right
// after the failing call.
Error SQLiteError(sqlite3* conn, int rc);

// What tests see of a handle's history cache.
struct HistoryCacheStats {
  size_t agents = 0;
  size_t bytes = 0;
  uint64_t hits = 0;   // reads served from memory
  uint64_t loads = 0;  // agents read into memory
};

struct DBAccess {
  // Open with a history cache of budgetBytes (0: none) and, when journalMode is not empty,
  // that journal mode (a value of PRAGMA journal_mode) in place of the server's.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, size_t budgetBytes,
                                          const std::string& journalMode = "");
  static HistoryCacheStats Stats(DB& db);
  // Runs fn inside each batch transaction of RecordReports, right before its commit, with
  // the connection held. Set it before the handle is shared.
  static void BeforeBatchCommit(DB& db, std::function<void()> fn);
};

}  // namespace tallowmarch::db::internal

#endif  // TALLOWMARCH_SERVER_DB_DB_INTERNAL_H_

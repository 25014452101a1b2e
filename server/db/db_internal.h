// What only the storage's own files and its tests use.
#ifndef TALLOWMARCH_SERVER_DB_DB_INTERNAL_H_
#define TALLOWMARCH_SERVER_DB_DB_INTERNAL_H_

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

// A step of the tiers' backfill rolls up at most this many raw rows in one transaction (a
// few milliseconds of the connection), and a batch of reports rolls up at most this many
// of the rows behind the mark besides its own.
inline constexpr int64_t kRollupStepRows = 2000;

// The schema script, run as one text at every open.
extern const std::string_view kSchema;

// The error for result code rc (extended) of a call on conn, which may be null.
// Its text is SQLite's description of rc, ": " and the connection's message
// (once when both are the same), the code in parentheses, and " (SQLITE_BUSY)"
// when rc is exactly SQLITE_BUSY. Call it while holding the connection, right
// after the failing call.
Error SQLiteError(sqlite3* conn, int rc);

struct DBAccess {
  // Open with, when journalMode is not empty, that journal mode (a value of PRAGMA
  // journal_mode) in place of the server's.
  static Result<std::unique_ptr<DB>> Open(const std::string& path,
                                          const std::string& journalMode = "");
  // Runs fn inside each batch transaction of RecordReports, right before its commit, with
  // the connection held. Set it before the handle is shared.
  static void BeforeBatchCommit(DB& db, std::function<void()> fn);
};

}  // namespace tallowmarch::db::internal

#endif  // TALLOWMARCH_SERVER_DB_DB_INTERNAL_H_

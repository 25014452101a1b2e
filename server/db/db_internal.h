// What only the storage's own files and its tests use.
#ifndef TALLOWMARCH_SERVER_DB_DB_INTERNAL_H_
#define TALLOWMARCH_SERVER_DB_DB_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/base/error.h"

struct sqlite3;

namespace tallowmarch::db::internal {

// Pruning deletes old history by consecutive id spans of at most this many rows, one
// statement each, aiming at this much time per statement; spans shrink on a slow disk
// down to the minimum and grow back.
inline constexpr int64_t kPruneChunkRows = 10000;
inline constexpr int64_t kPruneMinChunkRows = 500;
inline constexpr std::chrono::milliseconds kPruneChunkBudget{50};

// The schema script, run as one text at every open.
extern const std::string_view kSchema;

// The error for result code rc (extended) of a call on conn, which may be null.
// Its text is SQLite's description of rc, ": " and the connection's message
// (once when both are the same), the code in parentheses, and " (SQLITE_BUSY)"
// when rc is exactly SQLITE_BUSY. Call it while holding the connection, right
// after the failing call.
Error SQLiteError(sqlite3* conn, int rc);

}  // namespace tallowmarch::db::internal

#endif  // TALLOWMARCH_SERVER_DB_DB_INTERNAL_H_

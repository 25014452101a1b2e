// What only the storage's own files and its tests use.
#ifndef TALLOWMARCH_SERVER_DB_DB_INTERNAL_H_
#define TALLOWMARCH_SERVER_DB_DB_INTERNAL_H_

#include <string_view>

#include "platform/base/error.h"

struct sqlite3;

namespace tallowmarch::db::internal {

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

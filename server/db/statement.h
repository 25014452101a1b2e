// The statement helpers shared by the storage's files: binding, stepping, reading values.
#ifndef TALLOWMARCH_SERVER_DB_STATEMENT_H_
#define TALLOWMARCH_SERVER_DB_STATEMENT_H_

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.h"
#include "server/db/db_internal.h"
#include "server/models/models.h"

namespace tallowmarch::db::internal {

// --- statement helpers -------------------------------------------------------

// Binds positional parameters in order and keeps the first failure. SQLite
// binds a null pointer as NULL, so empty texts and blobs point at a static
// empty string: an empty text stays an empty text.
class Binder {
 public:
  explicit Binder(sqlite3_stmt* stmt) : stmt_(stmt) {}

  Binder& text(std::string_view v) {
    return done(sqlite3_bind_text64(stmt_, ++index_, v.empty() ? "" : v.data(), v.size(),
                                    SQLITE_STATIC, SQLITE_UTF8));
  }
  Binder& blob(std::string_view v) {
    return done(
        sqlite3_bind_blob64(stmt_, ++index_, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC));
  }
  Binder& int64(int64_t v) { return done(sqlite3_bind_int64(stmt_, ++index_, v)); }
  Binder& int64(const std::optional<int64_t>& v) {
    return v ? int64(*v) : done(sqlite3_bind_null(stmt_, ++index_));
  }
  Binder& real(const std::optional<double>& v) {
    return v ? done(sqlite3_bind_double(stmt_, ++index_, *v))
             : done(sqlite3_bind_null(stmt_, ++index_));
  }

  // NULL, an integer or a real, as the value holds.
  Binder& value(const models::SQLValue& v) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) return int64(*i);
    if (const double* d = std::get_if<double>(&v))
      return done(sqlite3_bind_double(stmt_, ++index_, *d));
    return done(sqlite3_bind_null(stmt_, ++index_));
  }

  int rc() const { return rc_; }

 private:
  Binder& done(int rc) {
    if (rc_ == SQLITE_OK) rc_ = rc;
    return *this;
  }

  sqlite3_stmt* stmt_;
  int index_ = 0;
  int rc_ = SQLITE_OK;
};

// Resets a cached statement and drops its parameters when the operation leaves
// it, on every path, so that no result stays open on the connection.
class StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StmtUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

inline void noParams(Binder&) {}

// Reads a text column; NULL reads as empty text.
inline std::string columnText(sqlite3_stmt* stmt, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  if (p == nullptr) return std::string();
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

// The same, as a view into the statement's row: valid until the statement steps or resets.
// One call on the statement, as for history values below.
inline std::string_view columnView(sqlite3_stmt* stmt, int col) {
  sqlite3_value* v = sqlite3_column_value(stmt, col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (p == nullptr) return std::string_view();
  return std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v)));
}

// A history value as stored: an integer, a real, or NULL. The system stores no
// other kind; a text or blob put there by hand is not a measurement and reads
// as NULL.
//
// One call on the statement per value: each sqlite3_column_* call takes the connection's
// own mutex, which a history read of a day would otherwise take twice per value. The value
// it gives is read at once, by the thread that holds the connection, which is what keeps
// reading it safe.
inline models::SQLValue columnValue(sqlite3_stmt* stmt, int col) {
  sqlite3_value* v = sqlite3_column_value(stmt, col);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return models::SQLValue(static_cast<int64_t>(sqlite3_value_int64(v)));
    case SQLITE_FLOAT:
      return models::SQLValue(sqlite3_value_double(v));
    default:
      return models::SQLValue();
  }
}

// Runs sql with the parameters that bind sets, calling row for every result
// row. The caller holds the connection; the statement is reset before this
// returns.
template <typename BindFn, typename RowFn>
Status runStatement(sqlite3* conn, Result<sqlite3_stmt*> prepared, BindFn&& bind, RowFn&& row) {
  if (!prepared.ok()) return prepared.error();
  sqlite3_stmt* stmt = prepared.value();
  StmtUse use(stmt);
  Binder binder(stmt);
  bind(binder);
  if (binder.rc() != SQLITE_OK) return SQLiteError(conn, binder.rc());
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return Status::OK();
    if (rc != SQLITE_ROW) return SQLiteError(conn, rc);
    if (Status s = row(stmt); !s.ok()) return s;
  }
}

inline Status noRows(sqlite3_stmt*) { return Status::OK(); }

}  // namespace tallowmarch::db::internal

#endif  // TALLOWMARCH_SERVER_DB_STATEMENT_H_

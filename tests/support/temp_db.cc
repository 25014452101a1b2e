/*
 * Runs SQL against a database file through short-lived SQLite connections and owns a throwaway
 * database for a test. ExecSQL opens the file read-write and creates it if absent, while the two
 * query functions open it read-only, so they need an existing file. Failures are recorded with
 * GoogleTest and the call returns normally, so a caller must check TempDB::ok() before using db().
 */
#include "tests/support/temp_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

namespace tallowmarch::testsupport {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// A connection for one call, closed when it goes.
class Conn {
 public:
  Conn(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &conn_, flags, nullptr) != SQLITE_OK) {
      // A failed open can still leave a handle, which holds the error text, so the message is read
      // before the close.
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(conn_);
      sqlite3_close(conn_);
      conn_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(conn_, kBusyTimeoutMs);
  }
  ~Conn() { sqlite3_close(conn_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* get() const { return conn_; }

 private:
  sqlite3* conn_ = nullptr;
};

}  // namespace

void ExecSQL(const std::string& path, const std::string& sql, bool transaction) {
  Conn conn(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (conn.get() == nullptr) return;
  // IMMEDIATE takes the write lock at the start. If a statement in sql fails, sqlite3_exec stops
  // before COMMIT, and closing the connection rolls the changes back.
  std::string text = transaction ? "BEGIN IMMEDIATE;" + sql + ";COMMIT;" : sql;
  char* err = nullptr;
  int rc = sqlite3_exec(conn.get(), text.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
}

std::optional<int64_t> QueryInt(const std::string& path, const std::string& sql,
                                const std::vector<std::string>& args) {
  Conn conn(path, SQLITE_OPEN_READONLY);
  if (conn.get() == nullptr) return std::nullopt;
  sqlite3_stmt* st = nullptr;
  std::optional<int64_t> v;
  if (sqlite3_prepare_v2(conn.get(), sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite numbers parameters from 1, so args[0] binds to the first one.
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  } else {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn.get());
  }
  // The statement must be finalized before conn goes, since sqlite3_close refuses a connection
  // with live statements.
  sqlite3_finalize(st);
  return v;
}

std::vector<std::string> QueryRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> out;
  Conn conn(path, SQLITE_OPEN_READONLY);
  if (conn.get() == nullptr) return out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn.get());
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) row += "|";
      const unsigned char* t = sqlite3_column_text(st, i);
      // A row of 7, NULL and 'a' becomes "7|NULL|a"; a stored text 'NULL' looks the same as a
      // null.
      row += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  return out;
}

TempDB::TempDB() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tm-db-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  path_ = dir_ + "/test.db";
  Result<std::unique_ptr<db::DB>> opened = db::Open(path_);
  if (!opened.ok()) {
    ADD_FAILURE() << "open: " << opened.error().message();
    return;
  }
  db_ = std::move(opened).value();
}

TempDB::~TempDB() {
  // Releases the storage's handle before its file is deleted.
  db_.reset();
  std::error_code ec;
  // dir_ is empty when mkdtemp failed; the error_code overload reports removal errors without
  // throwing from the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace tallowmarch::testsupport

// Databases in tests: statements through a second SQLite connection, the way another
// program would arrange or read rows around the code under test, and a real database file
// in a fresh temporary directory with the storage's handle on it.
#ifndef TALLOWMARCH_TESTS_SUPPORT_TEMP_DB_H_
#define TALLOWMARCH_TESTS_SUPPORT_TEMP_DB_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/db/db.h"

namespace tallowmarch::testsupport {

// Each opens a connection of its own to the file at path, waits up to 5 s for a lock held
// by another connection, and closes it before returning. A failing statement is a test
// failure (GoogleTest's ADD_FAILURE) naming the SQL.
//
// Runs sql, which may hold several statements; with transaction, inside BEGIN IMMEDIATE ...
// COMMIT, so that a running server sees all of it or none.
void ExecSQL(const std::string& path, const std::string& sql, bool transaction = false);
// The first column of the first row of sql as an integer, with args bound as texts in
// order; nullopt when there is no row or the statement fails.
std::optional<int64_t> QueryInt(const std::string& path, const std::string& sql,
                                const std::vector<std::string>& args = {});
// Every row of sql, its columns as text joined by "|", NULL as "NULL".
std::vector<std::string> QueryRows(const std::string& path, const std::string& sql);

// A database file in a temporary directory of its own, opened with db::Open, removed with
// the directory when the object goes.
class TempDB {
 public:
  TempDB();
  ~TempDB();
  TempDB(const TempDB&) = delete;
  TempDB& operator=(const TempDB&) = delete;

  // Whether the directory was made and the database opened (a test failure says why not).
  bool ok() const { return db_ != nullptr; }
  db::DB& db() { return *db_; }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

  // ExecSQL, QueryInt (0 when there is no row) and QueryRows on this file.
  void Exec(const std::string& sql) { ExecSQL(path_, sql); }
  int64_t QueryInt(const std::string& sql) { return testsupport::QueryInt(path_, sql).value_or(0); }
  std::vector<std::string> Rows(const std::string& sql) { return QueryRows(path_, sql); }

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<db::DB> db_;
};

}  // namespace tallowmarch::testsupport

#endif  // TALLOWMARCH_TESTS_SUPPORT_TEMP_DB_H_

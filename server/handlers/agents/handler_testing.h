// Test support shared by the API handler tests: a real database file in a fresh temporary
// directory, a second SQLite connection for arranging rows directly, and request values.
#ifndef TALLOWMARCH_SERVER_HANDLERS_AGENTS_HANDLER_TESTING_H_
#define TALLOWMARCH_SERVER_HANDLERS_AGENTS_HANDLER_TESTING_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/http/http.h"
#include "server/db/db.h"

namespace tallowmarch::handlertesting {

class TempDB {
 public:
  TempDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tm-api-XXXXXX").string();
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
  ~TempDB() {
    db_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempDB(const TempDB&) = delete;
  TempDB& operator=(const TempDB&) = delete;

  db::DB& db() { return *db_; }
  const std::string& Path() const { return path_; }

  // Runs sql through a second connection of its own, outside the DB handle.
  void Exec(const std::string& sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &conn), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(conn);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
  }

  // The first column of the first row of sql as an integer (0 when there is no row).
  int64_t QueryInt(const std::string& sql) {
    sqlite3* conn = nullptr;
    int64_t v = 0;
    if (sqlite3_open(path_.c_str(), &conn) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
      } else {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return v;
  }

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<db::DB> db_;
};

// A request whose decoded path is path. The handlers never read target; it is filled only
// for readable failure output.
inline http::Request MakeRequest(std::string method, std::string path, std::string rawQuery = "",
                                 std::string body = "") {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.rawQuery = std::move(rawQuery);
  req.target = req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
  req.body = std::move(body);
  return req;
}

inline std::string ContentType(const http::Response& resp) {
  return resp.HeaderValue("Content-Type").value_or("");
}

}  // namespace tallowmarch::handlertesting

#endif  // TALLOWMARCH_SERVER_HANDLERS_AGENTS_HANDLER_TESTING_H_

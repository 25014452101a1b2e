// Test support shared by the API handler tests: a real database file (tests/support) and
// request values.
#ifndef TALLOWMARCH_SERVER_HANDLERS_COMMON_TESTING_HANDLER_TESTING_H_
#define TALLOWMARCH_SERVER_HANDLERS_COMMON_TESTING_HANDLER_TESTING_H_

#include <cstdint>
#include <string>

#include "platform/http/http.h"
#include "server/db/db.h"
#include "tests/support/temp_db.h"

namespace tallowmarch::handlertesting {

// A real database file in a fresh temporary directory, with a second connection beside it.
using testsupport::TempDB;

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

#endif  // TALLOWMARCH_SERVER_HANDLERS_COMMON_TESTING_HANDLER_TESTING_H_

// The list of agents that have an icon, for dashboards that fetch only the icons that exist.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "server/db/db.h"
#include "server/db/db_internal.h"

namespace tallowmarch::db {

Result<std::vector<std::string>> DB::IconAgentIDs() {
  std::vector<std::string> ids;
  Status s = WithConnection([&ids](sqlite3* conn) -> Status {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn, "SELECT agent_id FROM agent_icons ORDER BY agent_id", -1,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) return internal::SQLiteError(conn, rc);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      const int n = sqlite3_column_bytes(stmt, 0);
      ids.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                       static_cast<size_t>(n));
    }
    Status out = rc == SQLITE_DONE ? Status::OK() : Status(internal::SQLiteError(conn, rc));
    sqlite3_finalize(stmt);
    return out;
  });
  if (!s.ok()) return s.error();
  return ids;
}

}  // namespace tallowmarch::db

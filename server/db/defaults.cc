// The default collection setting for agents that have none of their own, in a table of its
// own beside the module's schema: an older file takes it as a plain addition.
#include <sqlite3.h>

#include <string>
#include <utility>

#include "server/db/db.h"

namespace tallowmarch::db {
namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS agent_defaults (\n"
    "\tid INTEGER PRIMARY KEY CHECK (id = 1), config_json TEXT NOT NULL\n"
    ");";

Error sqliteError(sqlite3* conn, const char* what) {
  return Error(std::string(what) + ": " + sqlite3_errmsg(conn));
}

// Finalises the statement however the caller leaves.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// Prepares sql after making sure the table exists.
Status prepare(sqlite3* conn, const char* sql, Statement* out) {
  if (sqlite3_exec(conn, kCreate, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqliteError(conn, "agent defaults table");
  }
  if (sqlite3_prepare_v2(conn, sql, -1, &out->stmt, nullptr) != SQLITE_OK) {
    return sqliteError(conn, "agent defaults");
  }
  return Status::OK();
}

// Runs a statement that returns no rows.
Status runWrite(sqlite3* conn, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) return sqliteError(conn, "agent defaults");
  return Status::OK();
}

}  // namespace

Result<std::optional<models::AgentConfig>> GetAgentDefault(DB& db) {
  std::optional<std::string> text;
  Status s = db.WithConnection([&](sqlite3* conn) -> Status {
    Statement st;
    if (Status p = prepare(conn, "SELECT config_json FROM agent_defaults WHERE id = 1", &st);
        !p.ok()) {
      return p;
    }
    int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st.stmt, 0);
      text = std::string(t ? reinterpret_cast<const char*>(t) : "",
                         static_cast<size_t>(sqlite3_column_bytes(st.stmt, 0)));
      return Status::OK();
    }
    if (rc != SQLITE_DONE) return sqliteError(conn, "agent defaults");
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  if (!text) return std::optional<models::AgentConfig>();
  // Read over zero values, as an agent's own stored setting is.
  models::AgentConfig cfg{};
  if (Status r = models::FromJSON(*text, models::ReadMode::kWhole, &cfg); !r.ok()) {
    return r.error();
  }
  return std::optional<models::AgentConfig>(std::move(cfg));
}

Status SetAgentDefault(DB& db, const models::AgentConfig& cfg) {
  Result<std::string> json = models::ToJSON(cfg);
  if (!json.ok()) return json.error();
  return db.WithConnection([&](sqlite3* conn) -> Status {
    Statement st;
    if (Status p = prepare(conn,
                           "INSERT INTO agent_defaults (id, config_json) VALUES (1, ?) "
                           "ON CONFLICT(id) DO UPDATE SET config_json = excluded.config_json",
                           &st);
        !p.ok()) {
      return p;
    }
    sqlite3_bind_text(st.stmt, 1, json.value().data(), static_cast<int>(json.value().size()),
                      SQLITE_TRANSIENT);
    return runWrite(conn, st.stmt);
  });
}

Status ClearAgentDefault(DB& db) {
  return db.WithConnection([&](sqlite3* conn) -> Status {
    Statement st;
    if (Status p = prepare(conn, "DELETE FROM agent_defaults", &st); !p.ok()) return p;
    return runWrite(conn, st.stmt);
  });
}

Result<std::vector<std::string>> ListAgentIDs(DB& db, bool withoutConfig) {
  std::vector<std::string> ids;
  Status s = db.WithConnection([&](sqlite3* conn) -> Status {
    Statement st;
    const char* sql = withoutConfig ? "SELECT id FROM agents WHERE id NOT IN "
                                      "(SELECT agent_id FROM agent_configs) ORDER BY id"
                                    : "SELECT id FROM agents ORDER BY id";
    if (Status p = prepare(conn, sql, &st); !p.ok()) return p;
    for (;;) {
      int rc = sqlite3_step(st.stmt);
      if (rc == SQLITE_DONE) return Status::OK();
      if (rc != SQLITE_ROW) return sqliteError(conn, "agent list");
      const unsigned char* t = sqlite3_column_text(st.stmt, 0);
      ids.emplace_back(t ? reinterpret_cast<const char*>(t) : "",
                       static_cast<size_t>(sqlite3_column_bytes(st.stmt, 0)));
    }
  });
  if (!s.ok()) return s.error();
  return ids;
}

}  // namespace tallowmarch::db

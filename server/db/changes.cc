// The agent list and what tells a cache of it that the list may have changed: the agents'
// stamp.
//
// A poll must neither wait for a batch being written (up to 20,000 reports) nor answer with
// a list older than a commit it could know of. So the stamp is a counter read without the
// connection: this handle's own commits move it as they release the connection, when the
// update hook saw a change to the agents table; other programs' commits (the sqlite3 shell)
// only show through a read of the file, so a probe (PRAGMA data_version) moves it when the
// file's version moved, and runs whenever a caller finds the connection free or reads the
// list.
#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/sql.h"
#include "server/db/statement.h"

namespace tallowmarch::db {

namespace {

using internal::columnView;
using internal::noParams;
using internal::runStatement;

}  // namespace

Result<std::optional<std::vector<models::Agent>>> DB::GetAgents() {
  std::vector<models::Agent> agents;
  Result<AgentsStamp> stamp = ScanAgents([&](const models::AgentView& v) {
    models::Agent a;
    a.ID = v.ID;
    a.Hostname = v.Hostname;
    a.IP = v.IP;
    a.Status = v.Status;
    a.LastSeen = v.LastSeen;
    a.Version = v.Version;
    agents.push_back(std::move(a));
  });
  if (!stamp.ok()) return stamp.error();
  if (agents.empty()) return std::optional<std::vector<models::Agent>>();
  return std::optional<std::vector<models::Agent>>(std::move(agents));
}

Result<DB::AgentsStamp> DB::ScanAgents(const AgentViewFn& row) {
  ScopedLock lock(&mu_);
  // The probe first: a commit after it is then at worst in the list and not in its stamp,
  // and the next probe moves the stamp past it.
  Result<AgentsStamp> stamp = probeAgentsLocked();
  if (!stamp.ok()) return stamp.error();
  Status s = runStatement(conn_, prepareLocked(kSelectAgents), noParams, [&](sqlite3_stmt* stmt) {
    row(models::AgentView{columnView(stmt, 0), columnView(stmt, 1), columnView(stmt, 2),
                          columnView(stmt, 3), sqlite3_column_int64(stmt, 4), columnView(stmt, 5)});
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  return stamp;
}

DB::AgentsStamp DB::KnownAgentsStamp() const {
  return AgentsStamp{agentsGeneration_.load(std::memory_order_acquire)};
}

Result<DB::AgentsStamp> DB::ProbeAgentsStamp() {
  ScopedLock lock(&mu_);
  return probeAgentsLocked();
}

std::optional<Result<DB::AgentsStamp>> DB::ProbeAgentsStampIfFree() {
  if (!mu_.try_lock()) return std::nullopt;
  Result<AgentsStamp> out = probeAgentsLocked();
  mu_.unlock();
  return out;
}

Result<DB::AgentsStamp> DB::probeAgentsLocked() {
  // The version counts other connections' commits only, as SQLite noticed them at the start
  // of a read: this statement's own, or any earlier one's.
  std::optional<int64_t> version;
  Status s = runStatement(conn_, prepareLocked(kOthersVersion), noParams, [&](sqlite3_stmt* st) {
    version = sqlite3_column_int64(st, 0);
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  if (version != othersVersion_) {
    othersVersion_ = version;
    agentsGeneration_.fetch_add(1, std::memory_order_release);
  }
  return KnownAgentsStamp();
}

void DB::publishAgentsLocked() {
  // A transaction left open (by a failure) is committed or undone later: it counts then.
  if (!agentsChanged_ || (conn_ != nullptr && sqlite3_get_autocommit(conn_) == 0)) return;
  agentsChanged_ = false;
  agentsGeneration_.fetch_add(1, std::memory_order_release);
}

}  // namespace tallowmarch::db

// The agent list and what tells a cache of it that the file changed: the data version.
#include <sqlite3.h>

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
using internal::SQLiteError;

}  // namespace

Result<std::optional<std::vector<models::Agent>>> DB::GetAgents() {
  Result<AgentsSnapshot> snap = GetAgentsWithVersion();
  if (!snap.ok()) return snap.error();
  return std::move(snap.value().agents);
}

Result<DB::AgentsSnapshot> DB::GetAgentsWithVersion() {
  std::vector<models::Agent> agents;
  AgentsSnapshot out;
  Result<FileStamp> stamp = ScanAgents([&](const models::AgentView& v) {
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
  out.stamp = stamp.value();
  out.version = stamp.value().dataVersion;
  if (!agents.empty()) out.agents = std::move(agents);
  return out;
}

Result<DB::FileStamp> DB::ScanAgents(const AgentViewFn& row) {
  ScopedLock lock(&mu_);
  return scanAgentsLocked(row);
}

std::optional<Result<DB::FileStamp>> DB::ScanAgentsIfFree(const AgentViewFn& row) {
  if (!mu_.try_lock()) return std::nullopt;
  Result<FileStamp> out = scanAgentsLocked(row);
  mu_.unlock();
  return out;
}

Result<DB::FileStamp> DB::scanAgentsLocked(const AgentViewFn& row) {
  Status s = runStatement(conn_, prepareLocked(kSelectAgents), noParams, [&](sqlite3_stmt* stmt) {
    row(models::AgentView{columnView(stmt, 0), columnView(stmt, 1), columnView(stmt, 2),
                          columnView(stmt, 3), sqlite3_column_int64(stmt, 4), columnView(stmt, 5)});
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  // No other statement ran since the SELECT: this is the version of what it read.
  Result<uint32_t> dataVersion = dataVersionLocked();
  if (!dataVersion.ok()) return dataVersion.error();
  return FileStamp{dataVersion.value()};
}

Result<DB::FileStamp> DB::Stamp() {
  Result<uint32_t> version = DataVersion();
  if (!version.ok()) return version.error();
  return FileStamp{version.value()};
}

std::optional<Result<DB::FileStamp>> DB::StampIfFree() {
  if (!mu_.try_lock()) return std::nullopt;
  Result<uint32_t> version = dataVersionProbedLocked();
  mu_.unlock();
  if (!version.ok()) return Result<FileStamp>(version.error());
  return Result<FileStamp>(FileStamp{version.value()});
}

Result<uint32_t> DB::DataVersion() {
  ScopedLock lock(&mu_);
  return dataVersionProbedLocked();
}

Result<uint32_t> DB::dataVersionProbedLocked() {
  if (Status s =
          runStatement(conn_, prepareLocked(kProbeFile), internal::noParams, internal::noRows);
      !s.ok()) {
    return s.error();
  }
  return dataVersionLocked();
}

Result<uint32_t> DB::dataVersionLocked() {
  // Unlike PRAGMA data_version, the file control also changes with this connection's own
  // commits.
  unsigned int version = 0;
  if (int rc = sqlite3_file_control(conn_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
      rc != SQLITE_OK) {
    return SQLiteError(conn_, rc);
  }
  return static_cast<uint32_t>(version);
}

}  // namespace tallowmarch::db

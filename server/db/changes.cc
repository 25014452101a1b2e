// The agent list and what tells a cache of it that the file changed: the data version
// and the agents written since a reader's last read.
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "server/db/bucket.h"
#include "server/db/columns.h"
#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/history_cache.h"
#include "server/db/sql.h"
#include "server/db/statement.h"

namespace tallowmarch::db {

namespace {

using internal::Binder;
using internal::BucketAccumulator;
using internal::columnText;
using internal::columnValue;
using internal::columnView;
using internal::HistoryCache;
using internal::HistoryEmitter;
using internal::noParams;
using internal::noRows;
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
  Result<FileStamp> stamp = scanAgents(
      [&](const models::AgentView& v) {
        models::Agent a;
        a.ID = v.ID;
        a.Hostname = v.Hostname;
        a.IP = v.IP;
        a.Status = v.Status;
        a.LastSeen = v.LastSeen;
        a.Version = v.Version;
        agents.push_back(std::move(a));
      },
      &out.version);
  if (!stamp.ok()) return stamp.error();
  out.stamp = stamp.value();
  if (!agents.empty()) out.agents = std::move(agents);
  return out;
}

void DB::agentRowChangedLocked(int op, int64_t rowid) {
  // A row that went may have been listed; which one no longer matters.
  if (op == SQLITE_DELETE) return forgetAgentChangesLocked();
  if (touchedOverflow_) return;
  if (touchedAgents_.size() >= kMaxTouchedAgents) {
    touchedOverflow_ = true;
    touchedAgents_.clear();
    return;
  }
  touchedAgents_.insert(rowid);
}

void DB::forgetAgentChangesLocked() { ++agentsCursor_; }

Result<int64_t> DB::othersVersionLocked() {
  std::optional<int64_t> version;
  Status s = runStatement(conn_, prepareLocked(kOthersVersion), noParams, [&](sqlite3_stmt* stmt) {
    version = sqlite3_column_int64(stmt, 0);
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  if (!version) return Error("PRAGMA data_version gave no row");
  return *version;
}

Result<DB::FileStamp> DB::ScanAgentChanges(uint64_t* cursor, bool* full, const AgentRowFn& row) {
  ScopedLock lock(&mu_);
  return scanAgentChangesLocked(cursor, full, row);
}

std::optional<Result<DB::FileStamp>> DB::ScanAgentChangesIfFree(uint64_t* cursor, bool* full,
                                                                const AgentRowFn& row) {
  if (!mu_.try_lock()) return std::nullopt;
  Result<FileStamp> out = scanAgentChangesLocked(cursor, full, row);
  mu_.unlock();
  return out;
}

Result<DB::FileStamp> DB::scanAgentChangesLocked(uint64_t* cursor, bool* full,
                                                 const AgentRowFn& row) {
  Result<int64_t> others = othersVersionLocked();
  if (!others.ok()) return others.error();
  *full = *cursor != agentsCursor_ || touchedOverflow_ || others.value() != othersVersion_;
  auto give = [&](sqlite3_stmt* stmt) {
    row(sqlite3_column_int64(stmt, 0),
        models::AgentView{columnView(stmt, 1), columnView(stmt, 2), columnView(stmt, 3),
                          columnView(stmt, 4), sqlite3_column_int64(stmt, 5), columnView(stmt, 6)});
    return Status::OK();
  };
  Status s;
  if (*full) {
    s = runStatement(conn_, prepareLocked(kSelectAgentsWithRowid), noParams, give);
  } else {
    // A row written but not found was never kept (its transaction was undone): it is in no
    // list. A listed row leaves only by a deletion or through another connection, and both
    // make the next read a whole one.
    for (int64_t rowid : touchedAgents_) {
      s = runStatement(
          conn_, prepareLocked(kSelectAgentWithRowid), [&](Binder& b) { b.int64(rowid); }, give);
      if (!s.ok()) break;
    }
  }
  if (!s.ok()) return s.error();
  touchedAgents_.clear();
  touchedOverflow_ = false;
  othersVersion_ = others.value();
  *cursor = ++agentsCursor_;
  // PRAGMA data_version above began a read of the file: this is the version it read.
  Result<uint32_t> dataVersion = dataVersionLocked();
  if (!dataVersion.ok()) return dataVersion.error();
  return FileStamp{dataVersion.value()};
}

Result<DB::FileStamp> DB::scanAgents(const std::function<void(const models::AgentView&)>& row,
                                     uint32_t* version) {
  ScopedLock lock(&mu_);
  Status s = runStatement(conn_, prepareLocked(kSelectAgents), noParams, [&](sqlite3_stmt* stmt) {
    row(models::AgentView{columnView(stmt, 0), columnView(stmt, 1), columnView(stmt, 2),
                          columnView(stmt, 3), sqlite3_column_int64(stmt, 4), columnView(stmt, 5)});
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  // No other statement ran since the SELECT: this is the version of what it read.
  Result<uint32_t> dataVersion = dataVersionLocked();
  if (!dataVersion.ok()) return dataVersion.error();
  *version = dataVersion.value();
  return FileStamp{*version};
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
  if (Status s = runStatement(conn_, prepareLocked(kProbeFile), noParams, noRows); !s.ok()) {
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

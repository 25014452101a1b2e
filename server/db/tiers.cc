// The rollup tiers: per agent and per step, the count, sum, minimum and maximum of every
// measurement, so that a long window in a thousand points reads thousands of rows instead
// of millions, and so that a year of trend outlives the raw rows' retention.
//
// The raw rows are rolled up in id order behind a mark (rollup_mark.raw_id: every row with
// a smaller or equal id is in the tiers), in the same transaction as the mark moves, so a
// restart never loses nor counts twice a row of a tier's step. A batch of reports rolls its
// own rows up before its commit; rows stored otherwise (one by one when no transaction could
// start, by another program, or all the rows of a file from before the tiers) are rolled up
// by the next batch, a little at a time, and by the backfill, which after an open steps
// through what is behind the mark in bounded transactions.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/db/bucket.h"
#include "server/db/columns.h"
#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/statement.h"

namespace tallowmarch::db {

using internal::Binder;
using internal::columnValue;
using internal::kMeasures;
using internal::kTiers;
using internal::noParams;
using internal::noRows;
using internal::runStatement;
using internal::Tier;

namespace internal {

std::span<const TierColumn> TierColumns() {
  static const std::vector<TierColumn> columns = [] {
    std::vector<TierColumn> out;
    for (const Measure& m : kMeasures) {
      const std::string name(m.name);
      out.push_back({name + "_n", "INTEGER NOT NULL DEFAULT 0"});
      out.push_back({name + "_sum", "REAL NOT NULL DEFAULT 0"});
      out.push_back({name + "_min", ""});  // no affinity: an extreme keeps its stored kind
      out.push_back({name + "_max", ""});
    }
    return out;
  }();
  return columns;
}

std::string TierSchema() {
  std::string out;
  for (const Tier& t : kTiers) {
    out += std::string("CREATE TABLE IF NOT EXISTS ") + t.table +
           " (agent_id TEXT NOT NULL, ts INTEGER NOT NULL";
    for (const TierColumn& c : TierColumns()) {
      out += ", " + c.name + (c.decl.empty() ? "" : " " + c.decl);
    }
    out += ", PRIMARY KEY (agent_id, ts)) WITHOUT ROWID;\n";
  }
  out +=
      "CREATE TABLE IF NOT EXISTS rollup_mark (id INTEGER PRIMARY KEY CHECK (id = 1), "
      "raw_id INTEGER NOT NULL);\n";
  return out;
}

}  // namespace internal

namespace {

constexpr const char* kReadMark = "SELECT raw_id FROM rollup_mark WHERE id = 1";
// A file from before the tiers has every raw row behind the mark.
constexpr const char* kInsertMark = "INSERT OR IGNORE INTO rollup_mark (id, raw_id) VALUES (1, 0)";
constexpr const char* kMoveMark = "UPDATE rollup_mark SET raw_id = ? WHERE id = 1";
constexpr const char* kMaxRawID = "SELECT coalesce(max(id), 0) FROM metrics";
constexpr const char* kNthRawID =
    "SELECT id FROM metrics WHERE id > ? ORDER BY id LIMIT 1 OFFSET ?";
constexpr const char* kSavepoint = "SAVEPOINT rollup";
constexpr const char* kRelease = "RELEASE rollup";
constexpr const char* kRollbackTo = "ROLLBACK TO rollup";
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

// Rolls the raw rows with lo < id <= hi into tier t, merging into the rows already there.
std::string rollupSQL(const Tier& t) {
  const std::string step = std::to_string(t.step);
  internal::RollupParts p{"agent_id, ts", "", ""};
  for (const internal::Measure& m : kMeasures) internal::AppendRollupParts(m.name, &p);
  return std::string("INSERT INTO ") + t.table + " (" + p.columns +
         ")\n\t\tSELECT agent_id, ts - ((ts % " + step + ") + " + step + ") % " + step +
         p.aggregates +
         "\n\t\tFROM metrics WHERE id > ? AND id <= ? GROUP BY 1, 2\n\t\tON CONFLICT(agent_id, ts) "
         "DO UPDATE SET\n\t\t" +
         p.merge;
}

// A tier's rows of one agent in [from, to] and before `before`, ascending: ts, then for every
// measurement in kMeasures' order its _n, _sum, _min and _max.
// measures: how many of kMeasures, from the first (the default columns are the first five).
std::string selectSQL(const Tier& t, size_t measures) {
  std::string out = "SELECT ts";
  const std::span<const internal::TierColumn> cols = internal::TierColumns();
  for (size_t i = 0; i < 4 * measures; ++i) out += ", " + cols[i].name;
  return out + " FROM " + t.table +
         " WHERE agent_id = ? AND ts >= ? AND ts <= ? AND ts < ? ORDER BY ts ASC";
}

// One statement per tier, built once; the texts live as long as the process, as the
// statement cache wants.
struct TierSQL {
  std::string rollup, select, selectDefault, prune, deleteAgent;
};
const TierSQL& sqlOf(size_t tier) {
  static const std::vector<TierSQL> all = [] {
    std::vector<TierSQL> out;
    for (const Tier& t : kTiers) {
      out.push_back(
          TierSQL{rollupSQL(t), selectSQL(t, internal::kMeasureCount),
                  selectSQL(t, internal::kDefaultMeasures),
                  std::string("DELETE FROM ") + t.table + " WHERE agent_id = ? AND ts < ?",
                  std::string("DELETE FROM ") + t.table + " WHERE agent_id = ?"});
    }
    return out;
  }();
  return all[tier];
}

// The agents that have tier rows (the coarsest tier has a row for every agent any tier
// has, as both are rolled up together).
std::string tierAgentsSQL() {
  return std::string("SELECT DISTINCT agent_id FROM ") + kTiers[std::size(kTiers) - 1].table;
}

}  // namespace

Status DB::migrateTiersLocked() {
  const std::string schema = internal::TierSchema();
  if (int rc = sqlite3_exec(conn_, schema.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return internal::SQLiteError(conn_, rc);
  }
  // A measurement added since the file's tiers were created: its columns are appended.
  for (const Tier& t : kTiers) {
    std::string have = ",";
    const std::string info = std::string("SELECT name FROM pragma_table_info('") + t.table + "')";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn_, info.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        have += internal::columnText(stmt, 0) + ",";
      }
    }
    sqlite3_finalize(stmt);
    for (const internal::TierColumn& c : internal::TierColumns()) {
      if (have.find("," + c.name + ",") != std::string::npos) continue;
      const std::string alter = std::string("ALTER TABLE ") + t.table + " ADD COLUMN " + c.name +
                                (c.decl.empty() ? "" : " " + c.decl);
      if (int rc = sqlite3_exec(conn_, alter.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        return internal::SQLiteError(conn_, rc);
      }
    }
  }
  if (int rc = sqlite3_exec(conn_, kInsertMark, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return internal::SQLiteError(conn_, rc);
  }
  return Status::OK();
}

Result<DB::RollupState> DB::rollupStateLocked() {
  RollupState st;
  Status s = runStatement(conn_, prepareLocked(kReadMark), noParams, [&](sqlite3_stmt* stmt) {
    st.mark = sqlite3_column_int64(stmt, 0);
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  s = runStatement(conn_, prepareLocked(kMaxRawID), noParams, [&](sqlite3_stmt* stmt) {
    st.last = sqlite3_column_int64(stmt, 0);
    return Status::OK();
  });
  if (!s.ok()) return s.error();
  return st;
}

Status DB::rollupLocked(int64_t maxRows, bool* more, int64_t minBehind) {
  *more = false;
  // The rows in the buffer are the first behind the mark.
  if (Status s = flushTiersLocked(); !s.ok()) return s;
  // The series wait until a good number of rows is behind: every entry's current tier rows
  // lie apart from each other's, so each rollup writes a page or so per entry, which for
  // every small batch would cost more than its rows. Reads and the prune roll up whatever
  // is behind first, so nothing waiting is ever missed.
  if (Status s = rollupSeriesLocked(internal::kSeriesRollupBehindRows); !s.ok()) return s;
  Result<RollupState> st = rollupStateLocked();
  if (!st.ok()) return st.error();
  const int64_t mark = st.value().mark;
  const int64_t last = st.value().last;
  if (last <= mark || last - mark < minBehind) return Status::OK();
  // Counted in rows, not ids: deletions leave gaps in the ids.
  int64_t hi = last;
  if (last - mark > maxRows) {
    Status s = runStatement(
        conn_, prepareLocked(kNthRawID), [&](Binder& b) { b.int64(mark).int64(maxRows - 1); },
        [&](sqlite3_stmt* stmt) {
          hi = sqlite3_column_int64(stmt, 0);
          return Status::OK();
        });
    if (!s.ok()) return s;
  }
  if (Status s = beginRollupLocked(); !s.ok()) return s;
  Status s;
  for (size_t i = 0; i < std::size(kTiers) && s.ok(); ++i) {
    s = runStatement(
        conn_, prepareLocked(sqlOf(i).rollup.c_str()), [&](Binder& b) { b.int64(mark).int64(hi); },
        noRows);
  }
  if (s.ok()) {
    s = moveMarkLocked(hi);
  }
  if (Status r = endRollupLocked(s); !r.ok()) return r;
  *more = hi < last;
  return Status::OK();
}

Status DB::beginRollupLocked() {
  return runStatement(conn_, prepareLocked(kSavepoint), noParams, noRows);
}

Status DB::moveMarkLocked(int64_t rawID) {
  return runStatement(
      conn_, prepareLocked(kMoveMark), [&](Binder& b) { b.int64(rawID); }, noRows);
}

Status DB::endRollupLocked(Status s) {
  if (s.ok()) return runStatement(conn_, prepareLocked(kRelease), noParams, noRows);
  // The tiers and the mark move together or not at all.
  if (sqlite3_get_autocommit(conn_) == 0) {
    (void)runStatement(conn_, prepareLocked(kRollbackTo), noParams, noRows);
    (void)runStatement(conn_, prepareLocked(kRelease), noParams, noRows);
  }
  return s;
}

Result<bool> DB::RollupStep() {
  ScopedLock lock(&mu_);
  return rollupStepLocked(internal::kRollupStepRows);
}

Result<bool> DB::rollUpBehind() {
  // Each step is sized from the speed of the one before, as the prune's chunks are, and
  // after a step that others waited for the connection is left to them for as long as the
  // step held it.
  int64_t rows = internal::kRollupFirstStepRows;
  for (;;) {
    if (stopping_.load()) return true;
    const auto started = std::chrono::steady_clock::now();
    Result<bool> more = false;
    bool waited = false;
    {
      ScopedLock lock(&mu_);
      more = rollupStepLocked(rows);
      waited = mu_.Waited();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    if (!more.ok()) return more.error();
    if (!more.value()) return false;
    rows = internal::NextChunk(rows, took, internal::kRollupMinStepRows, internal::kRollupStepRows);
    if (waited) std::this_thread::sleep_for(took);
  }
}

Result<bool> DB::rollupStepLocked(int64_t maxRows) {
  if (Status s = runStatement(conn_, prepareLocked(kBegin), noParams, noRows); !s.ok()) {
    return s.error();
  }
  bool more = false;
  Status s = rollupLocked(maxRows, &more);
  if (s.ok()) s = runStatement(conn_, prepareLocked(kCommit), noParams, noRows);
  if (!s.ok()) {
    if (sqlite3_get_autocommit(conn_) == 0) {
      (void)runStatement(conn_, prepareLocked(kRollback), noParams, noRows);
    }
    return s.error();
  }
  return more;
}

bool DB::tiersCurrentLocked() {
  if (!flushTiersLocked().ok()) return false;
  Result<RollupState> st = rollupStateLocked();
  if (!st.ok()) return false;
  const int64_t behind = st.value().last - st.value().mark;
  if (behind <= 0) return true;
  // A few rows stored outside a batch: rolled up now. A backlog is the backfill's, and the
  // raw rows answer until it is done.
  if (behind > internal::kRollupStepRows) return false;
  Result<bool> more = rollupStepLocked(internal::kRollupStepRows);
  return more.ok() && !more.value();
}

void DB::startBackfill() {
  bool behind = false;
  {
    ScopedLock lock(&mu_);
    Result<RollupState> st = rollupStateLocked();
    behind = st.ok() && st.value().last > st.value().mark;
  }
  if (!behind) return;
  backfill_ = std::thread([this] {
    while (!stopping_.load()) {
      Result<bool> more = rollUpBehind();
      if (more.ok()) return;
      // A failed step (another program holding the file's lock) is tried again in a second.
      for (int i = 0; i < 50 && !stopping_.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });
}

void DB::stopBackfill() {
  stopping_.store(true);
  if (backfill_.joinable()) backfill_.join();
}

Status DB::scanTierLocked(size_t tier, std::string_view agentID, int64_t from, int64_t to,
                          int64_t before, HistoryColumns columns, internal::HistoryEmitter& emit) {
  const TierSQL& sql = sqlOf(tier);
  return runStatement(
      conn_,
      prepareLocked(columns == HistoryColumns::kAll ? sql.select.c_str()
                                                    : sql.selectDefault.c_str()),
      [&](Binder& b) { b.text(agentID).int64(from).int64(to).int64(before); },
      [&](sqlite3_stmt* stmt) {
        const int64_t ts = sqlite3_column_int64(stmt, 0);
        emit.addBucket(emit.bucketOf(ts), [&](int col, internal::BucketAccumulator& m) {
          const int base = 1 + (col - 1) * 4;
          const int64_t n = sqlite3_column_int64(stmt, base);
          if (n > 0) {
            m.addAggregate(n, sqlite3_column_double(stmt, base + 1), columnValue(stmt, base + 2),
                           columnValue(stmt, base + 3));
          }
        });
        return Status::OK();
      });
}

std::optional<size_t> DB::TierFor(uint64_t width) {
  std::optional<size_t> out;
  for (size_t i = 0; i < std::size(kTiers); ++i) {
    if (static_cast<uint64_t>(kTiers[i].step) <= width) out = i;
  }
  return out;
}

Status DB::pruneTiers(int64_t retentionDays, int64_t now) {
  if (retentionDays < 1) return Status::OK();
  int64_t span;
  if (__builtin_mul_overflow(retentionDays, int64_t{86400}, &span)) return Status::OK();
  int64_t limit;
  if (__builtin_sub_overflow(now, span, &limit)) return Status::OK();
  std::vector<std::string> agents;
  {
    ScopedLock lock(&mu_);
    static const std::string kAgents = tierAgentsSQL();
    Status s =
        runStatement(conn_, prepareLocked(kAgents.c_str()), noParams, [&](sqlite3_stmt* stmt) {
          agents.push_back(internal::columnText(stmt, 0));
          return Status::OK();
        });
    if (!s.ok()) return s;
  }
  // One agent's rows per statement, found through the primary key, so the connection is
  // free between them.
  for (const std::string& agent : agents) {
    ScopedLock lock(&mu_);
    for (size_t i = 0; i < std::size(kTiers); ++i) {
      Status s = runStatement(
          conn_, prepareLocked(sqlOf(i).prune.c_str()),
          [&](Binder& b) { b.text(agent).int64(limit); }, noRows);
      if (!s.ok()) return s;
    }
  }
  return Status::OK();
}

Status DB::deleteAgentTiersLocked(std::string_view agentID) {
  for (size_t i = 0; i < std::size(kTiers); ++i) {
    Status s = runStatement(
        conn_, prepareLocked(sqlOf(i).deleteAgent.c_str()), [&](Binder& b) { b.text(agentID); },
        noRows);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace tallowmarch::db

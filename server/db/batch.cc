// The writes of reports: one by one, and a batch in one transaction.
#include <sqlite3.h>

#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/sql.h"
#include "server/db/statement.h"

namespace tallowmarch::db {

namespace {

using internal::Binder;
using internal::noParams;
using internal::noRows;
using internal::runStatement;

}  // namespace

// --- agents and metric rows --------------------------------------------------

Status DB::UpsertAgent(const models::AgentMetrics& m, int64_t now) {
  ScopedLock lock(&mu_);
  return upsertAgentLocked(m, now);
}

Status DB::InsertMetrics(const models::AgentMetrics& m, int64_t now) {
  ScopedLock lock(&mu_);
  return insertMetricsLocked(m, now);
}

DB::ReportStatus DB::RecordReport(const models::AgentMetrics& m) {
  const ReportWrite one{&m, nowSeconds()};
  return RecordReports(std::span<const ReportWrite>(&one, 1)).front();
}

Status DB::execLocked(const char* sql) {
  return runStatement(conn_, prepareLocked(sql), noParams, noRows);
}

void DB::writeAloneLocked(const ReportWrite& w, ReportStatus* out) {
  out->upsert = upsertAgentLocked(*w.report, w.now);
  out->insert = insertMetricsLocked(*w.report, w.now);
}

void internal::DBAccess::BeforeBatchCommit(DB& db, std::function<void()> fn) {
  db.beforeBatchCommit_ = std::move(fn);
}

std::vector<DB::ReportStatus> DB::RecordReports(std::span<const ReportWrite> batch) {
  std::vector<ReportStatus> out(batch.size());
  // The connection is held for the whole batch, as for DeleteAgent: no other caller's
  // statement falls inside the transaction.
  ScopedLock lock(&mu_);
  // True when the transaction ended under a failed statement. (The lambda gets the
  // connection by value: the analysis cannot see that it runs with mu_ held.)
  auto ended = [conn = conn_] { return sqlite3_get_autocommit(conn) != 0; };
  // Nearly every batch meets no failure at all: it goes first without the savepoints, two
  // statements fewer per report. At the first failing write the whole transaction is
  // undone and the batch goes again as below, where every outcome is set apart.
  if (!batch.empty() && execLocked(kBeginImmediate).ok()) {
    // The rows written now may go into the tiers' buffer when it holds every row behind the
    // mark (tiers_write.cc).
    const Result<RollupState> before = rollupStateLocked();
    const bool buffered = before.ok() && tierBufferFollowsLocked(before.value());
    // Each agent's row once, as its reports in turn would leave it; then the history rows in
    // runs of kReportRun reports, one statement a run, in the batch's order: SQLite applies
    // the rows of a statement one after the other, as it would the statements of one report
    // after another, but pays for the statement once a run. OR ROLLBACK: a failing row
    // undoes the whole transaction (no statement journal is kept, which would cost more than
    // the statements saved), and the batch goes again report by report below.
    bool failed = !upsertBatchAgentsLocked(batch).ok();
    for (size_t at = 0; at < batch.size() && !failed; at += internal::kReportRun) {
      failed =
          !insertHistoryLocked(batch.subspan(at, std::min(internal::kReportRun, batch.size() - at)))
               .ok();
    }
    if (!failed) {
      // Once enough rows wait behind the mark that memory does not hold, or at once into the
      // tiers' buffer, the batch's rows (and a bounded share of any backlog) go into the tiers
      // in the same transaction; a failure there costs the reports nothing, the rows wait
      // behind the mark for the next batch.
      bool more = false;
      const Status rolled =
          buffered
              ? bufferBatchLocked(batch)
              : rollupLocked(static_cast<int64_t>(batch.size()) + internal::kRollupBatchShareRows,
                             &more, internal::kRollupBehindRows);
      if (!rolled.ok() && ended()) failed = true;
    }
    if (!failed) {
      if (beforeBatchCommit_) beforeBatchCommit_();
      Status commit = execLocked(kCommit);
      if (commit.ok()) {
        appendReportsLocked(batch);
        return out;
      }
      if (!ended()) (void)execLocked(kRollback);
      dropTierBufferLocked();
      // Nothing of the transaction was kept.
      for (ReportStatus& st : out) st.upsert = st.insert = commit;
      return out;
    }
    if (!ended()) (void)execLocked(kRollback);
    // The buffer may hold rows of the transaction undone.
    dropTierBufferLocked();
  }
  // A report is written inside its savepoint. A failure that ends the whole transaction (the
  // engine rolls it back by itself) sets that report apart: it is written on its own, and
  // the reports written since BEGIN go again in a new transaction. Every such pass sets one
  // more report apart, so the batch ends.
  std::vector<bool> apart(batch.size(), false);
  size_t next = 0;
  while (next < batch.size()) {
    if (!execLocked(kBeginImmediate).ok()) {
      for (size_t i = next; i < batch.size(); ++i) {
        if (!apart[i]) writeAloneLocked(batch[i], &out[i]);
      }
      return out;
    }
    const size_t start = next;
    bool lost = false;
    for (; next < batch.size(); ++next) {
      if (apart[next]) continue;
      const models::AgentMetrics& m = *batch[next].report;
      const int64_t now = batch[next].now;
      ReportStatus& st = out[next];
      if (!execLocked(kSavepointReport).ok()) {
        lost = true;
        break;
      }
      st.upsert = upsertAgentLocked(m, now);
      if (!st.upsert.ok() && ended()) {
        lost = true;
        break;
      }
      st.insert = insertMetricsLocked(m, now);
      if (!st.insert.ok() && ended()) {
        lost = true;
        break;
      }
      if (!st.upsert.ok() || !st.insert.ok()) {
        // Whatever the failing statement may have left half-done (a trigger's earlier
        // changes, say) goes with the report's savepoint; the write that succeeded is made
        // again, so each outcome stays as if the write had run alone.
        if (!execLocked(kRollbackToReport).ok()) {
          lost = true;
          break;
        }
        if (st.upsert.ok()) st.upsert = upsertAgentLocked(m, now);
        if (st.insert.ok()) st.insert = insertMetricsLocked(m, now);
        if (ended()) {
          lost = true;
          break;
        }
      }
      if (!execLocked(kReleaseReport).ok()) {
        lost = true;
        break;
      }
    }
    if (lost) {
      if (!ended()) (void)execLocked(kRollback);
      // Nothing since BEGIN was kept. The report that failed is written on its own, so that
      // its other write is kept; the others go again from start.
      writeAloneLocked(batch[next], &out[next]);
      apart[next] = true;
      next = start;
      continue;
    }
    bool more = false;
    (void)rollupLocked(static_cast<int64_t>(next - start) + internal::kRollupBatchShareRows, &more,
                       internal::kRollupBehindRows);
    Status commit =
        ended() ? Status(Error("the transaction was rolled back")) : execLocked(kCommit);
    if (!commit.ok()) {
      if (!ended()) (void)execLocked(kRollback);
      // Nothing of the transaction was kept.
      for (size_t i = start; i < next; ++i) {
        if (apart[i]) continue;
        if (out[i].upsert.ok()) out[i].upsert = commit;
        if (out[i].insert.ok()) out[i].insert = commit;
      }
    }
  }
  return out;
}

namespace {

// The values of an agent's row that a report writes (kUpsertAgent).
struct AgentWrite {
  std::string_view id, ip, status, version;
  int64_t now;
};

AgentWrite agentOf(const DB::ReportWrite& w) {
  const models::AgentMetrics& m = *w.report;
  return AgentWrite{m.Hostname, m.IP, m.Status, m.Version, w.now};
}

// The agent's parameters of kUpsertAgent, from the Binder's next position on.
void bindAgent(Binder& b, const AgentWrite& a) {
  b.text(a.id).text(a.id).text(a.ip).text(a.status).int64(a.now).text(a.version);
}
void bindHistory(Binder& b, const DB::ReportWrite& w) { bindMetrics(b, *w.report, w.now); }

// Runs of kReportRun rows as one statement each (whole), the rest one statement (one) a row;
// bind gives one row's parameters.
template <typename Row>
Status writeRuns(sqlite3* conn, std::span<const Row> rows, const Result<sqlite3_stmt*>& whole,
                 const Result<sqlite3_stmt*>& one, void (*bind)(Binder&, const Row&)) {
  size_t at = 0;
  for (; rows.size() - at >= internal::kReportRun; at += internal::kReportRun) {
    Status s = runStatement(
        conn, whole,
        [&](Binder& b) {
          for (const Row& r : rows.subspan(at, internal::kReportRun)) bind(b, r);
        },
        noRows);
    if (!s.ok()) return s;
  }
  for (const Row& r : rows.subspan(at)) {
    Status s = runStatement(
        conn, one, [&](Binder& b) { bind(b, r); }, noRows);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

Status DB::upsertAgentLocked(const models::AgentMetrics& m, int64_t now) {
  const AgentWrite one = agentOf(ReportWrite{&m, now});
  return writeRuns(conn_, std::span<const AgentWrite>(&one, 1), prepareLocked(upsertAgentsRun()),
                   prepareLocked(kUpsertAgent), bindAgent);
}

Status DB::upsertBatchAgentsLocked(std::span<const ReportWrite> batch) {
  // One upsert an agent, in the order the agents first appear (the order in which new rows
  // are made), with what the agent's reports in turn would leave: the last one's address,
  // status and time, and the last version that is not empty (an empty one keeps the row's).
  std::vector<AgentWrite> agents;
  std::unordered_map<std::string_view, size_t> at;
  for (const ReportWrite& w : batch) {
    const AgentWrite a = agentOf(w);
    const auto [it, fresh] = at.try_emplace(a.id, agents.size());
    if (fresh) {
      agents.push_back(a);
      continue;
    }
    AgentWrite& row = agents[it->second];
    const std::string_view version = a.version.empty() ? row.version : a.version;
    row = a;
    row.version = version;
  }
  return writeRuns(conn_, std::span<const AgentWrite>(agents), prepareLocked(upsertAgentsRun()),
                   prepareLocked(kUpsertAgent), bindAgent);
}

Status DB::insertMetricsLocked(const models::AgentMetrics& m, int64_t now) {
  const ReportWrite one{&m, now};
  return insertHistoryLocked(std::span<const ReportWrite>(&one, 1));
}

// Every write of history goes through here (InsertMetrics, each path of a batch), so a table
// of per-disk or per-interface rows joins with its statements after the metrics rows.
Status DB::insertHistoryLocked(std::span<const ReportWrite> run) {
  Status s = writeRuns(conn_, run, prepareLocked(internal::InsertMetricsRunSQL()),
                       prepareLocked(internal::InsertMetricsSQL()), bindHistory);
  // The reports' disks, interfaces, devices and containers are part of their history write.
  return s.ok() ? writeSeriesLocked(run) : s;
}

}  // namespace tallowmarch::db

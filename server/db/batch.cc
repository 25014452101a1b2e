// The writes of reports: one by one, and a batch in one transaction.
#include <sqlite3.h>

#include <functional>
#include <span>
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
    // In runs of kReportRun reports: the run's upserts in one statement, then its history
    // rows, both in the batch's order. SQLite applies the rows of a statement one after the
    // other, as it would the statements of one report after another, but pays for the
    // statement once a run. OR ROLLBACK: a failing row undoes the whole transaction (no
    // statement journal is kept, which would cost more than the statements saved), and the
    // batch goes again report by report below.
    bool failed = false;
    for (size_t at = 0; at < batch.size() && !failed; at += internal::kReportRun) {
      const std::span<const ReportWrite> run =
          batch.subspan(at, std::min(internal::kReportRun, batch.size() - at));
      failed = !upsertAgentsLocked(run).ok() || !insertHistoryLocked(run).ok();
    }
    if (!failed) {
      // Once enough rows wait, the batch's rows (and a bounded share of any backlog) go into
      // the tiers in the same transaction; a failure there costs the reports nothing, the
      // next batch tries again.
      bool more = false;
      if (!rollupLocked(static_cast<int64_t>(batch.size()) + internal::kRollupBatchShareRows, &more,
                        internal::kRollupBehindRows)
               .ok() &&
          ended()) {
        failed = true;
      }
    }
    if (!failed) {
      if (beforeBatchCommit_) beforeBatchCommit_();
      Status commit = execLocked(kCommit);
      if (commit.ok()) {
        appendReportsLocked(batch);
        return out;
      }
      if (!ended()) (void)execLocked(kRollback);
      // Nothing of the transaction was kept.
      for (ReportStatus& st : out) st.upsert = st.insert = commit;
      return out;
    }
    if (!ended()) (void)execLocked(kRollback);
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

// The agent's parameters of kUpsertAgent, from the Binder's next position on.
void bindAgent(Binder& b, const DB::ReportWrite& w) {
  const models::AgentMetrics& m = *w.report;
  b.text(m.Hostname).text(m.Hostname).text(m.IP).text(m.Status).int64(w.now).text(m.Version);
}
void bindHistory(Binder& b, const DB::ReportWrite& w) { bindMetrics(b, *w.report, w.now); }

// A run of kReportRun reports as one statement (whole), any other run one statement (one) a
// report; bind gives one report's parameters.
Status writeRun(sqlite3* conn, std::span<const DB::ReportWrite> run,
                const Result<sqlite3_stmt*>& whole, const Result<sqlite3_stmt*>& one,
                void (*bind)(Binder&, const DB::ReportWrite&)) {
  if (run.size() == internal::kReportRun) {
    return runStatement(
        conn, whole,
        [&](Binder& b) {
          for (const DB::ReportWrite& w : run) bind(b, w);
        },
        noRows);
  }
  for (const DB::ReportWrite& w : run) {
    Status s = runStatement(
        conn, one, [&](Binder& b) { bind(b, w); }, noRows);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

Status DB::upsertAgentLocked(const models::AgentMetrics& m, int64_t now) {
  const ReportWrite one{&m, now};
  return upsertAgentsLocked(std::span<const ReportWrite>(&one, 1));
}

Status DB::upsertAgentsLocked(std::span<const ReportWrite> run) {
  return writeRun(conn_, run, prepareLocked(upsertAgentsRun()), prepareLocked(kUpsertAgent),
                  bindAgent);
}

Status DB::insertMetricsLocked(const models::AgentMetrics& m, int64_t now) {
  const ReportWrite one{&m, now};
  return insertHistoryLocked(std::span<const ReportWrite>(&one, 1));
}

// Every write of history goes through here (InsertMetrics, each path of a batch), so a table
// of per-disk or per-interface rows joins with its statements after the metrics rows.
Status DB::insertHistoryLocked(std::span<const ReportWrite> run) {
  Status s = writeRun(conn_, run, prepareLocked(internal::InsertMetricsRunSQL()),
                      prepareLocked(internal::InsertMetricsSQL()), bindHistory);
  // The reports' disks, interfaces, devices and containers are part of their history write.
  return s.ok() ? writeSeriesLocked(run) : s;
}

}  // namespace tallowmarch::db

#include "server/main/retry_buffer.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "platform/log/log.h"

namespace tallowmarch::ingest {
namespace {

// Reports written in one transaction when the kept ones go again.
constexpr size_t kFlushChunk = 4096;

}  // namespace

bool TransientWriteError(const Status& s) {
  if (s.ok()) return false;
  switch (s.error().code() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

RetryBuffer::RetryBuffer(db::DB& db, const Clock& clock, RetryLimits limits)
    : db_(db), clock_(clock), limits_(limits) {}

void RetryBuffer::keep(const models::AgentMetrics& report, int64_t now, size_t bytes, bool upsert,
                       bool insert, const Status& why) {
  if (!why.ok()) lastError_ = why.error().message();
  const size_t cost = bytes + sizeof(Entry);
  // A report larger than the whole bound is not kept at all: it would push out everything.
  if (cost > limits_.maxBytes) {
    ++dropped_;
    ++droppedUnlogged_;
    dropWhy_ = "plein";
    logDrops();
    return;
  }
  while (!kept_.empty() && bytes_ + cost > limits_.maxBytes) dropOldest("plein");
  kept_.push_back(Entry{report, now, bytes, seq_, clock_.SteadyNow(), upsert, insert});
  bytes_ += cost;
  ++keptUnlogged_;
  logDrops();
  logKept();
}

void RetryBuffer::Settle(std::span<const Outcome> batch, bool written) {
  for (const Outcome& o : batch) {
    ++seq_;
    db::DB::ReportStatus& st = *o.status;
    if (!written) {
      keep(*o.report, o.now, o.bytes, true, true, Status::OK());
      continue;
    }
    if (st.upsert.ok() && !kept_.empty()) upserted_[o.report->Hostname] = seq_;
    const bool upsert = TransientWriteError(st.upsert);
    const bool insert = TransientWriteError(st.insert);
    if (!upsert && !insert) continue;
    keep(*o.report, o.now, o.bytes, upsert, insert, upsert ? st.upsert : st.insert);
    if (upsert) st.upsert = Status::OK();
    if (insert) st.insert = Status::OK();
  }
  if (kept_.empty()) upserted_.clear();
  if (!kept_.empty() && nextTry_ < clock_.SteadyNow()) {
    nextTry_ = clock_.SteadyNow() + limits_.retryEvery;
  }
}

void RetryBuffer::dropOldest(const char* why) {
  bytes_ -= kept_.front().bytes + sizeof(Entry);
  kept_.pop_front();
  ++dropped_;
  ++droppedUnlogged_;
  dropWhy_ = why;
}

void RetryBuffer::logDrops() {
  if (droppedUnlogged_ == 0) return;
  const auto now = clock_.SteadyNow();
  if (lastDropLog_ && now - *lastDropLog_ < std::chrono::seconds(1)) return;
  lastDropLog_ = now;
  TM_LOG("[ingest] réserve de réessai ({}): {} rapports les plus anciens abandonnés, {} en tout",
         dropWhy_, droppedUnlogged_, dropped_);
  droppedUnlogged_ = 0;
}

void RetryBuffer::logKept() {
  const auto now = clock_.SteadyNow();
  if (lastKeepLog_ && now - *lastKeepLog_ < std::chrono::seconds(1)) return;
  lastKeepLog_ = now;
  TM_LOG("[ingest] écriture refusée ({}): {} rapports gardés pour un nouvel essai, {} en attente",
         lastError_, keptUnlogged_, kept_.size());
  keptUnlogged_ = 0;
}

void RetryBuffer::write(size_t from, size_t to) {
  // An agent row is never written over with an older report's.
  for (size_t i = from; i < to; ++i) {
    Entry& e = kept_[i];
    if (!e.upsert) continue;
    auto it = upserted_.find(e.report.Hostname);
    if (it != upserted_.end() && it->second > e.seq) e.upsert = false;
  }
  std::vector<db::DB::ReportWrite> both;
  std::vector<size_t> bothAt;
  auto settle = [this](Entry& e, const db::DB::ReportStatus& st) {
    if (e.upsert && !TransientWriteError(st.upsert)) {
      e.upsert = false;
      if (st.upsert.ok()) {
        uint64_t& latest = upserted_[e.report.Hostname];
        latest = std::max(latest, e.seq);
      } else {
        TM_LOG("[ingest] upsert agent: {}", st.upsert.error().message());
      }
    }
    if (e.insert && !TransientWriteError(st.insert)) {
      e.insert = false;
      if (!st.insert.ok()) TM_LOG("[ingest] insert metrics: {}", st.insert.error().message());
    }
    if (!st.upsert.ok() && TransientWriteError(st.upsert)) lastError_ = st.upsert.error().message();
    if (!st.insert.ok() && TransientWriteError(st.insert)) lastError_ = st.insert.error().message();
  };
  auto writeBoth = [&] {
    if (both.empty()) return;
    std::vector<db::DB::ReportStatus> got = db_.RecordReports(both);
    for (size_t k = 0; k < got.size(); ++k) settle(kept_[bothAt[k]], got[k]);
    both.clear();
    bothAt.clear();
  };
  for (size_t i = from; i < to; ++i) {
    Entry& e = kept_[i];
    if (e.upsert && e.insert) {
      both.push_back({&e.report, e.now});
      bothAt.push_back(i);
      continue;
    }
    writeBoth();
    // One write of the two is still due: the other was stored already.
    db::DB::ReportStatus st;
    if (e.upsert) st.upsert = db_.UpsertAgent(e.report, e.now);
    if (e.insert) st.insert = db_.InsertMetrics(e.report, e.now);
    settle(e, st);
  }
  writeBoth();
}

bool RetryBuffer::Flush() {
  if (kept_.empty()) return true;
  const auto now = clock_.SteadyNow();
  while (!kept_.empty() && now - kept_.front().arrived > limits_.maxAge) {
    dropOldest("trop anciens");
  }
  logDrops();
  // The oldest alone first: while the file still refuses, one attempt is all it costs.
  size_t done = 0;
  while (done < kept_.size()) {
    const size_t to = done == 0 ? 1 : std::min(kept_.size(), done + kFlushChunk);
    write(done, to);
    bool refused = false;
    for (size_t i = done; i < to; ++i) refused = refused || kept_[i].upsert || kept_[i].insert;
    done = to;
    if (refused) break;
  }
  if (done == 1 && (kept_.front().upsert || kept_.front().insert)) {
    nextTry_ = now + limits_.retryEvery;
    return false;
  }
  // What was stored (or refused for good) leaves; what the file still refuses stays, in
  // order.
  size_t stored = 0;
  std::deque<Entry> left;
  for (Entry& e : kept_) {
    if (e.upsert || e.insert) {
      left.push_back(std::move(e));
    } else {
      ++stored;
      bytes_ -= e.bytes + sizeof(Entry);
    }
  }
  kept_ = std::move(left);
  if (kept_.empty()) {
    upserted_.clear();
    TM_LOG("[ingest] écritures rétablies: {} rapports gardés enregistrés, plus rien en attente",
           stored);
    return true;
  }
  nextTry_ = now + limits_.retryEvery;
  return false;
}

}  // namespace tallowmarch::ingest

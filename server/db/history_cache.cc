#include "server/db/history_cache.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <new>
#include <utility>
#include <variant>

#include "server/db/bucket.h"
#include "server/db/db.h"
#include "server/db/sql.h"
#include "server/db/statement.h"

namespace tallowmarch::db::internal {

namespace {

// Notes of agents too big to cache: a handful is enough to spare the repeated loads of the
// few agents a dashboard shows.
constexpr size_t kMaxTooBigNotes = 64;

}  // namespace

void HistoryCache::Entry::Unmap::operator()(Block* b) const { ::munmap(b, sizeof(Block)); }

size_t HistoryCache::Entry::lowerBound(int64_t t) const {
  size_t lo = 0, hi = rows_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (ts(mid) < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t HistoryCache::Entry::upperBound(int64_t t) const { return firstAfter(0, rows_, t); }

size_t HistoryCache::Entry::upperBoundIn(size_t begin, size_t end, int64_t t) const {
  // Gallop: for the first step whose row begin + step - 1 is past t, the first row past t
  // lies in [begin + step / 2, begin + step - 1].
  size_t lo = begin, hi = end;
  for (size_t step = 1; step < end - begin; step *= 2) {
    if (ts(begin + step - 1) > t) {
      hi = begin + step - 1;
      break;
    }
    lo = begin + step;
  }
  return firstAfter(lo, hi, t);
}

size_t HistoryCache::Entry::firstAfter(size_t lo, size_t hi, int64_t t) const {
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (ts(mid) <= t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void HistoryCache::Entry::push(int64_t ts, const models::SQLValue* values) {
  Block& b = *blocks_.back();
  const size_t k = rows_ % kBlockRows;
  b.ts[k] = ts;
  for (int c = 0; c < columns_; ++c) {
    const models::SQLValue& v = values[c];
    if (const int64_t* n = std::get_if<int64_t>(&v)) {
      b.kinds[c][k] = kInteger;
      b.bits[c][k] = static_cast<uint64_t>(*n);
    } else if (const double* d = std::get_if<double>(&v)) {
      b.kinds[c][k] = kReal;
      b.bits[c][k] = std::bit_cast<uint64_t>(*d);
    } else {
      b.kinds[c][k] = kNull;
      b.bits[c][k] = 0;
    }
  }
  ++rows_;
}

const HistoryCache::Entry* HistoryCache::Find(std::string_view agent, int64_t from, int columns) {
  auto it = entries_.find(agent);
  if (it == entries_.end() || from < it->second.entry->from() ||
      it->second.entry->columns() < columns) {
    return nullptr;
  }
  used_.splice(used_.begin(), used_, it->second.use);
  return it->second.entry.get();
}

HistoryCache::Entry* HistoryCache::Peek(std::string_view agent) {
  auto it = entries_.find(agent);
  return it == entries_.end() ? nullptr : it->second.entry.get();
}

HistoryCache::Entry* HistoryCache::Start(std::string_view agent, int64_t from, int columns) {
  Erase(agent);
  used_.emplace_front(agent);
  Slot slot{std::unique_ptr<Entry>(new Entry(from, columns)), used_.begin()};
  Entry* e = slot.entry.get();
  entries_.emplace(std::string(agent), std::move(slot));
  return e;
}

bool HistoryCache::Append(Entry* e, int64_t ts, const models::SQLValue* values) {
  if (ts < e->from()) return true;
  auto self = entries_.end();
  auto find = [&] {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.entry.get() == e) return it;
    }
    return entries_.end();
  };
  if (e->rows_ > 0 && ts < e->ts(e->rows_ - 1)) {
    self = find();
    if (self != entries_.end()) erase(self);
    return false;
  }
  if (e->full()) {
    if (e->bytes() + e->blockBytes() > budget_) {
      self = find();
      if (self != entries_.end()) {
        noteTooBig(self->first, *e);
        erase(self);
      }
      return false;
    }
    // Room first, from the least recently read agents other than e's.
    while (bytes_ + e->blockBytes() > budget_) {
      auto victim = entries_.find(used_.back());
      if (victim->second.entry.get() == e) {
        // e is the least recently read: the others go from the next one on.
        auto next = std::prev(used_.end(), 2);
        victim = entries_.find(*next);
      }
      erase(victim);
    }
    void* mem = ::mmap(nullptr, sizeof(Entry::Block), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      // Out of memory: the agent is read from the file.
      self = find();
      if (self != entries_.end()) erase(self);
      return false;
    }
    std::unique_ptr<Entry::Block, Entry::Unmap> block(new (mem) Entry::Block);
    e->blocks_.push_back(std::move(block));
    bytes_ += e->blockBytes();
  }
  e->push(ts, values);
  return true;
}

void HistoryCache::Erase(std::string_view agent) {
  if (auto it = entries_.find(agent); it != entries_.end()) erase(it);
}

void HistoryCache::erase(Map::iterator it) {
  bytes_ -= it->second.entry->bytes();
  used_.erase(it->second.use);
  entries_.erase(it);
}

void HistoryCache::Clear() {
  entries_.clear();
  used_.clear();
  bytes_ = 0;
  log_.clear();
}

void HistoryCache::DropBefore(int64_t cutoff) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.entry->from() < cutoff) erase(it);
    it = next;
  }
  // The notes stay: a window reaching back past the retention, whose load filled the budget
  // in vain, would otherwise be tried again after every prune, evicting every other agent.
}

bool HistoryCache::TooBig(std::string_view agent, int64_t from, int64_t last, int columns) const {
  auto it = tooBig_.find(agent);
  return it != tooBig_.end() && columns >= it->second.columns &&
         spanOf(from, last) >= it->second.span;
}

void HistoryCache::noteTooBig(std::string_view agent, const Entry& e) {
  // The rows held cover from() to the last one's ts; the full block after them did not fit.
  const uint64_t span = e.size() == 0 ? 0 : spanOf(e.from(), e.ts(e.size() - 1));
  if (tooBig_.size() >= kMaxTooBigNotes && tooBig_.find(agent) == tooBig_.end()) tooBig_.clear();
  const TooBigNote note{span, e.columns()};
  auto [it, added] = tooBig_.emplace(std::string(agent), note);
  // The note that holds back the most loads: the fewest columns, then the shortest span.
  if (!added && (note.columns < it->second.columns ||
                 (note.columns == it->second.columns && note.span < it->second.span))) {
    it->second = note;
  }
}

}  // namespace tallowmarch::db::internal

// --- the DB's side of the cache ----------------------------------------------
//
// What it buys: a dashboard that charts an agent reads its day again every few seconds; from
// the file that is one table page per row (the agents' rows lie interleaved in id order), 26
// ms for a day of 17,280 rows against 2.4 ms from here (bench/run's day read, warm), where
// VictoriaMetrics' export of the same day takes 3.6 ms.
//
// The cache holds, per agent, every row from some ts onward. It stays equal to the file:
// - this connection's writes to metrics are seen by the update hook, triggers' included;
//   a committed batch appends its rows (appendReportsLocked), pruning drops the agents it may
//   have touched (settlePruneLocked), and any other change found in the log drops the whole
//   cache before the next read;
// - a commit by another connection or process moves PRAGMA data_version, which every read
//   checks first.

namespace tallowmarch::db {

namespace {

using internal::Binder;
using internal::BucketAccumulator;
using internal::columnValue;
using internal::columnView;
using internal::HistoryCache;
using internal::noParams;
using internal::runStatement;

constexpr const char* kLastHistoryTs =
    "SELECT ts FROM metrics WHERE agent_id = ? ORDER BY ts DESC LIMIT 1";

// The columns a read's copy holds: the default ones, or every one.
int columnsOf(const DB::HistoryQuery& q) {
  return q.columns == DB::HistoryColumns::kAll ? HistoryCache::kColumns
                                               : static_cast<int>(internal::kDefaultMeasures);
}

// One stored row by id: agent_id, then the columns of every measurement, as SelectHistorySQL
// numbers them.
const char* selectMetricsRow() {
  static const std::string sql = [] {
    std::string s = "SELECT agent_id, ts";
    for (const internal::Measure& m : internal::kMeasures) s += ", " + std::string(m.name);
    return s + " FROM metrics WHERE id = ?";
  }();
  return sql.c_str();
}

// The row's ts when it is stored as an integer, which every row the system writes has; a row
// with another kind of ts (put there by hand) compares with the window's bounds in ways an
// integer copy would not, so its agent is not cached.
std::optional<int64_t> integerTs(sqlite3_stmt* stmt, int col) {
  sqlite3_value* v = sqlite3_column_value(stmt, col);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<int64_t>(sqlite3_value_int64(v));
}

}  // namespace

void DB::rowChanged(void* self, int op, const char* /*database*/, const char* table,
                    long long rowid) TM_NO_THREAD_SAFETY_ANALYSIS {
  // Runs inside a statement, so with the connection held.
  DB& db = *static_cast<DB*>(self);
  if (sqlite3_stricmp(table, "agents") == 0) {
    db.agentsChanged_ = true;  // see publishAgentsLocked
    return;
  }
  HistoryCache& cache = *db.cache_;
  if (cache.empty() || sqlite3_stricmp(table, "metrics") != 0) return;
  HistoryCache::WriteLog& log = cache.log();
  switch (op) {
    case SQLITE_INSERT:
      log.inserted.push_back(static_cast<int64_t>(rowid));
      break;
    case SQLITE_DELETE:
      ++log.deleted;
      break;
    default:
      log.updated = true;
      break;
  }
}

std::optional<Result<int64_t>> DB::scanCachedLocked(std::string_view agentID, const HistoryQuery& q,
                                                    std::optional<uint64_t> width,
                                                    internal::HistoryEmitter& emit,
                                                    const HistoryCountFn& count) {
  if (!syncHistoryCacheLocked()) return std::nullopt;
  const bool all = q.columns == HistoryColumns::kAll;
  const int columns = columnsOf(q);
  if (const HistoryCache::Entry* e = cache_->Find(agentID, q.from, columns)) {
    cache_->CountHit();
    size_t i = e->lowerBound(q.from);
    const size_t end = e->upperBound(q.to);
    if (!width) {
      if (count) count(static_cast<int64_t>(end - std::min(i, end)));
      e->forEachRow(i, end, [&emit](int64_t ts, auto value) { emit.add(ts, value); });
      return Result<int64_t>(emit.finish());
    }
    // A bucket at a time, column by column.
    const uint64_t w = *width;
    while (i < end) {
      const uint64_t offset = static_cast<uint64_t>(e->ts(i)) - static_cast<uint64_t>(q.from);
      const uint64_t b = offset / w;
      // The bucket's last second, or to when the bucket reaches past it.
      const uint64_t room = static_cast<uint64_t>(q.to) - static_cast<uint64_t>(q.from) - b * w;
      const int64_t last =
          static_cast<int64_t>(static_cast<uint64_t>(q.from) + b * w + std::min(w - 1, room));
      const size_t stop = e->upperBoundIn(i, end, last);
      emit.addBucket(b, [&](int col, BucketAccumulator& m) {
        // Summed into a local copy: the running sums then stay in registers instead of
        // making each value wait for the store of the one before.
        BucketAccumulator sums = m;
        e->forEachValue(i, stop, col, [&sums](uint8_t kind, uint64_t bits) {
          if (kind == HistoryCache::Entry::kInteger) {
            sums.addInteger(static_cast<int64_t>(bits));
          } else if (kind == HistoryCache::Entry::kReal) {
            sums.addReal(std::bit_cast<double>(bits));
          }
        });
        m = sums;
      });
      i = stop;
    }
    return Result<int64_t>(emit.finish());
  }
  if (!historyLoadableLocked(agentID, q)) return std::nullopt;
  // The window holds every row from its start onward: one pass gives the reply and the
  // agent's copy, of the columns the read asks for: a default read loads the default columns
  // only, so that its statement is the one a default read runs (which an index of those
  // columns answers without the table's pages, a page or more per row). (The lambda takes the
  // cache by reference: the analysis cannot see that it runs with mu_ held.)
  HistoryCache& cache = *cache_;
  HistoryCache::Entry* e = cache.Start(agentID, q.from, columns);
  models::SQLValue values[HistoryCache::kColumns];
  Status s = runStatement(
      conn_, prepareLocked(internal::SelectHistorySQL(all)),
      [&](Binder& b) { b.text(agentID).int64(q.from).int64(q.to); },
      [&](sqlite3_stmt* stmt) {
        const std::optional<int64_t> ts = integerTs(stmt, 0);
        for (int c = 1; c <= columns; ++c) values[c - 1] = columnValue(stmt, c);
        if (e != nullptr) {
          if (!ts) cache.Erase(agentID);
          if (!ts || !cache.Append(e, *ts, values)) e = nullptr;
        }
        emit.add(ts ? *ts : sqlite3_column_int64(stmt, 0),
                 [&](int c) -> const models::SQLValue& { return values[c - 1]; });
        return Status::OK();
      });
  if (!s.ok()) {
    if (e != nullptr) cache_->Erase(agentID);
    return Result<int64_t>(s.error());
  }
  if (e != nullptr) cache_->CountLoad();
  return Result<int64_t>(emit.finish());
}

bool DB::syncHistoryCacheLocked() {
  HistoryCache& cache = *cache_;
  if (cache.budget() == 0) return false;
  if (!cache.log().empty()) cache.Clear();
  // Inside a transaction (one a failure left open) the rows read may yet be undone.
  if (sqlite3_get_autocommit(conn_) == 0) {
    cache.Clear();
    return false;
  }
  std::optional<int64_t> version;
  Status s = runStatement(conn_, prepareLocked(kOthersVersion), noParams, [&](sqlite3_stmt* st) {
    version = sqlite3_column_int64(st, 0);
    return Status::OK();
  });
  if (!s.ok() || !version) {
    cache.Clear();
    return false;
  }
  if (cache.version() != *version) {
    cache.Clear();
    cache.SetVersion(*version);
  }
  return true;
}

bool DB::historyLoadableLocked(std::string_view agentID, const HistoryQuery& q) {
  if (q.to < q.from) return false;
  // Only a window that reaches the agent's newest row holds every row from its start on; a
  // window in the past is read as it is.
  std::optional<int64_t> last;
  bool integer = true;
  Status s = runStatement(
      conn_, prepareLocked(kLastHistoryTs), [&](Binder& b) { b.text(agentID); },
      [&](sqlite3_stmt* stmt) {
        last = integerTs(stmt, 0);
        integer = last.has_value();
        return Status::OK();
      });
  return s.ok() && integer && last && *last <= q.to &&
         !cache_->TooBig(agentID, q.from, *last, columnsOf(q));
}

void DB::appendReportsLocked(std::span<const ReportWrite> rows) {
  HistoryCache& cache = *cache_;
  HistoryCache::WriteLog& log = cache.log();
  if (cache.empty()) {
    log.clear();
    return;
  }
  // One inserted row per report and nothing else changed in metrics: the rows are the
  // batch's. Row i is then rows[i]'s unless the writes ran in another order, which the
  // agent read back below tells.
  if (log.deleted != 0 || log.updated || log.inserted.size() != rows.size()) {
    cache.Clear();
    return;
  }
  const std::vector<int64_t> ids = std::move(log.inserted);
  log.clear();
  models::SQLValue values[HistoryCache::kColumns];
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& agent = rows[i].report->Hostname;
    HistoryCache::Entry* e = cache.Peek(agent);
    if (e == nullptr) continue;
    // Read back as stored: the columns' affinities may have converted what was bound.
    bool found = false;
    std::optional<int64_t> ts;
    Status s = runStatement(
        conn_, prepareLocked(selectMetricsRow()), [&](Binder& b) { b.int64(ids[i]); },
        [&](sqlite3_stmt* stmt) {
          found = sqlite3_column_type(stmt, 0) == SQLITE_TEXT && columnView(stmt, 0) == agent;
          ts = integerTs(stmt, 1);
          for (int c = 1; c <= HistoryCache::kColumns; ++c) {
            values[c - 1] = columnValue(stmt, c + 1);
          }
          return Status::OK();
        });
    if (!s.ok() || !found || !ts) {
      cache.Clear();
      return;
    }
    (void)cache.Append(e, *ts, values);
  }
}

void DB::settlePruneLocked(int64_t limit) {
  HistoryCache& cache = *cache_;
  HistoryCache::WriteLog& log = cache.log();
  // The deletions are the statement's own, all of rows with ts < limit, unless a trigger
  // changed more than the statement counts.
  if (!cache.empty() && log.inserted.empty() && !log.updated &&
      log.deleted == sqlite3_changes64(conn_)) {
    if (log.deleted > 0) cache.DropBefore(limit);
    log.clear();
    return;
  }
  cache.Clear();
}

}  // namespace tallowmarch::db

// The batches' rows rolled up into the tiers from memory.
//
// What it buys, measured with bench/batch_write and the half-rate runs of bench/agents on the
// rotational disk: rolling a batch's rows up by the statement that reads them back (tiers.cc)
// computed each measurement's four aggregates in SQLite's bytecode, once a tier: two thirds of
// the writer's time at full rate (batches of 2,000 at 100,000 reports a second; 190,000 from
// memory). And writing the tier rows with every commit dirtied two pages an agent (its current
// 5-minute and hour rows) besides its index page: at half rate a commit wrote about three
// times the pages it would without them, and a report waited 7 ms (p50) where it waits 3.
//
// So each report is folded into its (agent, step) aggregates as it is written, and the
// aggregates are kept in memory (TierBuffer) and written, each merged into its tier row by
// the merge of the rollup statement, once a minute, 100,000 rows or 4,096 steps are held, in
// the transaction of the next batch, the mark moving over the rows with them. The raw rows stay the
// truth: until then the mark stays where the buffer began, so a restart (or anything else that
// drops the buffer) leaves those rows behind the mark, where the backfill and the next batches roll
// them up from the file, and nothing is lost or counted twice. Everything that reads the tiers or
// moves the mark otherwise (rollupLocked, and so the backfill and a read of points; a deletion;
// the prune) writes the buffer first.
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "server/db/columns.h"
#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/statement.h"
#include "server/db/tier_buffer.h"

namespace tallowmarch::db {

namespace internal {

namespace {

// a < b by SQLite's order of numbers (an integer and a real compare by value).
bool less(const models::SQLValue& a, const models::SQLValue& b) {
  const int64_t* ai = std::get_if<int64_t>(&a);
  const int64_t* bi = std::get_if<int64_t>(&b);
  if (ai && bi) return *ai < *bi;
  const double ad = ai ? static_cast<double>(*ai) : std::get<double>(a);
  const double bd = bi ? static_cast<double>(*bi) : std::get<double>(b);
  return ad < bd;
}

// The start of ts's step (aligned to the epoch, also before it), as the rollup statement
// computes it.
int64_t stepOf(int64_t ts, int64_t step) { return ts - ((ts % step) + step) % step; }

}  // namespace

void Aggregate::add(const models::SQLValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return;
  ++n;
  // total() adds every value as a real.
  sum += std::holds_alternative<int64_t>(v) ? static_cast<double>(std::get<int64_t>(v))
                                            : std::get<double>(v);
  // The first of equal values is kept, as min() and max() keep it.
  if (n == 1 || less(v, min)) min = v;
  if (n == 1 || less(max, v)) max = v;
}

size_t TierBuffer::groups() const { return steps_[0].size(); }

void TierBuffer::Begin(int64_t mark) {
  if (!empty()) return;
  base_ = upTo_ = mark;
  started_ = std::chrono::steady_clock::now();
}

void TierBuffer::Add(size_t tier, const std::string& agent, int64_t now,
                     const std::array<models::SQLValue, kMeasureCount>& values) {
  StepAggregates& st = steps_[tier][{agent, stepOf(now, kTiers[tier].step)}];
  for (size_t i = 0; i < kMeasureCount; ++i) st[i].add(values[i]);
}

void TierBuffer::Covered(int64_t upTo, size_t rows) {
  upTo_ = upTo;
  rows_ += rows;
}

void TierBuffer::Clear() {
  rows_ = 0;
  base_ = upTo_ = 0;
  for (Steps& s : steps_) s.clear();
}

}  // namespace internal

namespace {

using internal::Binder;
using internal::kMeasureCount;
using internal::kMeasures;
using internal::kTiers;
using internal::noRows;
using internal::runStatement;

constexpr const char* kRowsAfter = "SELECT count(*) FROM metrics WHERE id > ?";

// The buffer is written once it holds this much. At the home load (a report every few
// seconds from each of some dozens of agents) the age decides, at a full rate the rows;
// the minute's maintenance writes it too, with the prune.
constexpr size_t kBufferRows = 100000;
constexpr size_t kBufferSteps = 4096;
constexpr std::chrono::seconds kBufferAge{60};

// One tier row's upsert: a step's aggregates as parameters, merged into a stored row as the
// rollup statement merges them.
const std::string& upsertSQL(size_t tier) {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (const internal::Tier& t : kTiers) {
      internal::RollupParts p{"agent_id, ts", "", ""};
      for (const internal::Measure& m : kMeasures) internal::AppendRollupParts(m.name, &p);
      std::string params = "?, ?";
      for (size_t i = 0; i < 4 * kMeasureCount; ++i) params += ", ?";
      out.push_back(std::string("INSERT INTO ") + t.table + " (" + p.columns + ") VALUES (" +
                    params + ") ON CONFLICT(agent_id, ts) DO UPDATE SET " + p.merge);
    }
    return out;
  }();
  return all[tier];
}

// A value as its column stores it: a REAL column keeps a real, an INTEGER column turns a
// real without a fraction into an integer, and a NaN is stored as NULL.
models::SQLValue stored(const internal::Measure& m, models::SQLValue v) {
  if (const double* d = std::get_if<double>(&v)) {
    if (std::isnan(*d)) return models::SQLValue();
    if (m.type == "INTEGER" && *d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18 &&
        static_cast<double>(static_cast<int64_t>(*d)) == *d) {
      return models::SQLValue(static_cast<int64_t>(*d));
    }
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    if (m.type == "REAL") return models::SQLValue(static_cast<double>(*i));
  }
  return v;
}

}  // namespace

bool DB::tierBufferFollowsLocked(const RollupState& st) {
  if (tierBuffer_->empty()) return st.mark == st.last;
  return tierBuffer_->base() == st.mark && tierBuffer_->upTo() == st.last;
}

Status DB::bufferBatchLocked(std::span<const ReportWrite> batch) {
  // The series as rollupLocked takes them.
  if (Status s = rollupSeriesLocked(internal::kSeriesRollupBehindRows); !s.ok()) return s;
  internal::TierBuffer& buf = *tierBuffer_;
  // A full buffer is written before the batch's rows go in, so that they wait like any
  // batch's (and the rows written are those of batches already on their way).
  if (!buf.empty() && (buf.rows() >= kBufferRows || buf.groups() >= kBufferSteps ||
                       std::chrono::steady_clock::now() - buf.started() >= kBufferAge)) {
    if (Status s = flushTiersLocked(); !s.ok()) return s;
  }
  Result<RollupState> st = rollupStateLocked();
  if (!st.ok()) return st.error();
  // The rows after those held (or after the mark) must be the batch's own, one a report: a
  // row written beside them (by a trigger, say) is rolled up from the file with them.
  int64_t written = -1;
  Status s = runStatement(
      conn_, prepareLocked(kRowsAfter),
      [&](Binder& b) { b.int64(buf.empty() ? st.value().mark : buf.upTo()); },
      [&](sqlite3_stmt* stmt) {
        written = sqlite3_column_int64(stmt, 0);
        return Status::OK();
      });
  if (!s.ok()) return s;
  if (written != static_cast<int64_t>(batch.size())) {
    bool more = false;
    return rollupLocked(static_cast<int64_t>(batch.size()) + internal::kRollupBatchShareRows,
                        &more);
  }
  buf.Begin(st.value().mark);
  std::array<models::SQLValue, kMeasureCount> values;
  for (const ReportWrite& w : batch) {
    for (size_t i = 0; i < kMeasureCount; ++i) {
      values[i] = stored(kMeasures[i], kMeasures[i].value(*w.report));
    }
    for (size_t tier = 0; tier < std::size(kTiers); ++tier) {
      buf.Add(tier, w.report->Hostname, w.now, values);
    }
  }
  buf.Covered(st.value().last, batch.size());
  return Status::OK();
}

Status DB::flushTiersLocked() {
  internal::TierBuffer& buf = *tierBuffer_;
  if (buf.empty()) return Status::OK();
  Result<RollupState> st = rollupStateLocked();
  if (!st.ok() || st.value().mark != buf.base()) {
    // The mark moved by another way (another handle on the file): the rows are rolled up
    // from the file.
    buf.Clear();
    return st.ok() ? Status::OK() : Status(st.error());
  }
  if (Status s = beginRollupLocked(); !s.ok()) {
    buf.Clear();
    return s;
  }
  Status s;
  for (size_t tier = 0; tier < std::size(kTiers) && s.ok(); ++tier) {
    const Result<sqlite3_stmt*> upsert = prepareLocked(upsertSQL(tier).c_str());
    for (const auto& step : buf.steps(tier)) {
      s = runStatement(
          conn_, upsert,
          [&](Binder& b) {
            b.text(step.first.first).int64(step.first.second);
            for (const internal::Aggregate& a : step.second) {
              b.int64(a.n).value(models::SQLValue(a.sum)).value(a.min).value(a.max);
            }
          },
          noRows);
      if (!s.ok()) break;
    }
  }
  if (s.ok()) {
    s = moveMarkLocked(buf.upTo());
  }
  // Written or not, the buffer is done with: rows the tiers still lack stay behind the mark.
  buf.Clear();
  return endRollupLocked(s);
}

void DB::dropTierBufferLocked() { tierBuffer_->Clear(); }

}  // namespace tallowmarch::db

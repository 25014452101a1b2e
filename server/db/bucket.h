// What one bucket of a history read with points gives for one measurement: the mean, the
// minimum or the maximum of the values it covers, from raw values or from tier rows.
#ifndef TALLOWMARCH_SERVER_DB_BUCKET_H_
#define TALLOWMARCH_SERVER_DB_BUCKET_H_

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "server/db/columns.h"
#include "server/db/db.h"
#include "server/models/models.h"

namespace tallowmarch::db::internal {

// Integers are summed exactly and reals with compensation, so the mean does not drift with
// the number of values. The extremes are followed only when asked for, so a mean over a
// month of raw values pays nothing for them.
class BucketAccumulator {
 public:
  void trackExtremes(bool on) { extremes_ = on; }

  void add(const models::SQLValue& v) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) {
      addInteger(*i);
    } else if (const double* d = std::get_if<double>(&v)) {
      addReal(*d);
    }
  }
  void addInteger(int64_t i) {
    isum_ += i;
    ++n_;
    if (extremes_) extreme(models::SQLValue(i), static_cast<double>(i));
  }
  void addReal(double x) {
    sumReal(x);
    ++n_;
    if (extremes_) extreme(models::SQLValue(x), x);
  }
  // A tier row's aggregate of n values (n > 0): their sum, minimum and maximum.
  void addAggregate(int64_t n, double sum, const models::SQLValue& min,
                    const models::SQLValue& max) {
    if (n <= 0) return;
    sumReal(sum);
    n_ += n;
    if (extremes_) {
      extreme(min, numeric(min));
      extreme(max, numeric(max));
    }
  }

  // The statistic as a value: the mean is a real; an extreme keeps its stored kind. NULL
  // when no value was added.
  models::SQLValue result(DB::HistoryStat stat) const {
    if (n_ == 0) return models::SQLValue();
    switch (stat) {
      case DB::HistoryStat::kMin:
        return min_;
      case DB::HistoryStat::kMax:
        return max_;
      case DB::HistoryStat::kMean:
        break;
    }
    return models::SQLValue((static_cast<double>(isum_) + (dsum_ + comp_)) /
                            static_cast<double>(n_));
  }
  void clear() {
    const bool extremes = extremes_;
    *this = BucketAccumulator();
    extremes_ = extremes;
  }

 private:
  static double numeric(const models::SQLValue& v) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    if (const double* d = std::get_if<double>(&v)) return *d;
    return std::nan("");
  }
  void sumReal(double x) {
    const double t = dsum_ + x;
    // Neumaier's correction; an infinite sum stays infinite instead of turning into NaN.
    if (std::isfinite(t)) {
      comp_ += std::fabs(dsum_) >= std::fabs(x) ? (dsum_ - t) + x : (x - t) + dsum_;
    }
    dsum_ = t;
  }
  void extreme(const models::SQLValue& v, double x) {
    if (std::isnan(x)) return;
    if (!seen_ || x < minKey_) {
      min_ = v;
      minKey_ = x;
    }
    if (!seen_ || x > maxKey_) {
      max_ = v;
      maxKey_ = x;
    }
    seen_ = true;
  }

  __int128 isum_ = 0;
  double dsum_ = 0;
  double comp_ = 0;
  int64_t n_ = 0;
  bool extremes_ = false;
  bool seen_ = false;
  double minKey_ = 0, maxKey_ = 0;
  models::SQLValue min_, max_;
};

inline constexpr size_t kMaxHistoryKeys = kMeasureCount + 1;  // ts and every measurement

// Turns the rows of a history read into what ScanMetricsHistory gives: each row's values, or
// the buckets' statistic. The rows come from the statement or from the cache through the same
// steps, so both give the same values in the same order.
class HistoryEmitter {
 public:
  // columnOf: for each key, its column in kSelectHistoryAll's numbering (0 is ts).
  HistoryEmitter(const DB::HistoryQuery& q, std::span<const int> columnOf,
                 std::optional<uint64_t> width, const DB::HistoryRowFn& row)
      : from_(q.from), columnOf_(columnOf), width_(width), row_(row), stat_(q.stat) {
    while (columnOf_[tsKey_] != 0) ++tsKey_;
    for (BucketAccumulator& m : means_) m.trackExtremes(q.stat != DB::HistoryStat::kMean);
  }

  // One row in order; value(c) gives the stored value of column c.
  template <typename ValueFn>
  void add(int64_t ts, ValueFn&& value) {
    const size_t n = columnOf_.size();
    if (!width_) {
      for (size_t k = 0; k < n; ++k) {
        values_[k] = k == tsKey_ ? models::SQLValue(ts) : value(columnOf_[k]);
      }
      row_(std::span<const models::SQLValue>(values_, n));
      ++given_;
      return;
    }
    const uint64_t b = (static_cast<uint64_t>(ts) - static_cast<uint64_t>(from_)) / *width_;
    if (bucket_ && *bucket_ != b) flush();
    bucket_ = b;
    for (size_t k = 0; k < n; ++k) {
      if (k != tsKey_) means_[k].add(value(columnOf_[k]));
    }
  }

  // The index of the bucket that holds ts.
  uint64_t bucketOf(int64_t ts) const {
    return (static_cast<uint64_t>(ts) - static_cast<uint64_t>(from_)) / *width_;
  }

  // The rows of bucket b, all of them at once, after those of the buckets before it:
  // fill(col, means) adds column col's values to means in the rows' order. Each mean sees
  // the same values in the same order as from add.
  template <typename FillFn>
  void addBucket(uint64_t b, FillFn&& fill) {
    if (bucket_ && *bucket_ != b) flush();
    bucket_ = b;
    for (size_t k = 0; k < columnOf_.size(); ++k) {
      if (k != tsKey_) fill(columnOf_[k], means_[k]);
    }
  }

  // Gives the last bucket; the number of rows given in all.
  int64_t finish() {
    if (bucket_) flush();
    bucket_.reset();
    return given_;
  }

 private:
  void flush() {
    const size_t n = columnOf_.size();
    // The start lies inside [from, to]: no overflow.
    values_[tsKey_] =
        models::SQLValue(static_cast<int64_t>(static_cast<uint64_t>(from_) + *bucket_ * *width_));
    for (size_t k = 0; k < n; ++k) {
      if (k == tsKey_) continue;
      values_[k] = means_[k].result(stat_);
      means_[k].clear();
    }
    row_(std::span<const models::SQLValue>(values_, n));
    ++given_;
  }

  const int64_t from_;
  const std::span<const int> columnOf_;
  const std::optional<uint64_t> width_;
  const DB::HistoryRowFn& row_;
  size_t tsKey_ = 0;
  models::SQLValue values_[kMaxHistoryKeys];
  const DB::HistoryStat stat_;
  BucketAccumulator means_[kMaxHistoryKeys];
  std::optional<uint64_t> bucket_;  // index of the bucket being filled
  int64_t given_ = 0;
};

}  // namespace tallowmarch::db::internal

#endif  // TALLOWMARCH_SERVER_DB_BUCKET_H_

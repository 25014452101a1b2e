// The tiers' aggregates of the raw rows written since the mark, held in memory until they
// are written (tiers_write.cc). Only the storage's own files include it.
#ifndef TALLOWMARCH_SERVER_DB_TIER_BUFFER_H_
#define TALLOWMARCH_SERVER_DB_TIER_BUFFER_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "server/db/columns.h"
#include "server/models/models.h"

namespace tallowmarch::db::internal {

// count(), total(), min() and max() of one measurement over a step's rows, taken in id order.
struct Aggregate {
  int64_t n = 0;
  double sum = 0;
  models::SQLValue min, max;

  void add(const models::SQLValue& v);
};

// The aggregates of every measurement of one agent's step.
using StepAggregates = std::array<Aggregate, kMeasureCount>;

class TierBuffer {
 public:
  // The raw rows folded in are those with base < id <= upTo: base is the mark they were
  // folded on.
  bool empty() const { return rows_ == 0; }
  int64_t base() const { return base_; }
  int64_t upTo() const { return upTo_; }
  size_t rows() const { return rows_; }
  size_t groups() const;
  std::chrono::steady_clock::time_point started() const { return started_; }

  // Starts on the mark when empty.
  void Begin(int64_t mark);
  // Folds a report's values (as stored) written at now into tier's step.
  void Add(size_t tier, const std::string& agent, int64_t now,
           const std::array<models::SQLValue, kMeasureCount>& values);
  // The rows folded in now reach upTo, after rows more.
  void Covered(int64_t upTo, size_t rows);
  void Clear();

  // Each tier's steps, keyed by agent and the step's start.
  using Steps = std::map<std::pair<std::string, int64_t>, StepAggregates>;
  const Steps& steps(size_t tier) const { return steps_[tier]; }

 private:
  int64_t base_ = 0;
  int64_t upTo_ = 0;
  size_t rows_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::array<Steps, std::size(kTiers)> steps_;
};

}  // namespace tallowmarch::db::internal

#endif  // TALLOWMARCH_SERVER_DB_TIER_BUFFER_H_

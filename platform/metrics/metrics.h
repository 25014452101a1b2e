// Metric families and the registry that gathers them for the scrape endpoint.
//
// A family is a named set of series of one type; each series is told apart by
// its label values. Families come from collectors: the labelled gauge and
// counter families below keep their values in memory, other collectors compute
// theirs at each scrape (see collectors.h). A registry holds collectors and
// gathers their families in the order the exposition formats want. Everything
// here is safe for concurrent use.
#ifndef TALLOWMARCH_PLATFORM_METRICS_METRICS_H_
#define TALLOWMARCH_PLATFORM_METRICS_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"

namespace tallowmarch::metrics {

enum class MetricType { kCounter, kGauge, kUntyped };

struct LabelPair {
  std::string name;
  std::string value;
};

// One series of a family as gathered.
struct Sample {
  std::vector<LabelPair> labels;
  double value = 0;
};

// A family as gathered: what the exposition formats write.
struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;
};

// True for a name of the form [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsValidMetricName(std::string_view name);
// True for a name of the form [a-zA-Z_][a-zA-Z0-9_]* that does not start with
// "__".
bool IsValidLabelName(std::string_view name);

// A source of families. Implementations must be safe for concurrent use.
class Collector {
 public:
  virtual ~Collector() = default;
  // The names of every family this collector may return, fixed for its
  // lifetime.
  virtual std::vector<std::string> Describe() const = 0;
  // The current families; one without samples is allowed and left out of the
  // exposition. An error fails the whole gathering.
  virtual Result<std::vector<Family>> Collect() const = 0;

  // A collector holding many series can hand out its families one at a time,
  // so that a scrape holds the samples of one family at once rather than all of
  // them. Such a collector returns true here and implements the two below for
  // each name of Describe(); Collect() must then return the same families.
  virtual bool CollectsEachFamily() const { return false; }
  // Whether the family of that name holds samples now, and whether collecting
  // it would fail (the error it would give), without collecting it.
  virtual Status CheckFamily(std::string_view name, bool* empty) const;
  // The family of that name, possibly without samples.
  virtual Result<Family> CollectFamily(std::string_view name) const;
};

// A value that goes up and down. Every operation is atomic; readers never see a
// torn value.
class Gauge {
 public:
  static constexpr MetricType kType = MetricType::kGauge;

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Sub(double delta) { Add(-delta); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A value that only goes up. Every operation is atomic.
class Counter {
 public:
  static constexpr MetricType kType = MetricType::kCounter;

  void Inc() { Add(1); }
  // Adds delta. A negative or NaN delta is ignored: a counter never goes down.
  void Add(double delta) {
    if (delta >= 0) value_.fetch_add(delta, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A family of Gauge or Counter series with a fixed list of label names. A
// series comes into being the first time its label values are asked for and
// then lives as long as the family; nothing removes it.
template <typename T>
class MetricVec final : public Collector {
 public:
  MetricVec(std::string name, std::string help, std::vector<std::string> labelNames);
  MetricVec(const MetricVec&) = delete;
  MetricVec& operator=(const MetricVec&) = delete;

  // The series for these label values (one per label name, in the order of the
  // names), created on first use. The reference stays valid as long as the
  // family; concurrent callers asking for the same new values get the same
  // series. Looking up an existing series takes a shared lock only. A count of
  // values that differs from the count of label names is a programming error
  // and aborts the process.
  template <typename... Values>
  T& WithLabelValues(const Values&... values) {
    const std::array<std::string_view, sizeof...(Values)> list{std::string_view(values)...};
    return WithLabelValueList(list);
  }
  T& WithLabelValueList(std::span<const std::string_view> values);

  const std::string& name() const { return name_; }
  std::vector<std::string> Describe() const override { return {name_}; }
  Result<std::vector<Family>> Collect() const override;
  bool CollectsEachFamily() const override { return true; }
  Status CheckFamily(std::string_view name, bool* empty) const override;
  Result<Family> CollectFamily(std::string_view name) const override;

 private:
  // Orders keys by their values, and lets a lookup use string_views without
  // copying.
  struct KeyLess {
    using is_transparent = void;
    bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const;
    bool operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const;
    bool operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const;
  };

  // Constant after construction.
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labelNames_;

  mutable SharedMutex mu_;
  // A map's nodes never move, so references to its series stay valid.
  std::map<std::vector<std::string>, T, KeyLess> series_ TM_GUARDED_BY(mu_);
};

using GaugeVec = MetricVec<Gauge>;
using CounterVec = MetricVec<Counter>;

// Gauge families that share one label name and their label values: one row per
// label value holding a value for each family. The label value is kept once for
// all the families, and a row costs one map node, where a GaugeVec per family
// would keep a node, a key and a series for each family and label value. A
// family's series for a label value comes into being the first time that family
// is set in the row; nothing removes it. Safe for concurrent use; a scrape never
// sees a torn value.
class GaugeGroup final : public Collector {
 public:
  struct FamilyDesc {
    std::string name;
    std::string help;
  };
  static constexpr size_t kMaxFamilies = 64;

  // The values of one label value, by family index (the order of the families
  // given to the group).
  class Row {
   public:
    explicit Row(size_t families) : values_(new std::atomic<double>[families]()) {}
    // Sets the family's value, bringing its series into being. An index beyond
    // the group's families is a programming error.
    void Set(size_t family, double v) {
      values_[family].store(v, std::memory_order_relaxed);
      present_.fetch_or(uint64_t{1} << family, std::memory_order_release);
    }
    // Whether the family has a series here, and its value.
    bool Has(size_t family) const {
      return (present_.load(std::memory_order_acquire) >> family) & 1;
    }
    double Value(size_t family) const { return values_[family].load(std::memory_order_relaxed); }

   private:
    std::unique_ptr<std::atomic<double>[]> values_;
    std::atomic<uint64_t> present_{0};
  };

  // More than kMaxFamilies families is a programming error and aborts.
  GaugeGroup(std::vector<FamilyDesc> families, std::string labelName);
  GaugeGroup(const GaugeGroup&) = delete;
  GaugeGroup& operator=(const GaugeGroup&) = delete;

  // The row for this label value, created (with no series yet) on first use.
  // The reference stays valid as long as the group; concurrent callers asking
  // for the same new value get the same row. Looking up an existing row takes a
  // shared lock only.
  Row& WithLabelValue(std::string_view value);

  std::vector<std::string> Describe() const override;
  Result<std::vector<Family>> Collect() const override;
  bool CollectsEachFamily() const override { return true; }
  Status CheckFamily(std::string_view name, bool* empty) const override;
  Result<Family> CollectFamily(std::string_view name) const override;

 private:
  Family collect(size_t family) const;
  int indexOf(std::string_view name) const;

  // Constant after construction.
  const std::vector<FamilyDesc> families_;
  const std::string labelName_;

  mutable SharedMutex mu_;
  std::map<std::string, Row, std::less<>> rows_ TM_GUARDED_BY(mu_);
};

// A registry's families being handed out one at a time, in exposition order
// (see Registry::Gather). Holds the collectors it needs; not thread-safe.
class Gathering {
 public:
  // The next family that holds samples, or nullopt after the last one. An error
  // (a collector failing now) ends the gathering.
  Result<std::optional<Family>> Next();

 private:
  friend class Registry;
  struct Entry {
    std::string name;
    std::optional<Family> family;                // collected in advance
    std::shared_ptr<const Collector> collector;  // else collected when its turn comes
  };
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

// A set of collectors. Thread-safe: registering and gathering may run
// concurrently.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector for the life of the registry. Refused, with nothing added,
  // when one of its family names is not a valid metric name or is already
  // described by a registered collector.
  Status Register(std::shared_ptr<const Collector> collector);

  // Collects every registered collector and returns the families that hold at
  // least one sample, ordered by name (byte order), each family's samples
  // ordered by label values and each sample's labels by name. Fails when a
  // collector fails, or when what was collected cannot be exposed: an invalid
  // metric or label name, a family name returned twice, or two samples of one
  // family with the same labels.
  Result<std::vector<Family>> Gather() const;

  // The same families, handed out one at a time: every check that can fail is
  // made here, before any family is handed out, except a collector that fails
  // only once its family's turn comes. Collectors that collect each family on
  // its own (CollectsEachFamily) are collected family by family as Next asks;
  // the others at once.
  Result<Gathering> StartGather() const;

 private:
  mutable Mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_ TM_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> names_ TM_GUARDED_BY(mu_);
};

// The process-wide registry that the scrape endpoint serves. On first use it
// already holds the process collector, the run-time collector and the scrape
// endpoint's own request counter and in-flight gauge. It lives until the
// process ends.
Registry& DefaultRegistry();

}  // namespace tallowmarch::metrics

#endif  // TALLOWMARCH_PLATFORM_METRICS_METRICS_H_

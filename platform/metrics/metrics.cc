#include "platform/metrics/metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tallowmarch::metrics {

namespace {

bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Renders label pairs the way the text format writes them, for error texts.
std::string describeLabels(const std::vector<LabelPair>& labels) {
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ",";
    out += labels[i].name + "=\"" + labels[i].value + "\"";
  }
  return out + "}";
}

bool labelsLess(const Sample& a, const Sample& b) {
  const size_t n = std::min(a.labels.size(), b.labels.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
  }
  return a.labels.size() < b.labels.size();
}

bool labelsEqual(const Sample& a, const Sample& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name || a.labels[i].value != b.labels[i].value) {
      return false;
    }
  }
  return true;
}

// Checks one collected family and brings its labels and samples into exposition
// order.
Status normalize(Family& f) {
  if (!IsValidMetricName(f.name)) {
    return Error("collected metric family has an invalid name \"" + f.name + "\"");
  }
  for (Sample& s : f.samples) {
    std::sort(s.labels.begin(), s.labels.end(),
              [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    for (size_t i = 0; i < s.labels.size(); ++i) {
      if (!IsValidLabelName(s.labels[i].name)) {
        return Error("collected metric " + f.name + " has an invalid label name \"" +
                     s.labels[i].name + "\"");
      }
      if (i > 0 && s.labels[i].name == s.labels[i - 1].name) {
        return Error("collected metric " + f.name + " has the label \"" + s.labels[i].name +
                     "\" twice");
      }
    }
  }
  std::sort(f.samples.begin(), f.samples.end(), labelsLess);
  for (size_t i = 1; i < f.samples.size(); ++i) {
    if (labelsEqual(f.samples[i - 1], f.samples[i])) {
      return Error("collected metric " + f.name + " " + describeLabels(f.samples[i].labels) +
                   " was collected twice");
    }
  }
  return Status::OK();
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty() || !(isNameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isNameStart(c) || isDigit(c) || c == ':'; });
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || !isNameStart(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isNameStart(c) || isDigit(c); });
}

// --- MetricVec -------------------------------------------------------------

template <typename T>
MetricVec<T>::MetricVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

template <typename T>
bool MetricVec<T>::KeyLess::operator()(const std::vector<std::string>& a,
                                       const std::vector<std::string>& b) const {
  return a < b;
}

template <typename T>
bool MetricVec<T>::KeyLess::operator()(const std::vector<std::string>& a,
                                       std::span<const std::string_view> b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](std::string_view x, std::string_view y) { return x < y; });
}

template <typename T>
bool MetricVec<T>::KeyLess::operator()(std::span<const std::string_view> a,
                                       const std::vector<std::string>& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](std::string_view x, std::string_view y) { return x < y; });
}

template <typename T>
T& MetricVec<T>::WithLabelValueList(std::span<const std::string_view> values) {
  if (values.size() != labelNames_.size()) {
    std::fprintf(stderr, "metrics: %s takes %zu label values, got %zu\n", name_.c_str(),
                 labelNames_.size(), values.size());
    std::abort();
  }
  {
    ReaderLock lock(&mu_);
    if (auto it = series_.find(values); it != series_.end()) return *it->second;
  }
  WriterLock lock(&mu_);
  // Another caller may have created it between the two locks; find it again.
  if (auto it = series_.find(values); it != series_.end()) return *it->second;
  std::vector<std::string> key(values.begin(), values.end());
  return *series_.emplace(std::move(key), std::make_unique<T>()).first->second;
}

template <typename T>
Result<std::vector<Family>> MetricVec<T>::Collect() const {
  Family f;
  f.name = name_;
  f.help = help_;
  f.type = T::kType;
  {
    ReaderLock lock(&mu_);
    f.samples.reserve(series_.size());
    for (const auto& [key, series] : series_) {
      Sample s;
      s.labels.reserve(key.size());
      for (size_t i = 0; i < key.size(); ++i) s.labels.push_back({labelNames_[i], key[i]});
      s.value = series->Value();
      f.samples.push_back(std::move(s));
    }
  }
  std::vector<Family> out;
  out.push_back(std::move(f));
  return out;
}

template class MetricVec<Gauge>;
template class MetricVec<Counter>;

// --- Registry --------------------------------------------------------------

Status Registry::Register(std::shared_ptr<const Collector> collector) {
  if (collector == nullptr) return Error("register: no collector");
  const std::vector<std::string> names = collector->Describe();
  MutexLock lock(&mu_);
  std::set<std::string, std::less<>> added;
  for (const std::string& name : names) {
    if (!IsValidMetricName(name)) {
      return Error("register: invalid metric name \"" + name + "\"");
    }
    if (names_.contains(name) || !added.insert(name).second) {
      return Error("register: metric family \"" + name + "\" is already registered");
    }
  }
  names_.merge(added);
  collectors_.push_back(std::move(collector));
  return Status::OK();
}

Result<std::vector<Family>> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    MutexLock lock(&mu_);
    collectors = collectors_;
  }
  // Collect without the lock, so a slow collector never holds up registration.
  std::vector<Family> all;
  for (const auto& c : collectors) {
    Result<std::vector<Family>> r = c->Collect();
    if (!r.ok()) return r.error();
    for (Family& f : r.value()) {
      if (f.samples.empty()) continue;
      all.push_back(std::move(f));
    }
  }
  for (Family& f : all) {
    if (Status s = normalize(f); !s.ok()) return s.error();
  }
  std::sort(all.begin(), all.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].name == all[i - 1].name) {
      return Error("collected metric family " + all[i].name + " twice");
    }
  }
  return all;
}

}  // namespace tallowmarch::metrics

/*
 * Keeps labelled series in memory and gathers them, with the families of other collectors, into a
 * checked and sorted exposition. MetricVec and GaugeGroup find or create series in maps under a
 * shared mutex, while the values are atomics updated without it. Registry::StartGather copies the
 * collector list, then checks or collects each collector and sorts the resulting entries by name.
 * Gathering::Next hands the entries out, collecting those left for later, and Gather simply drains
 * it. Families pass through normalize before they are handed out, either in StartGather or in
 * Next.
 */
#include "platform/metrics/metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tallowmarch::metrics {

namespace {

// Compares ASCII ranges directly, so the answer does not depend on the locale and bytes of UTF-8
// letters are refused. The colon is left out because only metric names may have it.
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

// Compares pair by pair, value before name, and puts the shorter list first when one is a prefix
// of the other, so a sample without labels leads. With the same label names throughout, the order
// is that of the values alone: a=1,b=2 comes before a=1,b=3. Both samples must already have their
// labels sorted by name.
bool labelsLess(const Sample& a, const Sample& b) {
  const size_t n = std::min(a.labels.size(), b.labels.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
    if (a.labels[i].name != b.labels[i].name) return a.labels[i].name < b.labels[i].name;
  }
  return a.labels.size() < b.labels.size();
}

// Compares by position, so it too needs sorted labels. The sample values play no part: two samples
// with the same labels are duplicates even if their numbers differ.
bool labelsEqual(const Sample& a, const Sample& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name || a.labels[i].value != b.labels[i].value) {
      return false;
    }
  }
  return true;
}

// The error that normalize would give for a family whose every sample carries
// these label names.
Status checkLabelNames(std::string_view family, std::vector<std::string> names) {
  // Sorting brings equal names together and also visits the names in the order normalize does, so
  // both report the same first problem. For b, a, b the sorted list is a, b, b and the error names
  // b.
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size(); ++i) {
    if (!IsValidLabelName(names[i])) {
      return Error("collected metric " + std::string(family) + " has an invalid label name \"" +
                   names[i] + "\"");
    }
    if (i > 0 && names[i] == names[i - 1]) {
      return Error("collected metric " + std::string(family) + " has the label \"" + names[i] +
                   "\" twice");
    }
  }
  return Status::OK();
}

// Checks one collected family and brings its labels and samples into exposition
// order.
Status normalize(Family& f) {
  if (!IsValidMetricName(f.name)) {
    return Error("collected metric family has an invalid name \"" + f.name + "\"");
  }
  for (Sample& s : f.samples) {
    // Has to come first: the duplicate check below looks only at neighbours, and labelsLess and
    // labelsEqual compare labels by position.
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
  // Samples with equal labels end up side by side, so one pass over neighbours finds any repeat.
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

// The empty test guards name[0]. A colon may stand anywhere, a digit anywhere but first: ":a1"
// passes, "1a" does not.
bool IsValidMetricName(std::string_view name) {
  if (name.empty() || !(isNameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isNameStart(c) || isDigit(c) || c == ':'; });
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || !isNameStart(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isNameStart(c) || isDigit(c); });
}

// A collector that returns true from CollectsEachFamily but does not override this makes the
// gathering fail with this error, instead of its families silently going missing.
Status Collector::CheckFamily(std::string_view name, bool* empty) const {
  *empty = true;
  return Error("collector of " + std::string(name) + " does not collect families one at a time");
}

Result<Family> Collector::CollectFamily(std::string_view name) const {
  return Error("collector of " + std::string(name) + " does not collect families one at a time");
}

// --- MetricVec -------------------------------------------------------------

template <typename T>
MetricVec<T>::MetricVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

template <typename T>
bool MetricVec<T>::KeyLess::operator()(const std::vector<std::string>& a,
                                       const std::vector<std::string>& b) const {
  // The three overloads must give the same order, or a lookup by views would miss keys inserted as
  // strings. Both string and string_view compare byte by byte, which keeps them in step.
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
  // The function returns a reference and has no way to report an error, so a wrong count ends the
  // process. Collect relies on this check when it pairs key[i] with labelNames_[i].
  if (values.size() != labelNames_.size()) {
    std::fprintf(stderr, "metrics: %s takes %zu label values, got %zu\n", name_.c_str(),
                 labelNames_.size(), values.size());
    std::abort();
  }
  {
    // The block ends the shared lock before the exclusive one is requested; asking for both on one
    // mutex from the same thread would deadlock.
    ReaderLock lock(&mu_);
    if (auto it = series_.find(values); it != series_.end()) return it->second;
  }
  WriterLock lock(&mu_);
  // Another caller may have created it between the two locks; find it again.
  if (auto it = series_.find(values); it != series_.end()) return it->second;
  // The strings are copied only here, when a series is created; lookups work on the caller's
  // views.
  std::vector<std::string> key(values.begin(), values.end());
  // Builds the series in place, since a Gauge or Counter holds an atomic and can be neither copied
  // nor moved.
  return series_.try_emplace(std::move(key)).first->second;
}

template <typename T>
Result<std::vector<Family>> MetricVec<T>::Collect() const {
  Family f;
  f.name = name_;
  f.help = help_;
  f.type = T::kType;
  {
    // Keeps the map from changing during the walk, but not the values: updates go on meanwhile, so
    // samples of one family may reflect slightly different moments.
    ReaderLock lock(&mu_);
    f.samples.reserve(series_.size());
    for (const auto& [key, series] : series_) {
      Sample s;
      s.labels.reserve(key.size());
      for (size_t i = 0; i < key.size(); ++i) s.labels.push_back({labelNames_[i], key[i]});
      s.value = series.Value();
      f.samples.push_back(std::move(s));
    }
  }
  // Moved in with push_back because an initializer list would copy the family and its samples.
  std::vector<Family> out;
  out.push_back(std::move(f));
  return out;
}

template <typename T>
Status MetricVec<T>::CheckFamily(std::string_view name, bool* empty) const {
  {
    ReaderLock lock(&mu_);
    *empty = series_.empty();
  }
  if (name != name_) return Error("no metric family " + std::string(name) + " here");
  // A family without series is left out of the exposition, so bad label names are no error until a
  // series exists. Checking the names once then covers all series, which share them, and the map's
  // unique keys rule out samples with equal labels.
  if (*empty) return Status::OK();
  return checkLabelNames(name_, labelNames_);
}

template <typename T>
Result<Family> MetricVec<T>::CollectFamily(std::string_view name) const {
  if (name != name_) return Error("no metric family " + std::string(name) + " here");
  Result<std::vector<Family>> all = Collect();
  if (!all.ok()) return all.error();
  // Collect returns exactly one family here, so front() exists.
  return std::move(all.value().front());
}

// The member templates are defined in this source file, so the types used elsewhere must be
// instantiated here; another T would fail to link.
template class MetricVec<Gauge>;
template class MetricVec<Counter>;

// --- GaugeGroup ------------------------------------------------------------

GaugeGroup::GaugeGroup(std::vector<FamilyDesc> families, std::string labelName)
    : families_(std::move(families)), labelName_(std::move(labelName)) {
  // The limit comes from Row, which marks the families that are set in the bits of one uint64_t: a
  // 65th family would need a shift by 64, which is undefined. The member is read, not the
  // parameter, which has been moved from.
  if (families_.size() > kMaxFamilies) {
    std::fprintf(stderr, "metrics: a gauge group holds at most %zu families, got %zu\n",
                 kMaxFamilies, families_.size());
    std::abort();
  }
}

GaugeGroup::Row& GaugeGroup::WithLabelValue(std::string_view value) {
  {
    ReaderLock lock(&mu_);
    if (auto it = rows_.find(value); it != rows_.end()) return it->second;
  }
  WriterLock lock(&mu_);
  // Another caller may have created it between the two locks; find it again.
  if (auto it = rows_.find(value); it != rows_.end()) return it->second;
  // The row gets one value slot per family and starts with no bit set, so it adds no sample to any
  // family until Set is called.
  return rows_.try_emplace(std::string(value), families_.size()).first->second;
}

std::vector<std::string> GaugeGroup::Describe() const {
  std::vector<std::string> names;
  names.reserve(families_.size());
  for (const FamilyDesc& f : families_) names.push_back(f.name);
  return names;
}

// A linear search, short because a group has at most 64 families. Returns -1 for an unknown name,
// which callers must test before converting to size_t.
int GaugeGroup::indexOf(std::string_view name) const {
  for (size_t i = 0; i < families_.size(); ++i) {
    if (families_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

Family GaugeGroup::collect(size_t family) const {
  Family f;
  f.name = families_[family].name;
  f.help = families_[family].help;
  f.type = MetricType::kGauge;
  ReaderLock lock(&mu_);
  for (const auto& [value, row] : rows_) {
    // Has must come before Value: its acquire load pairs with the release in Set, so once the bit
    // is seen, the value stored before it is visible too. Families not set in this row are
    // skipped, not reported as 0.
    if (!row.Has(family)) continue;
    Sample s;
    s.labels.push_back({labelName_, value});
    s.value = row.Value(family);
    f.samples.push_back(std::move(s));
  }
  return f;
}

Result<std::vector<Family>> GaugeGroup::Collect() const {
  std::vector<Family> out;
  out.reserve(families_.size());
  // Each call takes the lock anew, so a row created in between may appear in later families and
  // not in earlier ones.
  for (size_t i = 0; i < families_.size(); ++i) out.push_back(collect(i));
  return out;
}

Status GaugeGroup::CheckFamily(std::string_view name, bool* empty) const {
  *empty = true;
  const int i = indexOf(name);
  if (i < 0) return Error("no metric family " + std::string(name) + " here");
  {
    ReaderLock lock(&mu_);
    for (const auto& [value, row] : rows_) {
      // One row with the family set is enough, so the search stops there.
      if (row.Has(static_cast<size_t>(i))) {
        *empty = false;
        break;
      }
    }
  }
  if (*empty) return Status::OK();
  return checkLabelNames(name, {labelName_});
}

Result<Family> GaugeGroup::CollectFamily(std::string_view name) const {
  const int i = indexOf(name);
  if (i < 0) return Error("no metric family " + std::string(name) + " here");
  return collect(static_cast<size_t>(i));
}

// --- Registry --------------------------------------------------------------

Status Registry::Register(std::shared_ptr<const Collector> collector) {
  if (collector == nullptr) return Error("register: no collector");
  const std::vector<std::string> names = collector->Describe();
  MutexLock lock(&mu_);
  // Names are gathered here first, so a refusal halfway leaves names_ untouched. The set also
  // catches a collector that describes the same name twice: for a, b, a the third insert fails.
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
  Result<Gathering> g = StartGather();
  if (!g.ok()) return g.error();
  std::vector<Family> all;
  for (;;) {
    // An error drops the families already gathered, so callers get the whole exposition or none of
    // it.
    Result<std::optional<Family>> f = g.value().Next();
    if (!f.ok()) return f.error();
    if (!f.value()) return all;
    all.push_back(std::move(*f.value()));
  }
}

Result<Gathering> Registry::StartGather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    MutexLock lock(&mu_);
    // Copying the shared pointers keeps the collectors alive once the lock is released.
    collectors = collectors_;
  }
  // Collect without the lock, so a slow collector never holds up registration.
  Gathering g;
  for (const auto& c : collectors) {
    if (c->CollectsEachFamily()) {
      for (std::string& name : c->Describe()) {
        bool empty = true;
        // Run for each family now so that a bad one fails the gathering before anything is handed
        // out. It must precede the move of name on the next line.
        if (Status s = c->CheckFamily(name, &empty); !s.ok()) return s.error();
        if (!empty) g.entries_.push_back({std::move(name), std::nullopt, c});
      }
      continue;
    }
    Result<std::vector<Family>> r = c->Collect();
    if (!r.ok()) return r.error();
    for (Family& f : r.value()) {
      // Dropped before normalize, so an empty family cannot fail the gathering, even with an
      // invalid name.
      if (f.samples.empty()) continue;
      // Copied before the family is moved into the entry; sorting and the duplicate check use this
      // name for both kinds of entry.
      std::string name = f.name;
      g.entries_.push_back({std::move(name), std::move(f), nullptr});
    }
  }
  for (Gathering::Entry& e : g.entries_) {
    if (!e.family) continue;
    if (Status s = normalize(*e.family); !s.ok()) return s.error();
  }
  std::stable_sort(
      g.entries_.begin(), g.entries_.end(),
      [](const Gathering::Entry& a, const Gathering::Entry& b) { return a.name < b.name; });
  // Register compares only described names, so this also catches a Collect that returns a family
  // twice or returns one it did not describe.
  for (size_t i = 1; i < g.entries_.size(); ++i) {
    if (g.entries_[i].name == g.entries_[i - 1].name) {
      return Error("collected metric family " + g.entries_[i].name + " twice");
    }
  }
  return g;
}

// --- Gathering -------------------------------------------------------------

Result<std::optional<Family>> Gathering::Next() {
  while (next_ < entries_.size()) {
    Entry& e = entries_[next_++];
    std::optional<Family> f = std::move(e.family);
    // Moving from an optional leaves it engaged, so it is reset explicitly. The samples now belong
    // to the caller and the gathering no longer holds them.
    e.family.reset();
    if (!f) {
      Result<Family> r = e.collector->CollectFamily(e.name);
      // Gives up this entry's hold on the collector as soon as it has been used.
      e.collector.reset();
      if (!r.ok()) return r.error();
      f = std::move(r).value();
      // Emptied since the check: left out, as if it had been empty then.
      if (f->samples.empty()) continue;
      // CheckFamily looked at names without sorting anything, so a family collected now still
      // needs its labels and samples put in order and checked for duplicates.
      if (Status s = normalize(*f); !s.ok()) return s.error();
    }
    return f;
  }
  // An empty optional, not an error, marks the end, and further calls give it again because next_
  // stays at the size.
  return std::optional<Family>();
}

}  // namespace tallowmarch::metrics

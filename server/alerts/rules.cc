#include "server/alerts/rules.h"

#include <cmath>
#include <string>

#include "platform/json/json.h"

namespace tallowmarch::alerts {
namespace {

constexpr std::array<std::string_view, kRuleKinds> kNames = {
    "silent", "cpu", "memory", "disk", "temperature", "disk_health", "container_stopped"};
constexpr int64_t kMaxDurationSec = 30 * 86400;
// Reports come every few seconds; a shorter silence would page on a single late datagram.
constexpr double kMinOfflineAfterSec = 5;

bool hasThreshold(RuleKind k) {
  return k != RuleKind::kDiskHealth && k != RuleKind::kContainerStopped;
}
bool hasDuration(RuleKind k) { return k != RuleKind::kSilent && k != RuleKind::kDiskHealth; }

// The share of a disk in use as df shows it: reserved space counts neither as used nor as
// free.
std::optional<double> share(int64_t used, std::optional<int64_t> free,
                            std::optional<int64_t> total) {
  const double u = static_cast<double>(used);
  if (free && u + static_cast<double>(*free) > 0) {
    return 100.0 * u / (u + static_cast<double>(*free));
  }
  if (total && *total > 0) return 100.0 * u / static_cast<double>(*total);
  return std::nullopt;
}

// The disk figure and the mountpoint it comes from ("" for the hdd_ figures).
std::optional<std::pair<double, std::string>> fullest(const models::AgentMetrics& m) {
  std::optional<std::pair<double, std::string>> out;
  if (m.HDDUsed) {
    if (std::optional<double> v = share(*m.HDDUsed, m.HDDFree, m.HDDTotal)) out.emplace(*v, "");
  }
  if (m.Disks) {
    for (const models::DiskMetrics& d : *m.Disks) {
      std::optional<double> v = share(d.Used, d.Free, d.Total);
      if (v && (!out || *v > out->first)) out.emplace(*v, d.Mountpoint);
    }
  }
  return out;
}
std::string_view thresholdKey(RuleKind k) {
  return k == RuleKind::kSilent ? "offline_after" : "threshold";
}

void writeNumber(json::Writer& w, double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    w.Int(static_cast<int64_t>(v));
  } else {
    w.Float(v);
  }
}

template <typename T>
void writeRule(json::Writer& w, RuleKind k, const std::optional<bool>& enabled,
               const std::optional<double>& threshold, const std::optional<T>& forSec) {
  w.Key(RuleName(k));
  w.BeginObject();
  if (enabled) {
    w.Key("enabled");
    w.Bool(*enabled);
  }
  if (threshold && hasThreshold(k)) {
    w.Key(thresholdKey(k));
    writeNumber(w, *threshold);
  }
  if (forSec && hasDuration(k)) {
    w.Key("for");
    w.Int(*forSec);
  }
  w.EndObject();
}

Result<double> number(const json::Value& v, std::string_view name) {
  if (v.kind != json::Kind::kNumber) return Error(std::string(name) + ": want a number");
  double d = std::strtod(v.text.c_str(), nullptr);
  if (!std::isfinite(d)) return Error(std::string(name) + ": out of range");
  return d;
}

// Reads one rule's object (or "off") into the optional members of part.
Status readPart(RuleKind k, const json::Value& v, RuleOverride::Part* part) {
  const std::string name(RuleName(k));
  if (v.kind == json::Kind::kString && v.text == "off") {
    part->enabled = false;
    return Status::OK();
  }
  if (v.kind == json::Kind::kNull) return Status::OK();
  if (v.kind != json::Kind::kObject) return Error(name + ": want an object or \"off\"");
  for (const json::Member& m : v.members) {
    if (m.key == "enabled") {
      if (m.value.kind != json::Kind::kBool) return Error(name + ".enabled: want true or false");
      part->enabled = m.value.boolean;
    } else if (m.key == thresholdKey(k) && hasThreshold(k)) {
      const std::string field = name + "." + std::string(thresholdKey(k));
      Result<double> d = number(m.value, field);
      if (!d.ok()) return d.error();
      const double min = k == RuleKind::kSilent ? kMinOfflineAfterSec : 0;
      if (d.value() < min || d.value() > 1e9) return Error(field + ": out of range");
      part->threshold = d.value();
    } else if (m.key == "for" && hasDuration(k)) {
      Result<double> d = number(m.value, name + ".for");
      if (!d.ok()) return d.error();
      if (d.value() < 0 || d.value() > kMaxDurationSec || d.value() != std::floor(d.value())) {
        return Error(name + ".for: want whole seconds from 0 to 2592000");
      }
      part->forSec = static_cast<int64_t>(d.value());
    }
  }
  return Status::OK();
}

Status readDoc(std::string_view text, RuleOverride* o) {
  Result<json::Value> doc = json::Parse(text, json::ParseMode::kStream);
  if (!doc.ok()) return doc.error();
  const json::Value& v = doc.value();
  if (v.kind != json::Kind::kObject) return Error("rules: want an object");
  for (const json::Member& m : v.members) {
    if (m.key == "repeat_interval") {
      if (m.value.kind == json::Kind::kNull) {
        o->repeatSec.reset();
        continue;
      }
      Result<double> d = number(m.value, "repeat_interval");
      if (!d.ok()) return d.error();
      if (d.value() < 0 || d.value() > kMaxDurationSec || d.value() != std::floor(d.value())) {
        return Error("repeat_interval: want whole seconds from 0 to 2592000");
      }
      // A reminder more than once a minute would be noise, not a reminder.
      if (d.value() > 0 && d.value() < 60) return Error("repeat_interval: 0 or at least 60");
      o->repeatSec = static_cast<int64_t>(d.value());
      continue;
    }
    std::optional<RuleKind> k = RuleByName(m.key);
    if (!k) continue;
    if (Status s = readPart(*k, m.value, &o->parts[static_cast<size_t>(*k)]); !s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

std::string_view RuleName(RuleKind k) { return kNames[static_cast<size_t>(k)]; }

std::optional<RuleKind> RuleByName(std::string_view name) {
  for (size_t i = 0; i < kRuleKinds; ++i) {
    if (kNames[i] == name) return static_cast<RuleKind>(i);
  }
  return std::nullopt;
}

RuleSet DefaultRules() {
  RuleSet s;
  s[RuleKind::kSilent] = {true, 60, 0};
  s[RuleKind::kCPU] = {true, 90, 300};
  s[RuleKind::kMemory] = {true, 90, 300};
  s[RuleKind::kDisk] = {true, 90, 0};
  s[RuleKind::kTemperature] = {false, 80, 300};
  s[RuleKind::kDiskHealth] = {true, 0, 0};
  s[RuleKind::kContainerStopped] = {false, 0, 60};
  return s;
}

bool RuleOverride::empty() const {
  if (repeatSec) return false;
  for (const Part& p : parts) {
    if (p.enabled || p.threshold || p.forSec) return false;
  }
  return true;
}

RuleSet Apply(const RuleSet& defaults, const RuleOverride& o) {
  RuleSet s = defaults;
  for (size_t i = 0; i < kRuleKinds; ++i) {
    const RuleOverride::Part& p = o.parts[i];
    if (p.enabled) s.rules[i].enabled = *p.enabled;
    if (p.threshold) s.rules[i].threshold = *p.threshold;
    if (p.forSec) s.rules[i].forSec = *p.forSec;
  }
  if (o.repeatSec) s.repeatSec = *o.repeatSec;
  return s;
}

std::string ToJSON(const RuleSet& s) {
  json::Writer w;
  w.BeginObject();
  const RuleSet defaults = DefaultRules();
  for (size_t i = 0; i < kRuleKinds; ++i) {
    const Rule& r = s.rules[i];
    const RuleKind k = static_cast<RuleKind>(i);
    if (k == RuleKind::kContainerStopped && !r.enabled && r.forSec == defaults[k].forSec) continue;
    writeRule<int64_t>(w, k, r.enabled, r.threshold, r.forSec);
  }
  w.Key("repeat_interval");
  w.Int(s.repeatSec);
  w.EndObject();
  return std::move(w).Finish().value();  // only finite numbers are written
}

std::string ToJSON(const RuleOverride& o) {
  json::Writer w;
  w.BeginObject();
  for (size_t i = 0; i < kRuleKinds; ++i) {
    const RuleOverride::Part& p = o.parts[i];
    if (!p.enabled && !p.threshold && !p.forSec) continue;
    writeRule(w, static_cast<RuleKind>(i), p.enabled, p.threshold, p.forSec);
  }
  if (o.repeatSec) {
    w.Key("repeat_interval");
    w.Int(*o.repeatSec);
  }
  w.EndObject();
  return std::move(w).Finish().value();
}

Status ReadRuleSet(std::string_view text, RuleSet* base) {
  RuleOverride o;
  if (Status s = readDoc(text, &o); !s.ok()) return s;
  *base = Apply(*base, o);
  return Status::OK();
}

Status ReadOverride(std::string_view text, RuleOverride* base) {
  RuleOverride o = *base;
  if (Status s = readDoc(text, &o); !s.ok()) return s;
  *base = o;
  return Status::OK();
}

std::optional<double> Figure(RuleKind k, const models::AgentMetrics& m) {
  switch (k) {
    case RuleKind::kCPU:
      return m.CPUPercent;
    case RuleKind::kMemory:
      if (!m.MemoryUsed || !m.MemoryTotal || *m.MemoryTotal <= 0) return std::nullopt;
      return 100.0 * static_cast<double>(*m.MemoryUsed) / static_cast<double>(*m.MemoryTotal);
    case RuleKind::kDisk: {
      std::optional<std::pair<double, std::string>> f = fullest(m);
      if (!f) return std::nullopt;
      return f->first;
    }
    case RuleKind::kTemperature:
      return m.Temperature;
    case RuleKind::kSilent:
    case RuleKind::kDiskHealth:
    case RuleKind::kContainerStopped:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string FullestDisk(const models::AgentMetrics& m) {
  std::optional<std::pair<double, std::string>> f = fullest(m);
  return f ? f->second : std::string();
}

}  // namespace tallowmarch::alerts

#include "server/alerts/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/json/json.h"

namespace tallowmarch::alerts {
namespace {

std::string_view label(RuleKind k) {
  switch (k) {
    case RuleKind::kSilent:
      return "silent";
    case RuleKind::kCPU:
      return "CPU";
    case RuleKind::kMemory:
      return "memory";
    case RuleKind::kDisk:
      return "disk";
    case RuleKind::kTemperature:
      return "temperature";
    case RuleKind::kDiskHealth:
      return "disk health";
    case RuleKind::kContainerStopped:
      return "container stopped";
  }
  return "";
}

// A container missing longer than this is taken as removed on purpose, and its alert ends.
constexpr int64_t kMissingForgottenSec = 86400;

std::string joined(const std::map<std::string, int64_t, std::less<>>& names) {
  std::string out;
  for (const auto& [name, since] : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// A figure as a reader wants it: a whole percentage, a temperature to one decimal.
std::string figure(RuleKind k, double v) {
  switch (k) {
    case RuleKind::kCPU:
    case RuleKind::kMemory:
    case RuleKind::kDisk:
      return fmt::format("{}%", static_cast<int64_t>(std::lround(v)));
    case RuleKind::kTemperature:
      return v == std::floor(v) ? fmt::format("{}", static_cast<int64_t>(v))
                                : fmt::format("{:.1f}", v);
    case RuleKind::kSilent:
      return FormatDuration(static_cast<int64_t>(v));
    case RuleKind::kDiskHealth:
      return v != 0 ? "failed" : "passed";
    case RuleKind::kContainerStopped:
      return fmt::format("{}", static_cast<int64_t>(v));
  }
  return "";
}

// The subject of a figure in a message's text.
std::string_view subject(RuleKind k) {
  switch (k) {
    case RuleKind::kCPU:
      return "CPU use";
    case RuleKind::kMemory:
      return "Memory use";
    case RuleKind::kDisk:
      return "Disk use";
    case RuleKind::kTemperature:
      return "Temperature";
    case RuleKind::kSilent:
    case RuleKind::kDiskHealth:
    case RuleKind::kContainerStopped:
      break;
  }
  return "";
}

std::string messageJSON(const std::string& title, const std::string& body, const StateRow& st,
                        bool resolved, const std::string& url, int64_t at, bool figures) {
  json::Writer w;
  w.BeginObject();
  w.Key("title");
  w.String(title);
  w.Key("body");
  w.String(body);
  w.Key("agent");
  w.String(st.agent);
  w.Key("rule");
  w.String(st.rule);
  w.Key("resolved");
  w.Bool(resolved);
  w.Key("url");
  w.String(url);
  w.Key("at");
  w.Int(at);
  if (figures) {
    w.Key("value");
    w.Float(st.value);
    w.Key("threshold");
    w.Float(st.threshold);
  }
  w.EndObject();
  return w.text();
}

}  // namespace

std::string FormatDuration(int64_t s) {
  if (s < 0) s = 0;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600)
    return s % 60 == 0 ? fmt::format("{}m", s / 60) : fmt::format("{}m {}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d {}h", s / 86400, s % 86400 / 3600);
}

Engine::Engine(db::DB& db, const Clock& clock, EngineOptions options)
    : db_(db), clock_(clock), options_(std::move(options)), store_(db), defaults_(DefaultRules()) {}

Status Engine::Load() {
  if (Status s = store_.Init(); !s.ok()) return s;
  Result<std::optional<std::string>> defaults = store_.Defaults();
  if (!defaults.ok()) return defaults.error();
  Result<std::map<std::string, std::string>> overrides = store_.Overrides();
  if (!overrides.ok()) return overrides.error();
  Result<std::vector<StateRow>> states = store_.States();
  if (!states.ok()) return states.error();
  Result<std::vector<ChannelRow>> channels = store_.Channels();
  if (!channels.ok()) return channels.error();
  // Each agent's silence counts from its last stored report.
  Result<std::optional<std::vector<models::Agent>>> known = db_.GetAgents();
  if (!known.ok()) return known.error();

  MutexLock lock(&mu_);
  startedAt_ = clock_.UnixNow();
  if (defaults.value()) {
    // Stored by an earlier run, so it parsed then; a damaged text leaves the defaults.
    (void)ReadRuleSet(*defaults.value(), &defaults_);
  }
  for (const auto& [agent, text] : overrides.value()) {
    RuleOverride o;
    if (ReadOverride(text, &o).ok()) overrides_[agent] = o;
  }
  active_ = defaults.value().has_value() || !overrides.value().empty() ||
            !channels.value().empty() || !states.value().empty();
  if (known.value()) {
    for (const models::Agent& a : *known.value()) {
      if (a.LastSeen > 0) agents_[a.ID].lastSeen = a.LastSeen;
    }
  }
  for (StateRow& st : states.value()) {
    std::optional<RuleKind> k = RuleByName(st.rule);
    if (!k) continue;
    agents_[st.agent].tracks[static_cast<size_t>(*k)].firing = std::move(st);
  }
  return Status::OK();
}

void Engine::SetNotify(Notify n) {
  MutexLock lock(&writeMu_);
  notify_ = std::move(n);
}

RuleSet Engine::rulesFor(std::string_view agent) const {
  auto it = overrides_.find(agent);
  return it == overrides_.end() ? defaults_ : Apply(defaults_, it->second);
}

void Engine::OnReport(const models::AgentMetrics& m, int64_t now) {
  MutexLock lock(&mu_);
  auto it = agents_.find(m.Hostname);
  if (it == agents_.end()) it = agents_.emplace(m.Hostname, AgentTrack{}).first;
  AgentTrack& a = it->second;
  a.lastSeen = std::max(a.lastSeen, now);
  if (m.Smart) a.smartFailed = !m.Smart->Passed;
  if (m.Containers) {
    std::set<std::string, std::less<>> now_listed;
    for (const models::ContainerMetrics& c : *m.Containers) {
      now_listed.insert(c.Name.empty() ? c.ID : c.Name);
    }
    if (a.containersListed) {
      for (const std::string& name : a.containers) {
        if (!now_listed.contains(name)) a.missing.emplace(name, now);
      }
    }
    for (auto it = a.missing.begin(); it != a.missing.end();) {
      it = now_listed.contains(it->first) ? a.missing.erase(it) : std::next(it);
    }
    a.containers = std::move(now_listed);
    a.containersListed = true;
  }
  if (Figure(RuleKind::kDisk, m)) a.disk = FullestDisk(m);
  const auto over = overrides_.find(m.Hostname);
  for (RuleKind k : {RuleKind::kCPU, RuleKind::kMemory, RuleKind::kDisk, RuleKind::kTemperature}) {
    std::optional<double> v = Figure(k, m);
    if (!v) continue;
    double threshold = defaults_[k].threshold;
    if (over != overrides_.end()) {
      const RuleOverride::Part& p = over->second.parts[static_cast<size_t>(k)];
      if (p.threshold) threshold = *p.threshold;
    }
    Track& t = a.tracks[static_cast<size_t>(k)];
    t.value = *v;
    if (*v > threshold) {
      if (!t.pendingSince) t.pendingSince = now;
      t.clear = false;
    } else {
      // One figure at or below the threshold restarts the sustained window: a rule that
      // must hold for five minutes never fires on a spike.
      t.pendingSince.reset();
      t.clear = true;
    }
  }
}

void Engine::compose(Change& c, RuleKind k, const Rule& r, const AgentTrack& a, int64_t now) const {
  const StateRow& st = c.state;
  const std::string& agent = st.agent;
  const std::string_view what = label(k);
  std::string url;
  if (!options_.publicURL.empty()) {
    std::string base = options_.publicURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    url = base + "/#alerts";
  }
  std::string title;
  std::string body;
  const bool resolved = c.kind == Change::Kind::kResolve;
  if (resolved) {
    const std::string lasted = FormatDuration(now - st.since);
    title = fmt::format("Resolved: {}: {} (lasted {})", agent, what, lasted);
    if (k == RuleKind::kSilent) {
      body = fmt::format("{} reports again after {} of silence.", agent, lasted);
    } else if (k == RuleKind::kDiskHealth) {
      body =
          fmt::format("The disk of {} passes its health check again. It lasted {}.", agent, lasted);
    } else if (k == RuleKind::kContainerStopped) {
      body = fmt::format(
          "Every container of {} runs again (or has been gone for a day). It lasted {}.", agent,
          lasted);
    } else {
      const double v = a.tracks[static_cast<size_t>(k)].value;
      body = fmt::format("{} on {} is back to {} (threshold {}). It lasted {}.", subject(k), agent,
                         figure(k, v), figure(k, st.threshold), lasted);
    }
  } else {
    if (k == RuleKind::kSilent) {
      const std::string quiet = FormatDuration(now - a.lastSeen);
      title = fmt::format("{}: silent for {} (threshold {})", agent, quiet,
                          FormatDuration(static_cast<int64_t>(r.threshold)));
      body = fmt::format("No report from {} for {} (threshold {}).", agent, quiet,
                         FormatDuration(static_cast<int64_t>(r.threshold)));
    } else if (k == RuleKind::kDiskHealth) {
      title = fmt::format("{}: disk health failed", agent);
      body = fmt::format("SMART reports a failing disk on {}.", agent);
    } else if (k == RuleKind::kContainerStopped) {
      title = fmt::format("{}: container stopped: {}", agent, joined(a.missing));
      body = fmt::format("Missing from the reports of {} for {} or more: {}.", agent,
                         FormatDuration(r.forSec), joined(a.missing));
    } else if (k == RuleKind::kDisk && !a.disk.empty()) {
      // Which disk: a host lists several.
      title = fmt::format("{}: disk {} {} (threshold {})", agent, a.disk, figure(k, st.value),
                          figure(k, st.threshold));
      body = fmt::format("Disk use on {} ({}) is {}, above {}.", agent, a.disk, figure(k, st.value),
                         figure(k, st.threshold));
    } else {
      title = fmt::format("{}: {} {} (threshold {})", agent, what, figure(k, st.value),
                          figure(k, st.threshold));
      body = r.forSec > 0 ? fmt::format("{} on {} is {}, above {} for {}.", subject(k), agent,
                                        figure(k, st.value), figure(k, st.threshold),
                                        FormatDuration(r.forSec))
                          : fmt::format("{} on {} is {}, above {}.", subject(k), agent,
                                        figure(k, st.value), figure(k, st.threshold));
    }
    if (c.kind == Change::Kind::kRepeat) {
      title = "Still firing: " + title;
      body += fmt::format(" Firing for {}.", FormatDuration(now - st.since));
    }
  }
  if (!url.empty()) body += "\n" + url;
  c.event.at = now;
  c.event.since = st.since;
  c.event.value = st.value;
  c.event.threshold = st.threshold;
  c.event.title = title;
  c.body = messageJSON(title, body, st, resolved, url, now,
                       k != RuleKind::kDiskHealth && k != RuleKind::kContainerStopped);
}

void Engine::evaluate(const std::string& agent, AgentTrack& a, int64_t now,
                      std::vector<Change>* out) {
  const RuleSet rs = rulesFor(agent);
  for (size_t i = 0; i < kRuleKinds; ++i) {
    const RuleKind k = static_cast<RuleKind>(i);
    const Rule& r = rs.rules[i];
    Track& t = a.tracks[i];
    if (!r.enabled) {
      if (t.firing) {
        Change c;
        c.kind = Change::Kind::kEnd;
        c.state = *t.firing;
        out->push_back(std::move(c));
      }
      continue;
    }
    bool cond = false;
    bool clear = false;
    double value = t.value;
    switch (k) {
      case RuleKind::kSilent: {
        // A restart is no silence: reports that arrived while the server was down went
        // nowhere, so an agent's silence counts from the start at the earliest.
        const int64_t from = std::max(a.lastSeen, startedAt_);
        cond = a.lastSeen > 0 && now - from >= static_cast<int64_t>(r.threshold);
        clear = !cond && a.lastSeen > 0 && now - a.lastSeen < static_cast<int64_t>(r.threshold);
        value = static_cast<double>(now - a.lastSeen);
        break;
      }
      case RuleKind::kDiskHealth:
        cond = a.smartFailed.value_or(false);
        clear = a.smartFailed.has_value() && !*a.smartFailed;
        value = cond ? 1 : 0;
        break;
      case RuleKind::kContainerStopped: {
        std::optional<int64_t> first;
        for (auto it = a.missing.begin(); it != a.missing.end();) {
          if (now - it->second >= kMissingForgottenSec) {
            it = a.missing.erase(it);
            continue;
          }
          first = first ? std::min(*first, it->second) : it->second;
          ++it;
        }
        cond = first && now - *first >= r.forSec;
        clear = a.missing.empty();
        value = static_cast<double>(a.missing.size());
        break;
      }
      default:
        cond = t.pendingSince && now - *t.pendingSince >= r.forSec;
        clear = t.clear;
        break;
    }
    Change c;
    if (!t.firing && cond) {
      c.kind = Change::Kind::kFire;
      c.state = StateRow{agent, std::string(RuleName(k)), now, value, r.threshold, now};
    } else if (t.firing && clear) {
      c.kind = Change::Kind::kResolve;
      c.state = *t.firing;
    } else if (t.firing && rs.repeatSec > 0 && now - t.firing->lastSent >= rs.repeatSec) {
      c.kind = Change::Kind::kRepeat;
      c.state = *t.firing;
      c.state.lastSent = now;
    } else {
      continue;
    }
    compose(c, k, r, a, now);
    out->push_back(std::move(c));
  }
}

Status Engine::Tick() {
  MutexLock write(&writeMu_);
  const int64_t now = clock_.UnixNow();
  std::vector<Change> changes;
  {
    MutexLock lock(&mu_);
    if (!active_) return Status::OK();
    for (auto& [agent, a] : agents_) evaluate(agent, a, now, &changes);
  }
  if (changes.empty()) return Status::OK();
  if (Status s = store_.Apply(changes, now); !s.ok()) return s;
  {
    MutexLock lock(&mu_);
    for (const Change& c : changes) {
      auto it = agents_.find(c.state.agent);
      std::optional<RuleKind> k = RuleByName(c.state.rule);
      if (it == agents_.end() || !k) continue;
      Track& t = it->second.tracks[static_cast<size_t>(*k)];
      if (c.kind == Change::Kind::kFire || c.kind == Change::Kind::kRepeat) {
        t.firing = c.state;
      } else {
        t.firing.reset();
      }
    }
  }
  if (notify_) notify_(changes);
  return Status::OK();
}

Status Engine::Forget(std::string_view agent) {
  MutexLock write(&writeMu_);
  Result<std::vector<std::string>> ended = store_.Forget(agent);
  if (!ended.ok()) return ended.error();
  std::vector<Change> changes;
  {
    MutexLock lock(&mu_);
    auto it = agents_.find(agent);
    if (it != agents_.end()) {
      for (const Track& t : it->second.tracks) {
        if (!t.firing) continue;
        Change c;
        c.kind = Change::Kind::kEnd;
        c.state = *t.firing;
        changes.push_back(std::move(c));
      }
      agents_.erase(it);
    }
    overrides_.erase(std::string(agent));
  }
  if (notify_ && !changes.empty()) notify_(changes);
  return Status::OK();
}

std::string Engine::RulesJSON() {
  MutexLock lock(&mu_);
  std::string out = "{\"defaults\":" + ToJSON(defaults_) + ",\"overrides\":{";
  bool first = true;
  for (const auto& [agent, o] : overrides_) {
    if (!first) out += ',';
    first = false;
    json::AppendString(&out, agent);
    out += ':';
    out += ToJSON(o);
  }
  out += "}}";
  return out;
}

std::string Engine::AgentRulesJSON(std::string_view agent) {
  MutexLock lock(&mu_);
  auto it = overrides_.find(agent);
  return "{\"override\":" + (it == overrides_.end() ? std::string("null") : ToJSON(it->second)) +
         ",\"effective\":" + ToJSON(rulesFor(agent)) + "}";
}

Status Engine::SetDefaults(std::string_view text) {
  MutexLock write(&writeMu_);
  RuleSet next;
  {
    MutexLock lock(&mu_);
    next = defaults_;
  }
  if (Status s = ReadRuleSet(text, &next); !s.ok()) return s;
  if (Status s = store_.SetDefaults(ToJSON(next)); !s.ok()) return s;
  MutexLock lock(&mu_);
  defaults_ = next;
  active_ = true;
  return Status::OK();
}

Status Engine::SetOverride(std::string_view agent, std::string_view text) {
  MutexLock write(&writeMu_);
  RuleOverride o;
  if (Status s = ReadOverride(text, &o); !s.ok()) return s;
  if (Status s = store_.SetOverride(agent, ToJSON(o)); !s.ok()) return s;
  MutexLock lock(&mu_);
  overrides_[std::string(agent)] = o;
  active_ = true;
  return Status::OK();
}

Status Engine::DeleteOverride(std::string_view agent) {
  MutexLock write(&writeMu_);
  if (Status s = store_.DeleteOverride(agent); !s.ok()) return s;
  MutexLock lock(&mu_);
  overrides_.erase(std::string(agent));
  return Status::OK();
}

void Engine::Activate() {
  MutexLock lock(&mu_);
  active_ = true;
}

std::vector<StateRow> Engine::Firing() {
  MutexLock lock(&mu_);
  std::vector<StateRow> out;
  for (const auto& [agent, a] : agents_) {
    for (const Track& t : a.tracks) {
      if (t.firing) out.push_back(*t.firing);
    }
  }
  return out;
}

}  // namespace tallowmarch::alerts

#include "server/handlers/metrics/selection.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include "platform/json/json.h"

namespace tallowmarch::history {

namespace {

struct Group {
  std::string_view key;
  db::DB::SeriesKind kind;
};
constexpr Group kGroups[] = {
    {"containers", db::DB::SeriesKind::kContainer},
    {"devices", db::DB::SeriesKind::kDevice},
    {"disks", db::DB::SeriesKind::kDisk},
    {"interfaces", db::DB::SeriesKind::kInterface},
};

std::string_view groupKey(db::DB::SeriesKind kind) {
  for (const Group& g : kGroups) {
    if (g.kind == kind) return g.key;
  }
  return "";
}

// One group's readings in the window, by ts: for each ts the entries that have one, in
// byte order of name. Two reports in the same second give the later one's readings.
struct GroupRows {
  db::DB::SeriesKind kind;
  std::vector<std::string> names;
  using Readings = std::array<models::SQLValue, 4>;
  std::map<int64_t, std::vector<std::pair<uint32_t, Readings>>> byTs;
};

Status appendValue(std::string* out, const models::SQLValue& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    json::AppendInt(out, *i);
  } else if (const double* d = std::get_if<double>(&v)) {
    return json::AppendFloat(out, *d);
  } else {
    out->append("null");
  }
  return Status::OK();
}

Status appendGroup(std::string* out, const GroupRows& g, int64_t ts) {
  auto it = g.byTs.find(ts);
  if (it == g.byTs.end()) {
    out->append("null");
    return Status::OK();
  }
  const std::span<const std::string_view> fields = db::DB::SeriesFields(g.kind);
  out->push_back('{');
  const auto& entries = it->second;
  for (size_t e = 0; e < entries.size(); ++e) {
    // The same name twice at one ts: the later readings.
    if (e + 1 < entries.size() && entries[e + 1].first == entries[e].first) continue;
    if (out->back() != '{') out->push_back(',');
    json::AppendString(out, g.names[entries[e].first]);
    out->append(":{");
    for (size_t f = 0; f < fields.size(); ++f) {
      if (f > 0) out->push_back(',');
      json::AppendString(out, fields[f]);
      out->push_back(':');
      if (Status s = appendValue(out, entries[e].second[f]); !s.ok()) return s;
    }
    out->push_back('}');
  }
  out->push_back('}');
  return Status::OK();
}

}  // namespace

std::optional<Selection> ParseSelection(std::string_view list) {
  Selection sel;
  const std::span<const std::string_view> keys = db::DB::HistoryKeys(db::DB::HistoryColumns::kAll);
  size_t at = 0;
  for (;;) {
    const size_t comma = list.find(',', at);
    const std::string_view item =
        list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (item.empty()) return std::nullopt;
    bool known = item == "ts";
    for (const Group& g : kGroups) {
      if (g.key == item) {
        known = true;
        if (std::find(sel.groups.begin(), sel.groups.end(), g.kind) == sel.groups.end()) {
          sel.groups.push_back(g.kind);
        }
      }
    }
    if (!known && std::find(keys.begin(), keys.end(), item) != keys.end()) {
      known = true;
      if (std::find(sel.measures.begin(), sel.measures.end(), item) == sel.measures.end()) {
        sel.measures.emplace_back(item);
      }
    }
    if (!known) return std::nullopt;
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return sel;
}

Result<std::string> ReadSelection(db::DB& db, std::string_view agentID, db::DB::HistoryQuery q,
                                  const Selection& sel) {
  std::vector<GroupRows> groups;
  for (db::DB::SeriesKind kind : sel.groups) {
    GroupRows& g = groups.emplace_back();
    g.kind = kind;
    Result<int64_t> n = db.ScanSeriesHistory(
        agentID, kind, q,
        [&g](std::string_view name, int64_t ts, std::span<const models::SQLValue> values) {
          if (g.names.empty() || g.names.back() != name) g.names.emplace_back(name);
          GroupRows::Readings r{};
          std::copy(values.begin(), values.end(), r.begin());
          g.byTs[ts].emplace_back(static_cast<uint32_t>(g.names.size() - 1), r);
        });
    if (!n.ok()) return n.error();
  }
  // Each entry of a ts came name by name; sorted by name it is written in key order.
  for (GroupRows& g : groups) {
    for (auto& [ts, entries] : g.byTs) {
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }

  // The members of a row in key order: a measurement (its position among the scan's
  // values), a group, or ts.
  struct Member {
    std::string key;
    int value = -1;  // the scan's value, or -1
    int group = -1;  // an index into groups, or -1
  };
  const std::span<const std::string_view> keys = db::DB::HistoryKeys(db::DB::HistoryColumns::kAll);
  std::vector<Member> members;
  for (size_t i = 0; i < keys.size(); ++i) {
    const bool chosen = keys[i] == "ts" || std::find(sel.measures.begin(), sel.measures.end(),
                                                     keys[i]) != sel.measures.end();
    if (chosen) members.push_back({std::string(keys[i]), static_cast<int>(i), -1});
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    members.push_back({std::string(groupKey(groups[g].kind)), -1, static_cast<int>(g)});
  }
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.key < b.key; });
  size_t tsAt = 0;
  while (keys[tsAt] != "ts") ++tsAt;

  std::string out;
  Status failed;
  q.columns = db::DB::HistoryColumns::kAll;
  Result<int64_t> rows =
      db.ScanMetricsHistory(agentID, q, [&](std::span<const models::SQLValue> v) {
        if (!failed.ok()) return;
        out.push_back(out.empty() ? '[' : ',');
        out.push_back('{');
        const int64_t* stamp = std::get_if<int64_t>(&v[tsAt]);
        const int64_t ts = stamp != nullptr ? *stamp : 0;
        for (size_t m = 0; m < members.size(); ++m) {
          if (m > 0) out.push_back(',');
          json::AppendString(&out, members[m].key);
          out.push_back(':');
          const Status s =
              members[m].group >= 0
                  ? appendGroup(&out, groups[static_cast<size_t>(members[m].group)], ts)
                  : appendValue(&out, v[static_cast<size_t>(members[m].value)]);
          if (!s.ok()) {
            failed = s;
            return;
          }
        }
        out.push_back('}');
      });
  if (!rows.ok()) return rows.error();
  if (!failed.ok()) return failed.error();
  if (out.empty()) return std::string("null\n");
  out.append("]\n");
  return out;
}

}  // namespace tallowmarch::history

// The per-disk, per-interface, per-device and per-container series (see series.h): their
// tables, writes, tiers, pruning, deletion and reads.
#include "server/db/series.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "server/db/bucket.h"
#include "server/db/columns.h"
#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/sql.h"
#include "server/db/statement.h"

namespace tallowmarch::db {

using internal::Binder;
using internal::columnText;
using internal::columnValue;
using internal::columnView;
using internal::noParams;
using internal::noRows;
using internal::runStatement;
using internal::SeriesField;
using internal::SeriesTable;

namespace internal {
namespace {

constexpr SeriesField kDiskFields[] = {
    {"free", "INTEGER"}, {"total", "INTEGER"}, {"used", "INTEGER"}};
constexpr SeriesField kInterfaceFields[] = {{"rx", "INTEGER"}, {"tx", "INTEGER"}};
constexpr SeriesField kDeviceFields[] = {{"read", "INTEGER"}, {"written", "INTEGER"}};
constexpr SeriesField kContainerFields[] = {{"cpu_percent", "REAL"},
                                            {"memory_used", "INTEGER"},
                                            {"network_rx", "INTEGER"},
                                            {"network_tx", "INTEGER"}};

constexpr SeriesTable kTables[] = {
    {DB::SeriesKind::kDisk, "disk", "disk_samples", kDiskFields},
    {DB::SeriesKind::kInterface, "interface", "interface_samples", kInterfaceFields},
    {DB::SeriesKind::kDevice, "device", "device_samples", kDeviceFields},
    {DB::SeriesKind::kContainer, "container", "container_samples", kContainerFields},
};

}  // namespace

std::span<const SeriesTable> SeriesTables() { return kTables; }

const SeriesTable& SeriesTableOf(DB::SeriesKind kind) { return kTables[static_cast<size_t>(kind)]; }

std::string SeriesSchema() {
  // The items' details (device and fstype of a disk, id and runtime of a container) are
  // those of the latest report that named the entry.
  std::string out =
      "CREATE TABLE IF NOT EXISTS series_items (id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL, "
      "kind TEXT NOT NULL, name TEXT NOT NULL, device TEXT NOT NULL DEFAULT '', fstype TEXT NOT "
      "NULL DEFAULT '', container_id TEXT NOT NULL DEFAULT '', runtime TEXT NOT NULL DEFAULT '', "
      "UNIQUE (agent_id, kind, name));\n"
      "CREATE TABLE IF NOT EXISTS series_rollup_mark (tbl TEXT PRIMARY KEY, raw_id INTEGER NOT "
      "NULL);\n";
  for (const SeriesTable& t : kTables) {
    const std::string table(t.table);
    // AUTOINCREMENT: ids never come back after a deletion, so a row behind the mark is
    // always one already rolled up. The index is by agent, not by entry: the rows of one
    // report then lie side by side, and a batch touches a page or so of it per agent
    // instead of one per entry, which bounded the writes.
    out += "CREATE TABLE IF NOT EXISTS " + table +
           " (id INTEGER PRIMARY KEY AUTOINCREMENT, item INTEGER NOT NULL, agent_id TEXT NOT NULL, "
           "ts INTEGER NOT NULL";
    for (const SeriesField& f : t.fields) {
      out += ", " + std::string(f.name) + " " + std::string(f.decl);
    }
    out += ");\n";
    out +=
        "CREATE INDEX IF NOT EXISTS idx_" + table + "_agent_ts ON " + table + "(agent_id, ts);\n";
    for (const Tier& tier : kTiers) {
      // "_5m", "_1h": the metrics tiers' suffixes.
      const std::string_view suffix = std::string_view(tier.table).substr(7);
      out += "CREATE TABLE IF NOT EXISTS " + table + std::string(suffix) +
             " (item INTEGER NOT NULL, ts INTEGER NOT NULL";
      for (const SeriesField& f : t.fields) {
        const std::string c(f.name);
        out += ", " + c + "_n INTEGER NOT NULL DEFAULT 0, " + c + "_sum REAL NOT NULL DEFAULT 0, " +
               c + "_min, " + c + "_max";
      }
      out += ", PRIMARY KEY (item, ts)) WITHOUT ROWID;\n";
    }
    out += "INSERT OR IGNORE INTO series_rollup_mark (tbl, raw_id) VALUES ('" + table + "', 0);\n";
  }
  return out;
}

}  // namespace internal

namespace {

constexpr size_t kKinds = std::size(internal::kTables);
constexpr size_t kTierCount = std::size(internal::kTiers);
constexpr size_t kMaxFields = internal::kMaxSeriesFields;
constexpr int kPruneStepRows = 2000;

// A tier table's name: the sample table's and the metrics tier's suffix ("_5m", "_1h").
std::string tierTable(const SeriesTable& t, size_t tier) {
  const std::string_view metricsTier = internal::kTiers[tier].table;
  return std::string(t.table) + std::string(metricsTier.substr(std::string_view("metrics").size()));
}

// Every statement of a kind, built once; the texts live as long as the process, as the
// statement cache wants.
struct KindSQL {
  std::string readMark, maxID, moveMark;
  std::array<std::string, kTierCount> rollup, select, prune;
  std::string selectRaw, pruneRaw, deleteAgent, oldestRaw;
  std::string selectFinestBefore;  // the finest tier's steps starting before a given ts
  std::array<std::string, kTierCount> deleteAgentTier, existsTier;
};

std::string rollupSQL(const SeriesTable& t, size_t tier) {
  const std::string step = std::to_string(internal::kTiers[tier].step);
  internal::RollupParts p{"item, ts", "", ""};
  for (const SeriesField& f : t.fields) internal::AppendRollupParts(f.name, &p);
  return "INSERT INTO " + tierTable(t, tier) + " (" + p.columns + ") SELECT item, ts - ((ts % " +
         step + ") + " + step + ") % " + step + p.aggregates + " FROM " + std::string(t.table) +
         " WHERE id > ? AND id <= ? GROUP BY 1, 2 ON CONFLICT(item, ts) DO UPDATE SET " + p.merge;
}

const KindSQL& sqlOf(DB::SeriesKind kind) {
  static const std::vector<KindSQL> all = [] {
    std::vector<KindSQL> out;
    for (const SeriesTable& t : internal::kTables) {
      const std::string table(t.table);
      KindSQL k;
      k.readMark = "SELECT raw_id FROM series_rollup_mark WHERE tbl = '" + table + "'";
      k.maxID = "SELECT coalesce(max(id), 0) FROM " + table;
      k.moveMark = "UPDATE series_rollup_mark SET raw_id = ? WHERE tbl = '" + table + "'";
      std::string sFields;
      for (const SeriesField& f : t.fields) sFields += ", s." + std::string(f.name);
      // Every entry of the agent at once, sorted by entry name and ts.
      k.selectRaw = "SELECT i.name, s.ts" + sFields + " FROM " + table +
                    " s JOIN series_items i ON i.id = s.item WHERE s.agent_id = ? AND s.ts >= ? "
                    "AND s.ts <= ? ORDER BY i.name, s.ts, s.id";
      // A bounded step of the prune: the connection is free between steps.
      k.pruneRaw = "DELETE FROM " + table + " WHERE id IN (SELECT id FROM " + table +
                   " WHERE agent_id = ? AND ts < ? AND id <= ? LIMIT " +
                   std::to_string(kPruneStepRows) + ")";
      k.deleteAgent = "DELETE FROM " + table + " WHERE agent_id = ?";
      k.oldestRaw = "SELECT min(ts) FROM " + table + " WHERE agent_id = ?";
      for (size_t i = 0; i < kTierCount; ++i) {
        const std::string tier = tierTable(t, i);
        k.existsTier[i] = "SELECT 1 FROM " + tier + " WHERE item = ? LIMIT 1";
        k.rollup[i] = rollupSQL(t, i);
        std::string sel = "SELECT ts";
        for (const SeriesField& f : t.fields) {
          const std::string c(f.name);
          sel += ", " + c + "_n, " + c + "_sum, " + c + "_min, " + c + "_max";
        }
        k.select[i] = sel + " FROM " + tier + " WHERE item = ? AND ts >= ? AND ts <= ? ORDER BY ts";
        if (i == 0) {
          k.selectFinestBefore = sel + " FROM " + tier +
                                 " WHERE item = ? AND ts >= ? AND ts <= ? AND ts < ? ORDER BY ts";
        }
        k.prune[i] = "DELETE FROM " + tier + " WHERE item = ? AND ts < ?";
        k.deleteAgentTier[i] = "DELETE FROM " + tier +
                               " WHERE item IN (SELECT id FROM series_items WHERE agent_id = ?)";
      }
      out.push_back(std::move(k));
    }
    return out;
  }();
  return all[static_cast<size_t>(kind)];
}

constexpr const char* kSelectItems =
    "SELECT id, name FROM series_items WHERE agent_id = ? AND kind = ? ORDER BY name";
constexpr const char* kAllItems = "SELECT id, kind FROM series_items";
constexpr const char* kAllAgents = "SELECT DISTINCT agent_id FROM series_items";
constexpr const char* kDropEmptyItem = "DELETE FROM series_items WHERE id = ?";
constexpr const char* kDeleteAgentItems = "DELETE FROM series_items WHERE agent_id = ?";
constexpr const char* kSavepoint = "SAVEPOINT series_rollup";
constexpr const char* kRelease = "RELEASE series_rollup";
constexpr const char* kRollbackTo = "ROLLBACK TO series_rollup";

// Gives one entry's rows, or its buckets' statistics, to the caller's row function.
class SeriesEmitter {
 public:
  SeriesEmitter(const DB::HistoryQuery& q, std::optional<uint64_t> width, size_t fields,
                const DB::SeriesRowFn& row)
      : q_(q), width_(width), fields_(fields), row_(row) {
    for (internal::BucketAccumulator& a : acc_) a.trackExtremes(q.stat != DB::HistoryStat::kMean);
  }
  void start(std::string_view name) {
    finish();
    name_ = name;
  }
  // A raw row: values of the fields in order.
  void add(int64_t ts, std::span<const models::SQLValue> values) {
    if (!width_) {
      row_(name_, ts, values);
      ++given_;
      return;
    }
    moveTo(bucketOf(ts));
    for (size_t i = 0; i < fields_; ++i) acc_[i].add(values[i]);
  }
  // A tier row starting at ts: for each field, its count, sum, minimum and maximum.
  template <typename AggregateFn>
  void addStep(int64_t ts, AggregateFn&& aggregate) {
    moveTo(bucketOf(ts));
    for (size_t i = 0; i < fields_; ++i) aggregate(i, acc_[i]);
  }
  int64_t finish() {
    if (bucket_) flush();
    bucket_.reset();
    return given_;
  }

 private:
  uint64_t bucketOf(int64_t ts) const {
    return (static_cast<uint64_t>(ts) - static_cast<uint64_t>(q_.from)) / *width_;
  }
  void moveTo(uint64_t b) {
    if (bucket_ && *bucket_ != b) flush();
    bucket_ = b;
  }
  void flush() {
    std::array<models::SQLValue, kMaxFields> out{};
    for (size_t i = 0; i < fields_; ++i) {
      out[i] = acc_[i].result(q_.stat);
      acc_[i].clear();
    }
    const int64_t ts = static_cast<int64_t>(static_cast<uint64_t>(q_.from) + *bucket_ * *width_);
    row_(name_, ts, std::span<const models::SQLValue>(out.data(), fields_));
    ++given_;
  }

  const DB::HistoryQuery& q_;
  const std::optional<uint64_t> width_;
  const size_t fields_;
  const DB::SeriesRowFn& row_;
  std::string name_;
  std::array<internal::BucketAccumulator, kMaxFields> acc_{};
  std::optional<uint64_t> bucket_;
  int64_t given_ = 0;
};

}  // namespace

std::span<const std::string_view> DB::SeriesFields(SeriesKind kind) {
  static const std::array<std::vector<std::string_view>, kKinds> names = [] {
    std::array<std::vector<std::string_view>, kKinds> out;
    for (const SeriesTable& t : internal::kTables) {
      for (const SeriesField& f : t.fields) out[static_cast<size_t>(t.kind)].push_back(f.name);
    }
    return out;
  }();
  return names[static_cast<size_t>(kind)];
}

Status DB::migrateSeriesLocked() {
  static const std::string schema = internal::SeriesSchema();
  if (int rc = sqlite3_exec(conn_, schema.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return internal::SQLiteError(conn_, rc);
  }
  return Status::OK();
}

Status DB::rollupSeriesLocked(int64_t minBehind) {
  // Every kind's tiers and mark move together or not at all.
  if (Status s = runStatement(conn_, prepareLocked(kSavepoint), noParams, noRows); !s.ok()) {
    return s;
  }
  Status s;
  for (const SeriesTable& t : internal::kTables) {
    const KindSQL& sql = sqlOf(t.kind);
    int64_t mark = 0, last = 0;
    s = runStatement(conn_, prepareLocked(sql.readMark.c_str()), noParams, [&](sqlite3_stmt* st) {
      mark = sqlite3_column_int64(st, 0);
      return Status::OK();
    });
    if (s.ok()) {
      s = runStatement(conn_, prepareLocked(sql.maxID.c_str()), noParams, [&](sqlite3_stmt* st) {
        last = sqlite3_column_int64(st, 0);
        return Status::OK();
      });
    }
    if (!s.ok()) break;
    if (last <= mark || last - mark < minBehind) continue;
    for (size_t i = 0; i < kTierCount && s.ok(); ++i) {
      s = runStatement(
          conn_, prepareLocked(sql.rollup[i].c_str()),
          [&](Binder& b) { b.int64(mark).int64(last); }, noRows);
    }
    if (s.ok()) {
      s = runStatement(
          conn_, prepareLocked(sql.moveMark.c_str()), [&](Binder& b) { b.int64(last); }, noRows);
    }
    if (!s.ok()) break;
  }
  if (!s.ok()) {
    if (sqlite3_get_autocommit(conn_) == 0) {
      (void)runStatement(conn_, prepareLocked(kRollbackTo), noParams, noRows);
      (void)runStatement(conn_, prepareLocked(kRelease), noParams, noRows);
    }
    return s;
  }
  return runStatement(conn_, prepareLocked(kRelease), noParams, noRows);
}

Status DB::pruneSeries(int64_t retentionDays, int64_t rollupDays, int64_t now) {
  auto limitOf = [now](int64_t days) -> std::optional<int64_t> {
    int64_t span, limit;
    if (days < 1 || __builtin_mul_overflow(days, int64_t{86400}, &span) ||
        __builtin_sub_overflow(now, span, &limit)) {
      return std::nullopt;
    }
    return limit;
  };
  const std::optional<int64_t> rawLimit = limitOf(retentionDays);
  const std::optional<int64_t> tierLimit = limitOf(rollupDays);
  struct Item {
    int64_t id;
    size_t kind;
  };
  std::vector<Item> items;
  std::vector<std::string> agents;
  std::array<int64_t, kKinds> marks{};
  {
    ScopedLock lock(&mu_);
    // Raw rows go only once they are in the tiers.
    if (Status s = rollupSeriesLocked(); !s.ok()) return s;
    Status s = runStatement(conn_, prepareLocked(kAllItems), noParams, [&](sqlite3_stmt* st) {
      const std::string kind = columnText(st, 1);
      for (const SeriesTable& t : internal::kTables) {
        if (t.kindName == kind) items.push_back({sqlite3_column_int64(st, 0), size_t(t.kind)});
      }
      return Status::OK();
    });
    if (s.ok()) {
      s = runStatement(conn_, prepareLocked(kAllAgents), noParams, [&](sqlite3_stmt* st) {
        agents.push_back(columnText(st, 0));
        return Status::OK();
      });
    }
    if (!s.ok()) return s;
    for (const SeriesTable& t : internal::kTables) {
      s = runStatement(conn_, prepareLocked(sqlOf(t.kind).readMark.c_str()), noParams,
                       [&](sqlite3_stmt* st) {
                         marks[static_cast<size_t>(t.kind)] = sqlite3_column_int64(st, 0);
                         return Status::OK();
                       });
      if (!s.ok()) return s;
    }
  }
  // The raw rows one agent and kind at a time, the tiers one entry at a time, so the
  // connection is free between them.
  for (const std::string& agent : agents) {
    for (const SeriesTable& t : internal::kTables) {
      if (!rawLimit) break;
      // In steps, so that a catch-up (a retention just shortened, a server back after a
      // long stop) never holds the connection for the whole of it.
      for (int changed = kPruneStepRows; changed == kPruneStepRows;) {
        ScopedLock lock(&mu_);
        Status s = runStatement(
            conn_, prepareLocked(sqlOf(t.kind).pruneRaw.c_str()),
            [&](Binder& b) { b.text(agent).int64(*rawLimit).int64(marks[size_t(t.kind)]); },
            noRows);
        if (!s.ok()) return s;
        changed = sqlite3_changes(conn_);
      }
    }
  }
  // An entry left without tier rows has no raw rows either when those are kept no longer
  // than the tiers (a step's raw rows the hour after a pruned step's start would go with the
  // next prune, unread meanwhile: the reads find rows through their entry).
  const bool rawGoneFirst = rawLimit && tierLimit && *rawLimit >= *tierLimit;
  for (const Item& item : items) {
    ScopedLock lock(&mu_);
    const KindSQL& sql = sqlOf(internal::kTables[item.kind].kind);
    bool any = false;
    for (size_t i = 0; i < kTierCount; ++i) {
      if (tierLimit) {
        Status s = runStatement(
            conn_, prepareLocked(sql.prune[i].c_str()),
            [&](Binder& b) { b.int64(item.id).int64(*tierLimit); }, noRows);
        if (!s.ok()) return s;
      }
      Status s = runStatement(
          conn_, prepareLocked(sql.existsTier[i].c_str()), [&](Binder& b) { b.int64(item.id); },
          [&](sqlite3_stmt*) {
            any = true;
            return Status::OK();
          });
      if (!s.ok()) return s;
    }
    if (!any && rawGoneFirst) {
      // An entry gone from the reports for longer than every retention: its number goes
      // too, and a later report naming it again starts a new one.
      Status s = runStatement(
          conn_, prepareLocked(kDropEmptyItem), [&](Binder& b) { b.int64(item.id); }, noRows);
      if (!s.ok()) return s;
    }
  }
  return Status::OK();
}

Status DB::deleteAgentSeriesLocked(std::string_view agentID) {
  for (const SeriesTable& t : internal::kTables) {
    const KindSQL& sql = sqlOf(t.kind);
    Status s = runStatement(
        conn_, prepareLocked(sql.deleteAgent.c_str()), [&](Binder& b) { b.text(agentID); }, noRows);
    for (size_t i = 0; i < kTierCount && s.ok(); ++i) {
      s = runStatement(
          conn_, prepareLocked(sql.deleteAgentTier[i].c_str()), [&](Binder& b) { b.text(agentID); },
          noRows);
    }
    if (!s.ok()) return s;
  }
  return runStatement(
      conn_, prepareLocked(kDeleteAgentItems), [&](Binder& b) { b.text(agentID); }, noRows);
}

Result<int64_t> DB::ScanSeriesHistory(std::string_view agentID, SeriesKind kind,
                                      const HistoryQuery& q, const SeriesRowFn& row) {
  std::optional<uint64_t> width;
  if (q.points > 0) {
    width = BucketWidth(q.from, q.to, q.points);
    if (!width) return int64_t{0};
  } else if (q.to < q.from) {
    return int64_t{0};
  }
  const SeriesTable& t = internal::SeriesTableOf(kind);
  const KindSQL& sql = sqlOf(kind);
  const size_t n = t.fields.size();
  SeriesEmitter emit(q, width, n, row);

  ScopedLock lock(&mu_);
  std::optional<size_t> tier = width ? TierFor(*width) : std::nullopt;
  // Rows stored outside a batch are rolled up first; should that fail, the raw rows answer.
  if (tier && !rollupSeriesLocked().ok()) tier.reset();
  std::vector<std::pair<int64_t, std::string>> items;
  Status s = runStatement(
      conn_, prepareLocked(kSelectItems), [&](Binder& b) { b.text(agentID).text(t.kindName); },
      [&](sqlite3_stmt* st) {
        items.emplace_back(sqlite3_column_int64(st, 0), columnText(st, 1));
        return Status::OK();
      });
  if (!s.ok()) return s.error();
  std::array<models::SQLValue, kMaxFields> values{};
  auto step = [&](sqlite3_stmt* st) {
    emit.addStep(sqlite3_column_int64(st, 0), [&](size_t i, internal::BucketAccumulator& a) {
      const int base = 1 + static_cast<int>(i) * 4;
      a.addAggregate(sqlite3_column_int64(st, base), sqlite3_column_double(st, base + 1),
                     columnValue(st, base + 2), columnValue(st, base + 3));
    });
    return Status::OK();
  };
  if (tier) {
    for (const auto& [id, name] : items) {
      emit.start(name);
      s = runStatement(
          conn_, prepareLocked(sql.select[*tier].c_str()),
          [&, id = id](Binder& b) { b.int64(id).int64(q.from).int64(q.to); }, step);
      if (!s.ok()) return s.error();
    }
    return emit.finish();
  }
  // Finer buckets come from the raw rows; where the window reaches back before the agent's
  // oldest raw row of the kind (pruned by their retention), from the finest tier's steps
  // that end before it.
  std::optional<int64_t> before;
  if (width) {
    std::optional<int64_t> oldest;
    s = runStatement(
        conn_, prepareLocked(sql.oldestRaw.c_str()), [&](Binder& b) { b.text(agentID); },
        [&](sqlite3_stmt* st) {
          if (sqlite3_column_type(st, 0) == SQLITE_INTEGER) oldest = sqlite3_column_int64(st, 0);
          return Status::OK();
        });
    if (!s.ok()) return s.error();
    if (!oldest || q.from < *oldest) {
      before = oldest ? cutoff(*oldest, internal::kTiers[0].step - 1)
                      : std::numeric_limits<int64_t>::max();
    }
  }
  // Starts the entries in name order up to the one named (every one left when null), each
  // with its steps from before the raw rows.
  size_t next = 0;
  auto startUpTo = [&](const std::string* name) TM_REQUIRES(mu_) -> Status {
    while (next < items.size()) {
      const auto& [id, itemName] = items[next++];
      emit.start(itemName);
      if (before) {
        Status st = runStatement(
            conn_, prepareLocked(sql.selectFinestBefore.c_str()),
            [&, id = id](Binder& b) { b.int64(id).int64(q.from).int64(q.to).int64(*before); },
            step);
        if (!st.ok()) return st;
      }
      if (name != nullptr && itemName == *name) return Status::OK();
    }
    // The rows come through their entry's row, read in the same hold of the connection.
    if (name != nullptr) emit.start(*name);
    return Status::OK();
  };
  // The agent's rows of every entry in one read, in the items' order.
  std::string current;
  bool started = false;
  s = runStatement(
      conn_, prepareLocked(sql.selectRaw.c_str()),
      [&](Binder& b) { b.text(agentID).int64(q.from).int64(q.to); },
      // Runs inside runStatement, with the connection held, where the analysis cannot see it.
      [&](sqlite3_stmt* st) TM_NO_THREAD_SAFETY_ANALYSIS {
        const std::string_view name = columnView(st, 0);
        if (!started || name != current) {
          current.assign(name);
          started = true;
          if (Status r = startUpTo(&current); !r.ok()) return r;
        }
        for (size_t i = 0; i < n; ++i) values[i] = columnValue(st, static_cast<int>(i) + 2);
        emit.add(sqlite3_column_int64(st, 1), std::span<const models::SQLValue>(values.data(), n));
        return Status::OK();
      });
  if (!s.ok()) return s.error();
  if (Status r = startUpTo(nullptr); !r.ok()) return r.error();
  return emit.finish();
}

}  // namespace tallowmarch::db

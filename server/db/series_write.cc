// The writes of the per-disk, per-interface, per-device and per-container series (see
// series.h): every entry of a run of reports, several rows to a statement.
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/series.h"
#include "server/db/statement.h"

namespace tallowmarch::db {

namespace {

using internal::Binder;
using internal::noRows;
using internal::runStatement;
using internal::SeriesField;
using internal::SeriesTable;

// The rows of one statement: a report of 50 containers takes one of 32, one of 16 and one of
// 2; a run of 64 such reports 50 of 64. Every size has its statement, prepared once.
constexpr size_t kChunks[] = {64, 32, 16, 8, 4, 2, 1};
constexpr size_t kChunkSizes = std::size(kChunks);

// One entry of a report: its name, details and readings in the kind's field order.
struct Entry {
  std::string_view name, device, fstype, containerID, runtime;
  std::array<models::SQLValue, internal::kMaxSeriesFields> values{};
};

models::SQLValue integer(int64_t v) { return models::SQLValue(v); }
models::SQLValue optInteger(const std::optional<int64_t>& v) {
  return v ? models::SQLValue(*v) : models::SQLValue();
}

// Calls fn with each entry of the report's member of kind; nothing when it is absent.
template <typename Fn>
void forEachEntry(const models::AgentMetrics& m, DB::SeriesKind kind, Fn&& fn) {
  switch (kind) {
    case DB::SeriesKind::kDisk:
      if (!m.Disks) return;
      for (const models::DiskMetrics& d : *m.Disks) {
        fn(Entry{d.Mountpoint,
                 d.Device,
                 d.FSType,
                 {},
                 {},
                 {integer(d.Free), integer(d.Total), integer(d.Used)}});
      }
      return;
    case DB::SeriesKind::kInterface:
      if (!m.Interfaces) return;
      for (const models::InterfaceMetrics& i : *m.Interfaces) {
        fn(Entry{i.Name, {}, {}, {}, {}, {integer(i.RX), integer(i.TX)}});
      }
      return;
    case DB::SeriesKind::kDevice:
      if (!m.Devices) return;
      for (const models::DeviceIOMetrics& d : *m.Devices) {
        fn(Entry{d.Name, {}, {}, {}, {}, {integer(d.Read), integer(d.Written)}});
      }
      return;
    case DB::SeriesKind::kContainer:
      if (!m.Containers) return;
      for (const models::ContainerMetrics& c : *m.Containers) {
        // A container recreated under the same name (a new id) keeps its series.
        fn(Entry{c.Name.empty() ? std::string_view(c.ID) : std::string_view(c.Name),
                 {},
                 {},
                 c.ID,
                 c.Runtime,
                 {c.CPUPercent ? models::SQLValue(*c.CPUPercent) : models::SQLValue(),
                  optInteger(c.MemoryUsed), optInteger(c.NetworkRX), optInteger(c.NetworkTX)}});
      }
      return;
  }
}

// A kind's statements for each size of kChunks. OR ROLLBACK, as for the metrics rows of a
// run: a failing row ends the transaction instead of keeping a statement journal, and the
// batch goes again report by report.
struct WriteSQL {
  // Creates each entry's item, or brings its details up to date; writes nothing when they
  // are unchanged. The rows of one statement apply in order, so the last report wins.
  std::array<std::string, kChunkSizes> upsert;
  // The readings, each finding its item by (agent, name), so every item is written first;
  // the agent again for the index by agent and ts.
  std::array<std::string, kChunkSizes> insert;
};

std::string repeated(std::string_view row, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += row;
  }
  return out;
}

const WriteSQL& writeSQLOf(DB::SeriesKind kind) {
  static const std::vector<WriteSQL> all = [] {
    std::vector<WriteSQL> out;
    for (const SeriesTable& t : internal::SeriesTables()) {
      const std::string kindName(t.kindName);
      std::string cols, params;
      for (const SeriesField& f : t.fields) {
        cols += ", " + std::string(f.name);
        params += ", ?";
      }
      const std::string item = "(?, '" + kindName + "', ?, ?, ?, ?, ?)";
      const std::string reading = "((SELECT id FROM series_items WHERE agent_id = ? AND kind = '" +
                                  kindName + "' AND name = ?), ?, ?" + params + ")";
      WriteSQL w;
      for (size_t i = 0; i < kChunkSizes; ++i) {
        w.upsert[i] =
            "INSERT OR ROLLBACK INTO series_items (agent_id, kind, name, device, fstype, "
            "container_id, runtime) VALUES " +
            repeated(item, kChunks[i]) +
            " ON CONFLICT(agent_id, kind, name) DO UPDATE SET device = excluded.device, fstype = "
            "excluded.fstype, container_id = excluded.container_id, runtime = excluded.runtime "
            "WHERE device != excluded.device OR fstype != excluded.fstype OR container_id != "
            "excluded.container_id OR runtime != excluded.runtime";
        w.insert[i] = "INSERT OR ROLLBACK INTO " + std::string(t.table) + " (item, agent_id, ts" +
                      cols + ") VALUES " + repeated(reading, kChunks[i]);
      }
      out.push_back(std::move(w));
    }
    return out;
  }();
  return all[static_cast<size_t>(kind)];
}

struct Row {
  const DB::ReportWrite* report;
  Entry entry;
};

}  // namespace

Status DB::writeSeriesLocked(std::span<const ReportWrite> run) {
  std::vector<Row> rows;
  for (const SeriesTable& t : internal::SeriesTables()) {
    rows.clear();
    // In the reports' order, so that a later report's details win as the upserts' order
    // makes them win in the file.
    for (const ReportWrite& w : run) {
      forEachEntry(*w.report, t.kind, [&](const Entry& e) { rows.push_back({&w, e}); });
    }
    if (rows.empty()) continue;
    const WriteSQL& sql = writeSQLOf(t.kind);
    // Runs the statement of each chunk size over these rows, largest first.
    auto each = [&](const std::vector<Row>& these,
                    const std::array<std::string, kChunkSizes>& texts, auto&& bind)
                    TM_REQUIRES(mu_) -> Status {
      size_t at = 0;
      for (size_t c = 0; c < kChunkSizes; ++c) {
        for (; these.size() - at >= kChunks[c]; at += kChunks[c]) {
          const std::span<const Row> chunk(these.data() + at, kChunks[c]);
          Status s = runStatement(
              conn_, prepareLocked(texts[c].c_str()),
              [&](Binder& b) {
                for (const Row& r : chunk) bind(b, r);
              },
              noRows);
          if (!s.ok()) return s;
        }
      }
      return Status::OK();
    };
    Status s = each(rows, sql.upsert, [](Binder& b, const Row& r) {
      const Entry& e = r.entry;
      b.text(r.report->report->Hostname).text(e.name).text(e.device).text(e.fstype);
      b.text(e.containerID).text(e.runtime);
    });
    if (s.ok()) {
      s = each(rows, sql.insert, [&t](Binder& b, const Row& r) {
        const std::string& agent = r.report->report->Hostname;
        b.text(agent).text(r.entry.name).text(agent).int64(r.report->now);
        for (size_t i = 0; i < t.fields.size(); ++i) b.value(r.entry.values[i]);
      });
    }
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace tallowmarch::db

// The per-disk, interface, device and container series on a real file: stored with the
// report, read back raw and in points (from the tiers too), pruned, deleted, and absent for
// reports without them and from files written before them.
#include "server/db/series.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/testing/db_fixture.h"

namespace tallowmarch::db {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;
// An hour boundary, so that steps and buckets line up.
constexpr int64_t kT0 = 1'700'002'800;

models::AgentMetrics hostReport(const std::string& host, int64_t i) {
  models::AgentMetrics m;
  m.Hostname = host;
  m.Status = "online";
  m.CPUPercent = 5;
  m.Disks = std::vector<models::DiskMetrics>{
      {"/", "/dev/sda1", "ext4", 100 + i, 900 - i, 1000},
      {"/srv", "/dev/sdb1", "xfs", 10 * i, 5000, 6000},
  };
  m.Interfaces = std::vector<models::InterfaceMetrics>{{"eth0", 1000 * i, 2000 * i}};
  m.Devices = std::vector<models::DeviceIOMetrics>{{"sda", 512 * i, 4096 * i}};
  models::ContainerMetrics named{
      "abc123def456", "nginx",      "docker",    1.5 + static_cast<double>(i),
      1 << 20,        std::nullopt, std::nullopt};
  // No name: known by its id; no figures measured yet.
  models::ContainerMetrics bare{"cgroup-x", "", "", std::nullopt, std::nullopt, 7, 8};
  m.Containers = std::vector<models::ContainerMetrics>{named, bare};
  return m;
}

class SeriesTest : public dbtesting::DBTest {
 protected:
  int64_t count(const std::string& table) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT count(*) FROM " + table;
    EXPECT_EQ(sqlite3_prepare_v2(raw(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    int64_t n = -1;
    if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }
  // Every series row of every table, for "nothing is left" checks.
  int64_t seriesRows() {
    int64_t n = count("series_items");
    for (const internal::SeriesTable& t : internal::SeriesTables()) {
      n += count(std::string(t.table)) + count(std::string(t.table) + "_5m") +
           count(std::string(t.table) + "_1h");
    }
    return n;
  }
  static std::string text(const models::SQLValue& v) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (const double* d = std::get_if<double>(&v)) {
      char buf[40];
      snprintf(buf, sizeof(buf), "%.17g", *d);
      return std::string(buf) + "r";
    }
    return "null";
  }
  // "name@ts:v1,v2,...\n" per row.
  std::string read(DB::SeriesKind kind, const DB::HistoryQuery& q, const std::string& agent = "a") {
    std::string out;
    Result<int64_t> n = db_->ScanSeriesHistory(
        agent, kind, q,
        [&](std::string_view name, int64_t ts, std::span<const models::SQLValue> values) {
          out += std::string(name) + "@" + std::to_string(ts) + ":";
          for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + text(values[i]);
          out += "\n";
        });
    EXPECT_TRUE(n.ok()) << n.error().message();
    return out;
  }
  void record(const std::vector<models::AgentMetrics>& reports, const std::vector<int64_t>& at) {
    std::vector<DB::ReportWrite> writes;
    for (size_t i = 0; i < reports.size(); ++i) writes.push_back({&reports[i], at[i]});
    for (const DB::ReportStatus& st : db_->RecordReports(writes)) {
      ASSERT_TRUE(st.upsert.ok()) << st.upsert.error().message();
      ASSERT_TRUE(st.insert.ok()) << st.insert.error().message();
    }
  }
};

TEST_F(SeriesTest, FieldsAreSortedAndNamedPerKind) {
  auto join = [](DB::SeriesKind k) {
    std::string out;
    for (std::string_view f : DB::SeriesFields(k)) out += std::string(f) + ",";
    return out;
  };
  EXPECT_EQ(join(DB::SeriesKind::kDisk), "free,total,used,");
  EXPECT_EQ(join(DB::SeriesKind::kInterface), "rx,tx,");
  EXPECT_EQ(join(DB::SeriesKind::kDevice), "read,written,");
  EXPECT_EQ(join(DB::SeriesKind::kContainer), "cpu_percent,memory_used,network_rx,network_tx,");
}

TEST_F(SeriesTest, ReportsWithoutTheMembersStoreNoSeries) {
  open();
  models::AgentMetrics plain;
  plain.Hostname = "a";
  plain.CPUPercent = 3;
  // Through both write paths: one report alone, and a batch written several to a statement.
  ASSERT_TRUE(db_->RecordReport(plain).insert.ok());
  std::vector<models::AgentMetrics> many(130, plain);
  record(many, std::vector<int64_t>(130, kT0));
  EXPECT_EQ(count("metrics"), 131);
  EXPECT_EQ(seriesRows(), 0);
  EXPECT_EQ(read(DB::SeriesKind::kDisk, {kT0 - 10, kT0 + 10}), "");
}

TEST_F(SeriesTest, StoresEveryEntryAndReadsItBackRaw) {
  open();
  // 70 reports in one batch: most go through the statements of several rows, the rest one
  // by one; both write their series.
  std::vector<models::AgentMetrics> reports;
  std::vector<int64_t> at;
  for (int64_t i = 0; i < 70; ++i) {
    reports.push_back(hostReport(i % 2 == 0 ? "a" : "b", i));
    at.push_back(kT0 + i * 10);
  }
  record(reports, at);
  EXPECT_EQ(count("disk_samples"), 140);
  EXPECT_EQ(count("container_samples"), 140);
  EXPECT_EQ(count("series_items"), 2 * (2 + 1 + 1 + 2));

  const DB::HistoryQuery q{kT0, kT0 + 20};
  EXPECT_EQ(read(DB::SeriesKind::kDisk, q),
            "/@1700002800:900,1000,100\n/@1700002820:898,1000,102\n"
            "/srv@1700002800:5000,6000,0\n/srv@1700002820:5000,6000,20\n");
  EXPECT_EQ(read(DB::SeriesKind::kInterface, q),
            "eth0@1700002800:0,0\neth0@1700002820:2000,4000\n");
  EXPECT_EQ(read(DB::SeriesKind::kDevice, q, "b"), "sda@1700002810:512,4096\n");
  // Sorted by name: the id of the nameless one ("cgroup-x") before "nginx".
  EXPECT_EQ(read(DB::SeriesKind::kContainer, {kT0, kT0}),
            "cgroup-x@1700002800:null,null,7,8\nnginx@1700002800:1.5r,1048576,null,null\n");
  // The details of the latest report.
  EXPECT_EQ(count("series_items WHERE kind = 'disk' AND name = '/srv' AND device = '/dev/sdb1' "
                  "AND fstype = 'xfs'"),
            2);
  EXPECT_EQ(count("series_items WHERE kind = 'container' AND name = 'nginx' AND container_id = "
                  "'abc123def456' AND runtime = 'docker'"),
            2);
  // Other agents and windows see nothing of these.
  EXPECT_EQ(read(DB::SeriesKind::kDisk, q, "c"), "");
  EXPECT_EQ(read(DB::SeriesKind::kDisk, {kT0 + 20, kT0}), "");
}

TEST_F(SeriesTest, ARefusedRowFailsOnlyItsReport) {
  // A batch of 70 agents holds one whose rows the file refuses: its report fails, every
  // other keeps its row and all its series. Refused in the first run's series, and in the
  // second run's history row, after the first run's series were written.
  const struct {
    const char* table;
    size_t bad;
  } cases[] = {{"container_samples", 10}, {"metrics", 66}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    db_.reset();
    if (raw_ != nullptr) sqlite3_close_v2(raw_);
    raw_ = nullptr;
    path_ = dir_ + "/" + c.table + ".db";
    open();
    std::vector<models::AgentMetrics> reports;
    std::vector<DB::ReportWrite> writes;
    for (int64_t i = 0; i < 70; ++i) {
      reports.push_back(hostReport(size_t(i) == c.bad ? "bad" : "h" + std::to_string(i), i));
    }
    // Every entry is known, and h0's disk was seen on another device: the batch's first
    // try (undone by the refused row) wrote the new one, which must not be taken as stored.
    std::vector<int64_t> before(70, kT0 - 10);
    record(reports, before);
    exec(std::string("CREATE TRIGGER no_bad BEFORE INSERT ON ") + c.table +
         " WHEN NEW.agent_id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    (*reports[0].Disks)[1].Device = "/dev/sdc1";
    for (const models::AgentMetrics& m : reports) writes.push_back({&m, kT0});
    const std::vector<DB::ReportStatus> out = db_->RecordReports(writes);
    ASSERT_EQ(out.size(), 70u);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_TRUE(out[i].upsert.ok()) << i;
      EXPECT_EQ(out[i].insert.ok(), i != c.bad) << i;
    }
    const std::string batch = " AND ts = " + std::to_string(kT0);
    const std::string others = " WHERE agent_id != 'bad'" + batch;
    EXPECT_EQ(count("metrics" + others), 69);
    EXPECT_EQ(count("disk_samples" + others), 69 * 2);
    EXPECT_EQ(count("interface_samples" + others), 69);
    EXPECT_EQ(count("device_samples" + others), 69);
    EXPECT_EQ(count("container_samples" + others), 69 * 2);
    EXPECT_EQ(count("container_samples WHERE item NOT IN (SELECT id FROM series_items)"), 0);
    EXPECT_EQ(read(DB::SeriesKind::kDevice, {kT0, kT0}, "h69"), "sda@1700002800:35328,282624\n");
    EXPECT_EQ(
        count("series_items WHERE agent_id = 'h0' AND name = '/srv' AND device = '/dev/sdc1'"), 1);
    // A later report with the first device again changes it back.
    record({hostReport("h0", 71)}, {kT0 + 10});
    EXPECT_EQ(
        count("series_items WHERE agent_id = 'h0' AND name = '/srv' AND device = '/dev/sdb1'"), 1);
  }
}

TEST_F(SeriesTest, PointsGiveTheSameFiguresFromRawRowsAndFromTiers) {
  open();
  // Two days of a report every 10 minutes.
  std::vector<models::AgentMetrics> reports;
  std::vector<int64_t> at;
  for (int64_t i = 0; i < 288; ++i) {
    reports.push_back(hostReport("a", i));
    at.push_back(kT0 + i * 600);
  }
  record(reports, at);
  // So few rows wait for the first read to roll them up, which a read of points does.
  EXPECT_EQ(count("disk_samples_5m"), 0);
  read(DB::SeriesKind::kDisk, {kT0, kT0 + 3599, DB::HistoryColumns::kDefault, 1});
  EXPECT_GT(count("disk_samples_5m"), 0);
  EXPECT_GT(count("disk_samples_1h"), 0);
  // Buckets of 5 minutes come from the 5-minute tier; with one report in each, the maximum
  // of a bucket is the report's value as stored, the same as the raw rows give.
  const int64_t end = kT0 + 2 * kDay - 1;
  const std::string raw = read(DB::SeriesKind::kContainer, {kT0, end});
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 2 * 288);
  EXPECT_EQ(read(DB::SeriesKind::kContainer,
                 {kT0, end, DB::HistoryColumns::kDefault, 576, DB::HistoryStat::kMax}),
            raw);
  EXPECT_EQ(read(DB::SeriesKind::kContainer,
                 {kT0, end, DB::HistoryColumns::kDefault, 576, DB::HistoryStat::kMin}),
            raw);
  // Hour-wide buckets from the 1h tier; 4-minute buckets from the raw rows.
  const std::string hours =
      read(DB::SeriesKind::kInterface, {kT0, end, DB::HistoryColumns::kDefault, 48});
  EXPECT_EQ(std::count(hours.begin(), hours.end(), '\n'), 48);
  const std::string minutes =
      read(DB::SeriesKind::kInterface, {kT0, end, DB::HistoryColumns::kDefault, 720});
  EXPECT_EQ(std::count(minutes.begin(), minutes.end(), '\n'), 288);
  // The mean of the first hour's six reports: used 100..105 on "/".
  const std::string mean =
      read(DB::SeriesKind::kDisk, {kT0, kT0 + 3599, DB::HistoryColumns::kDefault, 1});
  EXPECT_EQ(mean, "/@1700002800:897.5r,1000r,102.5r\n/srv@1700002800:5000r,6000r,25r\n");
  const std::string maxima =
      read(DB::SeriesKind::kDisk,
           {kT0, kT0 + 3599, DB::HistoryColumns::kDefault, 1, DB::HistoryStat::kMax});
  EXPECT_EQ(maxima, "/@1700002800:900,1000,105\n/srv@1700002800:5000,6000,50\n");
}

TEST_F(SeriesTest, PruneDropsOldRowsTiersAndEntriesLeftWithout) {
  open();
  const int64_t now = kT0 + 400 * kDay;
  // An old report of every entry, and a recent one without the "/srv" disk and the
  // containers.
  models::AgentMetrics recent = hostReport("a", 1);
  recent.Disks->pop_back();
  recent.Containers.reset();
  record({hostReport("a", 0), recent}, {now - 380 * kDay, now - kDay});
  ASSERT_TRUE(db_->PruneOldMetrics(30, now).ok());
  // The old raw rows went; their tier rows are older than the tiers' 365 days too, so the
  // entries seen only then went with them.
  EXPECT_EQ(count("disk_samples"), 1);
  EXPECT_EQ(count("disk_samples_1h"), 1);
  EXPECT_EQ(count("series_items WHERE kind = 'disk'"), 1);
  EXPECT_EQ(count("series_items WHERE kind = 'container'"), 0);
  EXPECT_EQ(count("container_samples") + count("container_samples_5m"), 0);
  EXPECT_EQ(read(DB::SeriesKind::kDisk, {0, now}), "/@1734476400:899,1000,101\n");

  // Rows older than the raw retention but inside the tiers' stay in the tiers and answer
  // coarse reads.
  record({hostReport("a", 2)}, {now - 40 * kDay});
  ASSERT_TRUE(db_->PruneOldMetrics(30, now).ok());
  EXPECT_EQ(count("disk_samples"), 1);
  EXPECT_EQ(count("interface_samples_1h"), 2);
  const std::string coarse =
      read(DB::SeriesKind::kInterface, {now - 60 * kDay, now, DB::HistoryColumns::kDefault, 60});
  EXPECT_EQ(std::count(coarse.begin(), coarse.end(), '\n'), 2);
  // and finer ones from the 5-minute steps, there being no raw row that far back.
  const int64_t old = now - 40 * kDay;
  EXPECT_EQ(read(DB::SeriesKind::kInterface,
                 {old - 600, old + 599, DB::HistoryColumns::kDefault, 10, DB::HistoryStat::kMax}),
            "eth0@" + std::to_string(old) + ":2000,4000\n");
  // Steps and raw rows in one read: the old step, then the recent report's row.
  const std::string both =
      read(DB::SeriesKind::kInterface,
           {old - 600, now, DB::HistoryColumns::kDefault, 20000, DB::HistoryStat::kMax});
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
  EXPECT_NE(both.find(":2000,4000\neth0@"), std::string::npos) << both;
  EXPECT_TRUE(both.ends_with(":1000,2000\n")) << both;
  // A retention below a day keeps every raw row.
  record({hostReport("a", 3)}, {now - 35 * kDay});
  ASSERT_TRUE(db_->PruneOldMetrics(0, now).ok());
  EXPECT_EQ(count("disk_samples"), 3);
}

TEST_F(SeriesTest, PruneTakesAnOldBacklogLargerThanItsStepsWhole) {
  open();
  const int64_t now = kT0 + 400 * kDay;
  // 64 disks in each of 50 old reports: 3,200 raw rows of one agent and kind to delete, more
  // than one step of the prune takes.
  models::AgentMetrics big = hostReport("a", 0);
  big.Disks->clear();
  for (int d = 0; d < 64; ++d) {
    big.Disks->push_back({"/d" + std::to_string(d), "/dev/x" + std::to_string(d), "ext4", 1, 2, 3});
  }
  std::vector<models::AgentMetrics> reports(50, big);
  std::vector<int64_t> at;
  for (int i = 0; i < 50; ++i) at.push_back(now - 40 * kDay + 5 * i);
  reports.push_back(hostReport("a", 1));
  at.push_back(now - kDay);
  record(reports, at);
  ASSERT_EQ(count("disk_samples"), 50 * 64 + 2);
  ASSERT_TRUE(db_->PruneOldMetrics(30, now).ok());
  EXPECT_EQ(count("disk_samples"), 2);
}

TEST_F(SeriesTest, DeleteAgentRemovesItsSeriesOnly) {
  open();
  record({hostReport("a", 1), hostReport("b", 1)}, {kT0, kT0});
  // A read of points puts every kind's rows into the tiers.
  read(DB::SeriesKind::kDisk, {kT0, kT0 + 3599, DB::HistoryColumns::kDefault, 1});
  ASSERT_TRUE(db_->DeleteAgent("a").ok());
  EXPECT_EQ(count("series_items WHERE agent_id = 'a'"), 0);
  EXPECT_EQ(read(DB::SeriesKind::kDisk, {kT0, kT0}, "a"), "");
  EXPECT_EQ(read(DB::SeriesKind::kDisk, {kT0, kT0}, "b"),
            "/@1700002800:899,1000,101\n/srv@1700002800:5000,6000,10\n");
  for (const internal::SeriesTable& t : internal::SeriesTables()) {
    const std::string table(t.table);
    for (const std::string& name : {table, table + "_5m", table + "_1h"}) {
      EXPECT_EQ(count(name + " WHERE item NOT IN (SELECT id FROM series_items)"), 0) << name;
      EXPECT_GT(count(name), 0) << name;
    }
  }
  // A later report of the deleted agent starts afresh.
  record({hostReport("a", 5)}, {kT0 + 60});
  EXPECT_EQ(read(DB::SeriesKind::kDevice, {0, kT0 + 60}, "a"), "sda@1700002860:2560,20480\n");
}

TEST_F(SeriesTest, AFileFromBeforeTheSeriesOpensAndTakesThem) {
  // The file as builds before these tables left it: the schema script and a history row.
  exec(std::string(internal::kSchema));
  exec("INSERT INTO agents (id, hostname, status, last_seen) VALUES ('a', 'a', 'online', 1)");
  exec("INSERT INTO metrics (agent_id, ts, cpu_percent) VALUES ('a', 1700002800, 12.5)");
  sqlite3_close_v2(raw_);
  raw_ = nullptr;
  open();
  EXPECT_EQ(seriesRows(), 0);
  EXPECT_EQ(count("metrics WHERE cpu_percent = 12.5"), 1);
  record({hostReport("a", 1)}, {kT0 + 5});
  EXPECT_EQ(read(DB::SeriesKind::kInterface, {kT0, kT0 + 10}), "eth0@1700002805:1000,2000\n");
  // Opening again changes nothing.
  open();
  EXPECT_EQ(count("interface_samples"), 1);
}

}  // namespace
}  // namespace tallowmarch::db

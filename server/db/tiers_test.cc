// The rollup tiers against the raw rows they are built from, on a real file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "server/db/columns.h"
#include "server/db/db.h"
#include "server/db/db_internal.h"
#include "server/db/testing/db_fixture.h"

namespace tallowmarch::db {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
// An hour boundary, so that steps and buckets line up where a case wants them to.
constexpr int64_t kT0 = 1'700'002'800;
static_assert(kT0 % kHour == 0);

class TiersTest : public dbtesting::DBTest {
 protected:
  // Every row of sql, columns joined by "|", rows by "\n"; NULL reads "NULL", reals in %.17g.
  std::string dump(const std::string& sql) {
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(raw());
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) out += "|";
        out += cell(sqlite3_column_value(stmt, i));
      }
      out += "\n";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  static std::string cell(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER:
        return "i" + std::to_string(sqlite3_value_int64(v));
      case SQLITE_FLOAT: {
        char buf[40];
        snprintf(buf, sizeof(buf), "r%.17g", sqlite3_value_double(v));
        return buf;
      }
      case SQLITE_NULL:
        return "NULL";
      default:
        return reinterpret_cast<const char*>(sqlite3_value_text(v));
    }
  }
  // A read through the handle in the same form as dump: ts first, then the values in the
  // order of HistoryKeys without ts.
  std::string read(const DB::HistoryQuery& q, const std::string& agent = "a") {
    std::string out;
    const std::span<const std::string_view> keys = DB::HistoryKeys(q.columns);
    Result<int64_t> n =
        db_->ScanMetricsHistory(agent, q, [&](std::span<const models::SQLValue> row) {
          std::string ts, rest;
          for (size_t i = 0; i < row.size(); ++i) {
            std::string text;
            if (const int64_t* v = std::get_if<int64_t>(&row[i])) {
              text = "i" + std::to_string(*v);
            } else if (const double* d = std::get_if<double>(&row[i])) {
              char buf[40];
              snprintf(buf, sizeof(buf), "r%.17g", *d);
              text = buf;
            } else {
              text = "NULL";
            }
            if (keys[i] == "ts") {
              ts = text;
            } else {
              rest += "|" + text;
            }
          }
          out += ts + rest + "\n";
        });
    EXPECT_TRUE(n.ok()) << n.error().message();
    return out;
  }

  // Reports of agents a and b every 7 seconds over `seconds` from start, in batches of
  // `batch`: nulls in some columns, integer values in the REAL column cpu_percent, a
  // disk-health block only now and then.
  void write(int64_t start, int64_t seconds, size_t batch = 100) {
    std::vector<models::AgentMetrics> reports;
    std::vector<DB::ReportWrite> writes;
    reports.reserve(static_cast<size_t>(seconds));
    int64_t i = 0;
    for (int64_t t = start; t < start + seconds; t += 7, ++i) {
      models::AgentMetrics m;
      m.Hostname = i % 3 == 0 ? "b" : "a";
      if (i % 5 != 0) m.CPUPercent = i % 2 == 0 ? static_cast<double>(i % 100) : i % 100 + 0.5;
      m.MemoryUsed = 4'000'000'000 + i * 4096;
      if (i % 4 != 0) m.MemoryTotal = 8'000'000'000;
      m.HDDUsed = i * 3;
      if (i % 9 == 0) m.Smart = models::SmartMetrics{i % 2 == 0, 30 + i % 5, 0, i, 3};
      if (i % 3 != 1) m.Load = models::LoadAverage{0.25 * (i % 8), 1.5, 0.125 * (i % 5)};
      if (i % 2 == 0) m.Swap = models::SwapMetrics{i * 4096, int64_t{1} << 31};
      reports.push_back(std::move(m));
      writes.push_back(DB::ReportWrite{nullptr, t});
    }
    for (size_t k = 0; k < writes.size(); ++k) writes[k].report = &reports[k];
    for (size_t k = 0; k < writes.size(); k += batch) {
      const size_t n = std::min(batch, writes.size() - k);
      for (const DB::ReportStatus& st :
           db_->RecordReports(std::span<const DB::ReportWrite>(writes.data() + k, n))) {
        ASSERT_TRUE(st.upsert.ok() && st.insert.ok());
      }
    }
  }

  // The tier's rows, and the same aggregates computed from the raw rows.
  std::string tierRows(const internal::Tier& t) {
    std::string cols;
    for (const internal::TierColumn& c : internal::TierColumns()) cols += ", " + c.name;
    return dump(std::string("SELECT agent_id, ts") + cols + " FROM " + t.table +
                " ORDER BY agent_id, ts");
  }
  std::string rawAggregates(const internal::Tier& t) {
    const std::string step = std::to_string(t.step);
    std::string cols;
    for (const internal::Measure& m : internal::kMeasures) {
      const std::string c(m.name);
      cols += ", count(" + c + "), total(" + c + "), min(" + c + "), max(" + c + ")";
    }
    return dump("SELECT agent_id, ts - ((ts % " + step + ") + " + step + ") % " + step + cols +
                " FROM metrics GROUP BY 1, 2 ORDER BY 1, 2");
  }
  // Once rolled up: a batch leaves its rows behind the mark until enough wait.
  void expectTiersEqualRaw() {
    finishBackfill();
    for (const internal::Tier& t : internal::kTiers) {
      SCOPED_TRACE(t.table);
      const std::string rows = tierRows(t);
      EXPECT_FALSE(rows.empty());
      EXPECT_EQ(rows, rawAggregates(t));
    }
  }
  void finishBackfill() {
    for (int i = 0; i < 10000; ++i) {
      Result<bool> more = db_->RollupStep();
      ASSERT_TRUE(more.ok()) << more.error().message();
      if (!more.value()) return;
    }
    FAIL() << "the backfill did not end";
  }
};

TEST_F(TiersTest, TheColumnListGivesTheTiersAndMatchesTheMetricsTable) {
  open();
  // Every measurement of the metrics table is in the list, in the order reads number them.
  std::string measures;
  for (const internal::Measure& m : internal::kMeasures) measures += std::string(m.name) + ",";
  EXPECT_EQ(measures,
            "cpu_percent,memory_used,memory_total,hdd_used,hdd_total,memory_free,hdd_free,uptime,"
            "network_rx,network_tx,temperature,smart_passed,smart_temp,smart_realloc,smart_hours,"
            "smart_wear,load1,load5,load15,swap_used,swap_total,");
  EXPECT_EQ(dump("SELECT count(*) FROM pragma_table_info('metrics') WHERE name NOT IN "
                 "('id', 'agent_id', 'ts')"),
            "i" + std::to_string(internal::kMeasureCount) + "\n");
  for (const internal::Measure& m : internal::kMeasures) {
    EXPECT_EQ(dump("SELECT count(*) FROM pragma_table_info('metrics') WHERE name = '" +
                   std::string(m.name) + "'"),
              "i1\n")
        << m.name;
  }
  // Four tier columns a measurement, and the tables have exactly them.
  std::string want = "agent_id,ts,";
  for (const internal::TierColumn& c : internal::TierColumns()) want += c.name + ",";
  EXPECT_EQ(internal::TierColumns().size(), 4 * internal::kMeasureCount);
  for (const internal::Tier& t : internal::kTiers) {
    EXPECT_EQ(dump(std::string("SELECT group_concat(name, ',') || ',' FROM pragma_table_info('") +
                   t.table + "')"),
              want.substr(0, want.size() - 1) + ",\n");
  }
}

// Every column of the list, from a report to the stored row, the history read under its
// own key, and the tiers: a column added to the list with a wrong accessor, type or name
// shows here.
TEST_F(TiersTest, EveryColumnOfTheListRoundTripsFromAReportToTheHistoryAndTheTiers) {
  open();
  // Every field of the report distinct; the other report lacks every value (and the block).
  models::AgentMetrics full;
  full.Hostname = "a";
  full.CPUPercent = 12.5;
  full.MemoryUsed = 101;
  full.MemoryTotal = 102;
  full.HDDUsed = 103;
  full.HDDTotal = 104;
  full.MemoryFree = 105;
  full.HDDFree = 106;
  full.Uptime = 107;
  full.NetworkRX = 108;
  full.NetworkTX = 109;
  full.Temperature = 41.25;
  full.Smart = models::SmartMetrics{true, 42, 3, 9000, 7};
  full.Load = models::LoadAverage{0.5, 1.25, 2.75};
  full.Swap = models::SwapMetrics{110, 111};
  models::AgentMetrics empty;
  empty.Hostname = "a";
  // A run of reports written as one statement: the two in turn, a second apart.
  std::vector<DB::ReportWrite> batch;
  for (int64_t i = 0; i < 64; ++i) batch.push_back({i % 2 == 0 ? &full : &empty, kT0 + i});
  for (const DB::ReportStatus& st : db_->RecordReports(batch)) {
    ASSERT_TRUE(st.upsert.ok() && st.insert.ok());
  }
  auto text = [](const models::SQLValue& v) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) return "i" + std::to_string(*i);
    if (const double* d = std::get_if<double>(&v)) {
      char buf[40];
      snprintf(buf, sizeof(buf), "r%.17g", *d);
      return std::string(buf);
    }
    return std::string("NULL");
  };
  // The values of one read by key.
  auto byKey = [&](const DB::HistoryQuery& q) {
    std::vector<std::map<std::string, std::string>> out;
    const std::span<const std::string_view> keys = DB::HistoryKeys(q.columns);
    Result<int64_t> n = db_->ScanMetricsHistory("a", q, [&](std::span<const models::SQLValue> row) {
      std::map<std::string, std::string>& m = out.emplace_back();
      for (size_t i = 0; i < row.size(); ++i) m[std::string(keys[i])] = text(row[i]);
    });
    EXPECT_TRUE(n.ok()) << n.error().message();
    return out;
  };
  const auto raw = byKey({kT0, kT0 + 1, DB::HistoryColumns::kAll, 0});
  const auto defaults = byKey({kT0, kT0 + 1, DB::HistoryColumns::kDefault, 0});
  // One bucket of an hour: the one-hour tier's row.
  const auto mean = byKey({kT0, kT0 + kHour - 1, DB::HistoryColumns::kAll, 1});
  const auto max =
      byKey({kT0, kT0 + kHour - 1, DB::HistoryColumns::kAll, 1, DB::HistoryStat::kMax});
  ASSERT_EQ(raw.size(), 2u);
  ASSERT_EQ(defaults.size(), 2u);
  ASSERT_EQ(mean.size(), 1u);
  ASSERT_EQ(max.size(), 1u);
  EXPECT_EQ(raw[0].size(), internal::kMeasureCount + 1);
  EXPECT_EQ(defaults[0].size(), internal::kDefaultMeasures + 1);
  EXPECT_EQ(raw[0].at("ts"), "i" + std::to_string(kT0));
  for (size_t i = 0; i < internal::kMeasureCount; ++i) {
    const internal::Measure& m = internal::kMeasures[i];
    const std::string name(m.name);
    SCOPED_TRACE(name);
    const models::SQLValue value = m.value(full);
    ASSERT_FALSE(std::holds_alternative<std::monostate>(value)) << "the report sets every field";
    EXPECT_EQ(m.value(empty), models::SQLValue());
    // As stored, of the declared type, and read back under the column's name.
    EXPECT_EQ(dump("SELECT " + name + ", typeof(" + name + ") FROM metrics ORDER BY id LIMIT 2"),
              text(value) + "|" + (m.type == "REAL" ? "real" : "integer") + "\nNULL|null\n");
    EXPECT_EQ(dump("SELECT type FROM pragma_table_info('metrics') WHERE name = '" + name + "'"),
              std::string(m.type) + "\n");
    EXPECT_EQ(raw[0].at(name), text(value));
    EXPECT_EQ(raw[1].at(name), "NULL");
    EXPECT_EQ(defaults[0].count(name), i < internal::kDefaultMeasures ? 1u : 0u);
    if (i < internal::kDefaultMeasures) {
      EXPECT_EQ(defaults[0].at(name), text(value));
    }
    // The tiers count the one value: its mean is it as a real, its maximum it as stored.
    const double asReal = std::holds_alternative<double>(value)
                              ? std::get<double>(value)
                              : static_cast<double>(std::get<int64_t>(value));
    EXPECT_EQ(mean[0].at(name), text(models::SQLValue(asReal)));
    EXPECT_EQ(max[0].at(name), text(value));
  }
}

// An older file whose metrics table lacks the list's last measurements (as if they had been
// added to the list since): opening it appends them in the list's order, the rows already
// stored read NULL there, and new reports fill them.
TEST_F(TiersTest, AMeasurementAddedToTheListIsAppendedToAnOlderMetricsTable) {
  open();
  db_.reset();
  const internal::Measure& last = internal::kMeasures[internal::kMeasureCount - 1];
  const internal::Measure& before = internal::kMeasures[internal::kMeasureCount - 2];
  exec("ALTER TABLE metrics DROP COLUMN " + std::string(last.name) +
       "; ALTER TABLE metrics DROP COLUMN " + std::string(before.name) +
       "; INSERT INTO metrics (agent_id, ts, cpu_percent) VALUES ('a', " + std::to_string(kT0) +
       ", 1.5)");
  open();
  EXPECT_EQ(dump("SELECT group_concat(name, ',') FROM (SELECT name FROM "
                 "pragma_table_info('metrics') ORDER BY cid DESC LIMIT 2)"),
            std::string(last.name) + "," + std::string(before.name) + "\n");
  write(kT0 + 10, 100);
  EXPECT_EQ(
      dump("SELECT " + std::string(last.name) + " FROM metrics WHERE ts = " + std::to_string(kT0)),
      "NULL\n");
  EXPECT_NE(dump("SELECT count(" + std::string(last.name) + ") FROM metrics"), "i0\n");
  expectTiersEqualRaw();
  // Opening it again changes nothing more.
  const std::string schema = dump("SELECT sql FROM sqlite_master WHERE name = 'metrics'");
  open();
  EXPECT_EQ(dump("SELECT sql FROM sqlite_master WHERE name = 'metrics'"), schema);
}

TEST_F(TiersTest, AMeasurementAddedToTheListGetsItsColumnsInAnOlderFile) {
  // A file whose tier tables lack the last measurement's columns (as if it had been added
  // to the list since): opening it appends them and the tiers fill them.
  open();
  db_.reset();
  const std::string last(internal::kMeasures[internal::kMeasureCount - 1].name);
  for (const internal::Tier& t : internal::kTiers) {
    for (const char* suffix : {"_n", "_sum", "_min", "_max"}) {
      exec(std::string("ALTER TABLE ") + t.table + " DROP COLUMN " + last + suffix);
    }
  }
  open();
  write(kT0, 900);
  expectTiersEqualRaw();
}

TEST_F(TiersTest, TiersEqualTheAggregatesOfTheRawRows) {
  open();
  // Batches of several sizes, a step's rows spread over several batches, and rows stored by
  // another program, which the next batch rolls up.
  write(kT0 - 1000, 2 * kHour + 77, 1);
  write(kT0 + 3 * kHour, kHour, 37);
  exec("INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used) VALUES ('a', " +
       std::to_string(kT0 + 5 * kHour + 1) + ", 42, NULL), ('c', " +
       std::to_string(kT0 + 5 * kHour + 2) + ", NULL, 7)");
  write(kT0 + 5 * kHour + 10, 30, 2);
  expectTiersEqualRaw();
  // An integer in the REAL column is a real in the tiers as in the raw rows; an extreme of
  // an integer column stays an integer, and a column without values has none.
  EXPECT_EQ(dump("SELECT typeof(cpu_percent_min), typeof(memory_used_max) FROM metrics_5m "
                 "WHERE agent_id = 'c'"),
            "null|integer\n");
  EXPECT_EQ(dump("SELECT DISTINCT typeof(cpu_percent_min) FROM metrics_5m WHERE cpu_percent_n > 0"),
            "real\n");
}

TEST_F(TiersTest, PointsReadTheTiersWithTheRawBucketRules) {
  open();
  write(kT0, 2 * kDay);
  // The last batches' rows wait behind the mark (a batch rolls up once enough wait): the
  // reads below must count them all the same.
  ASSERT_NE(dump("SELECT raw_id FROM rollup_mark"), dump("SELECT max(id) FROM metrics"));
  using C = DB::HistoryColumns;
  using S = DB::HistoryStat;
  struct Case {
    std::string what;
    int64_t from, to, points;
  };
  const Case cases[] = {
      {"hour buckets from the hour tier", kT0, kT0 + kDay - 1, 24},
      {"5-minute buckets from the 5-minute tier", kT0, kT0 + kDay - 1, 288},
      {"15-minute buckets from the 5-minute tier", kT0 + kHour, kT0 + kDay + kHour - 1, 96},
      {"two days in hours", kT0, kT0 + 2 * kDay - 1, 48},
      {"finer than every tier: raw rows", kT0, kT0 + kDay - 1, 1000},
  };
  for (const Case& c : cases) {
    for (S stat : {S::kMean, S::kMin, S::kMax}) {
      for (C columns : {C::kDefault, C::kAll}) {
        SCOPED_TRACE(c.what + " stat " + std::to_string(static_cast<int>(stat)) +
                     (columns == C::kAll ? " all" : ""));
        const uint64_t width = *DB::BucketWidth(c.from, c.to, c.points);
        // The same buckets computed from the raw rows by SQL.
        const char* fn = stat == S::kMean ? "avg" : stat == S::kMin ? "min" : "max";
        std::string cols;
        for (std::string_view k : DB::HistoryKeys(columns)) {
          if (k != "ts") cols += std::string(", ") + fn + "(" + std::string(k) + ")";
        }
        const std::string want =
            dump("SELECT " + std::to_string(c.from) + " + ((ts - " + std::to_string(c.from) +
                 ") / " + std::to_string(width) + ") * " + std::to_string(width) + cols +
                 " FROM metrics WHERE agent_id = 'a' AND ts BETWEEN " + std::to_string(c.from) +
                 " AND " + std::to_string(c.to) + " GROUP BY 1 ORDER BY 1");
        EXPECT_EQ(read({c.from, c.to, columns, c.points, stat}), want);
      }
    }
  }
  // A bucket edge inside a step: the step counts in the bucket its start falls in.
  const int64_t from = kT0 + 100;
  const int64_t to = kT0 + 100 + 1200 - 1;  // 2 buckets of 600 s
  EXPECT_EQ(read({from, to, C::kDefault, 2}),
            dump("SELECT " + std::to_string(from) + " + ((ts - ts % 300 - " + std::to_string(from) +
                 ") / 600) * 600, avg(cpu_percent), avg(hdd_total), avg(hdd_used), "
                 "avg(memory_total), avg(memory_used) FROM metrics WHERE agent_id = 'a' AND "
                 "ts - ts % 300 BETWEEN " +
                 std::to_string(from) + " AND " + std::to_string(to) + " GROUP BY 1 ORDER BY 1"));
  // Without points the raw rows, as ever.
  EXPECT_EQ(read({kT0, kT0 + 100, C::kDefault, 0}),
            dump("SELECT ts, cpu_percent, hdd_total, hdd_used, memory_total, memory_used FROM "
                 "metrics WHERE agent_id = 'a' AND ts BETWEEN " +
                 std::to_string(kT0) + " AND " + std::to_string(kT0 + 100) + " ORDER BY ts"));
}

TEST_F(TiersTest, PruneAndDeletionCoverTheTiersAndOldWindowsAnswerFromThem) {
  DB& db = open();
  write(kT0, 3 * kDay);
  const int64_t now = kT0 + 3 * kDay;
  ASSERT_TRUE(db.SetRollupRetentionDays(2).ok());
  // Raw rows kept one day, tiers two.
  ASSERT_TRUE(db.PruneOldMetrics(1, now).ok());
  const std::string rawCut = std::to_string(now - kDay);
  const std::string tierCut = std::to_string(now - 2 * kDay);
  EXPECT_EQ(dump("SELECT count(*) FROM metrics WHERE ts < " + rawCut), "i0\n");
  for (const internal::Tier& t : internal::kTiers) {
    EXPECT_EQ(dump(std::string("SELECT count(*) FROM ") + t.table + " WHERE ts < " + tierCut),
              "i0\n");
    EXPECT_NE(dump(std::string("SELECT count(*) FROM ") + t.table + " WHERE ts < " + rawCut),
              "i0\n");
  }
  // A window reaching past the raw rows: hours from the tier, and finer buckets from the
  // 5-minute steps before the oldest raw row, then the raw rows.
  const int64_t from = now - 2 * kDay;
  EXPECT_EQ(read({from, now - 1, DB::HistoryColumns::kDefault, 48}),
            dump("SELECT " + std::to_string(from) + " + ((ts - " + std::to_string(from) +
                 ") / 3600) * 3600, sum(cpu_percent_sum) / sum(cpu_percent_n), "
                 "sum(hdd_total_sum) / nullif(sum(hdd_total_n), 0), sum(hdd_used_sum) / "
                 "sum(hdd_used_n), sum(memory_total_sum) / sum(memory_total_n), "
                 "sum(memory_used_sum) / sum(memory_used_n) FROM metrics_1h WHERE agent_id = "
                 "'a' AND ts >= " +
                 std::to_string(from) + " GROUP BY 1 ORDER BY 1"));
  const std::string fine = read({from, now - 1, DB::HistoryColumns::kDefault, 1000});
  EXPECT_EQ(fine.substr(0, fine.find('|')), "i" + std::to_string(from));
  EXPECT_NE(fine.find("i" + rawCut.substr(0, 6)), std::string::npos);

  ASSERT_TRUE(db.DeleteAgent("a").ok());
  for (const internal::Tier& t : internal::kTiers) {
    EXPECT_EQ(dump(std::string("SELECT count(*) FROM ") + t.table + " WHERE agent_id = 'a'"),
              "i0\n");
    EXPECT_NE(dump(std::string("SELECT count(*) FROM ") + t.table + " WHERE agent_id = 'b'"),
              "i0\n");
  }
}

// The steps of the rows written last are held in memory until they are written: whatever
// comes between a batch and that write, the tiers end up with every row once.
TEST_F(TiersTest, StepsHeldInMemoryCountEveryRowOnce) {
  struct Case {
    std::string what;
    std::function<void(DB&)> between;
  };
  int64_t start = kT0;
  const Case cases[] = {
      {"another handle on the file rolls the rows up",
       [&](DB&) {
         Result<std::unique_ptr<DB>> other = Open(path_);
         ASSERT_TRUE(other.ok()) << other.error().message();
         for (int i = 0; i < 100; ++i) {
           Result<bool> more = other.value()->RollupStep();
           ASSERT_TRUE(more.ok()) << more.error().message();
           if (!more.value()) break;
         }
       }},
      {"the agent deleted",
       [&](DB& db) {
         ASSERT_TRUE(db.DeleteAgent("b").ok());
         EXPECT_EQ(dump("SELECT count(*) FROM metrics_5m WHERE agent_id = 'b'"), "i0\n");
       }},
      {"a batch that fails and goes again report by report",
       [&](DB& db) {
         exec(
             "CREATE TRIGGER refuse BEFORE INSERT ON metrics WHEN NEW.agent_id = 'no' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
         models::AgentMetrics a, no;
         a.Hostname = "a";
         a.CPUPercent = 3;
         no.Hostname = "no";
         const std::vector<DB::ReportWrite> w = {
             {&a, start + 1000}, {&no, start + 1000}, {&a, start + 1001}};
         const std::vector<DB::ReportStatus> st = db.RecordReports(w);
         EXPECT_TRUE(st[0].insert.ok() && st[2].insert.ok());
         EXPECT_FALSE(st[1].insert.ok());
       }},
      {"a trigger that writes a row beside a batch's",
       [&](DB& db) {
         exec(
             "CREATE TRIGGER echo AFTER INSERT ON agents WHEN NEW.id = 'e' BEGIN INSERT INTO "
             "metrics (agent_id, ts, cpu_percent) VALUES ('a', NEW.last_seen, 77); END");
         models::AgentMetrics e;
         e.Hostname = "e";
         const DB::ReportWrite w{&e, start + 1000};
         EXPECT_TRUE(db.RecordReports(std::span<const DB::ReportWrite>(&w, 1)).front().insert.ok());
       }},
      {"a batch of rows behind the mark",
       [&](DB&) {
         exec("INSERT INTO metrics (agent_id, ts, cpu_percent) VALUES ('a', " +
              std::to_string(start + 1002) + ", 8)");
       }},
  };
  DB& db = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(start, 900, 40);
    c.between(db);
    write(start + 1100, 900, 40);
    expectTiersEqualRaw();
    start += 10000;
  }
}

// A batch whose commit fails (a reader holds the rollback journal's lock) leaves nothing of
// its rows in the steps held in memory, and the next batches go on.
TEST_F(TiersTest, ABatchWhoseCommitFailsLeavesNothingOfItInTheTiers) {
  Result<std::unique_ptr<DB>> r = internal::DBAccess::Open(path_, 0, "DELETE");
  ASSERT_TRUE(r.ok()) << r.error().message();
  db_ = std::move(r).value();
  write(kT0, 300, 20);
  bool reading = false;
  internal::DBAccess::BeforeBatchCommit(*db_, [&] {
    if (reading) return;
    reading = true;
    exec("BEGIN; SELECT count(*) FROM agents;");
  });
  models::AgentMetrics m;
  m.Hostname = "a";
  m.CPUPercent = 1000;
  const DB::ReportWrite w{&m, kT0 + 301};
  EXPECT_FALSE(db_->RecordReports(std::span<const DB::ReportWrite>(&w, 1)).front().insert.ok());
  internal::DBAccess::BeforeBatchCommit(*db_, nullptr);
  exec("COMMIT");
  EXPECT_EQ(dump("SELECT count(*) FROM metrics WHERE cpu_percent = 1000"), "i0\n");
  write(kT0 + 302, 300, 20);
  expectTiersEqualRaw();
}

TEST_F(TiersTest, ARestartInsideAStepLosesNothingOfIt) {
  open();
  write(kT0, 100, 3);
  open();  // the handle closed and opened again in the middle of a step
  write(kT0 + 100, 100, 3);
  open();
  write(kT0 + 200, 99, 1);
  expectTiersEqualRaw();
  EXPECT_EQ(dump("SELECT count(*) FROM metrics_5m WHERE ts = " + std::to_string(kT0)), "i2\n");
}

TEST_F(TiersTest, AnOldFileIsBackfilledAndRepliesWithoutPointsStayTheSame) {
  // Today's schema without tiers, with history written straight into it.
  exec(std::string(internal::kSchema) +
       "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 9999) "
       "INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_total, hdd_used, "
       "hdd_total) SELECT CASE x % 4 WHEN 0 THEN 'b' ELSE 'a' END, " +
       std::to_string(kT0) +
       " + x * 5, CASE WHEN x % 6 = 0 THEN NULL ELSE x % 100 END, 4000000000 + x, "
       "8000000000, x * 3, CASE WHEN x % 2 = 0 THEN NULL ELSE 500000000000 END FROM n;");
  const std::string plain =
      "SELECT ts, cpu_percent, hdd_total, hdd_used, memory_total, "
      "memory_used FROM metrics WHERE agent_id = 'a' ORDER BY ts";
  const std::string before = dump(plain);
  open();
  finishBackfill();
  expectTiersEqualRaw();
  EXPECT_EQ(read({kT0, kT0 + 50000, DB::HistoryColumns::kDefault, 0}), before);
  EXPECT_EQ(dump(plain), before);
}

}  // namespace
}  // namespace tallowmarch::db

// Long windows through the storage: one agent's history at one row per --step seconds (5)
// for --days days (365) is written straight into a new file in --dir (on the server's
// disk), rolled up into the tiers by the same bounded steps the backfill takes (their
// longest hold is printed), and the raw rows older than --raw-days (30) pruned (the prune's
// longest hold is printed too). Then each window is read --reps times (20) through
// DB::ScanMetricsHistory, as the history endpoint reads it, and the p50 and max in
// microseconds printed, one key=value line per window, with the file's bytes per stored
// report.
//
//   tier_read --dir /var/tmp/tr [--days 365] [--raw-days 30] [--step 5] [--reps 20]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common.h"
#include "server/db/db.h"
#include "server/db/db_internal.h"

namespace tallowmarch::bench {
namespace {

void execOrDie(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    Die(std::string("sqlite: ") + (err ? err : "?"));
  }
}

int run(int argc, char** argv) {
  Args args(argc, argv);
  const std::string dir = args.Get("dir", "");
  const int64_t days = args.GetInt("days", 365);
  const int64_t rawDays = args.GetInt("raw-days", 30);
  const int64_t step = args.GetInt("step", 5);
  const int reps = static_cast<int>(args.GetInt("reps", 20));
  if (dir.empty() || days < 1 || rawDays < 1 || step < 1 || reps < 1) Die("bad arguments");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/tier_read.db";
  for (const char* s : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + s);

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t start = now - days * 86400;
  const int64_t rows = days * 86400 / step;
  {
    Result<std::unique_ptr<db::DB>> opened = db::Open(path);
    if (!opened.ok()) Die(opened.error().message());
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) Die("open");
  // The rows the load generator's reports would give, every measurement filled.
  execOrDie(raw,
            "BEGIN; WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                std::to_string(rows - 1) +
                ") INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_free, "
                "memory_total, hdd_used, hdd_free, hdd_total, uptime, network_rx, network_tx, "
                "temperature, smart_passed, smart_temp, smart_realloc, smart_hours, smart_wear) "
                "SELECT 'bench-agent-0000', " +
                std::to_string(start) + " + x * " + std::to_string(step) +
                ", (x % 1000) / 10.0, 4000000000 + (x % 5000) * 4096, 4000000000 - (x % 5000) "
                "* 4096, 8000000000, 200000000000 + x * 100, 300000000000 - x * 100, "
                "500000000000, x * 5, x * 15000, x * 9000, 40 + (x % 200) / 10.0, 1, 35, 0, "
                "1000 + x / 720, 3 FROM n; COMMIT;");
  sqlite3_close(raw);

  Result<std::unique_ptr<db::DB>> opened = db::Open(path);
  if (!opened.ok()) Die(opened.error().message());
  db::DB& database = *opened.value();
  // The backfill runs on its own thread from the open; stepping here as well is safe and
  // times the steps.
  int64_t longestStepUs = 0;
  for (;;) {
    const int64_t t0 = NowNs();
    Result<bool> more = database.RollupStep();
    longestStepUs = std::max(longestStepUs, (NowNs() - t0) / 1000);
    if (!more.ok()) Die(more.error().message());
    if (!more.value()) break;
  }
  const int64_t p0 = NowNs();
  if (Status s = database.PruneOldMetrics(rawDays, now); !s.ok()) Die(s.error().message());
  const int64_t pruneMs = (NowNs() - p0) / 1'000'000;

  // The pages in use (a prune leaves free pages in the file for later rows).
  int64_t bytes = 0;
  {
    sqlite3* probe = nullptr;
    if (sqlite3_open(path.c_str(), &probe) != SQLITE_OK) Die("open");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(probe,
                           "SELECT (SELECT page_count FROM pragma_page_count) - (SELECT "
                           "freelist_count FROM pragma_freelist_count), (SELECT page_size FROM "
                           "pragma_page_size)",
                           -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      bytes = sqlite3_column_int64(stmt, 0) * sqlite3_column_int64(stmt, 1);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(probe);
  }
  ResultLine setup;
  setup.Add("rows_written", rows);
  setup.Add("longest_rollup_step_us", longestStepUs);
  setup.Add("prune_ms", pruneMs);
  setup.Add("bytes_in_use", bytes);
  setup.Add("bytes_per_stored_report_raw_and_tiers",
            static_cast<double>(bytes) / static_cast<double>(rawDays * 86400 / step));
  setup.Print();

  struct Window {
    std::string name;
    int64_t seconds;
    int64_t points;
    db::DB::HistoryColumns columns;
  };
  const Window windows[] = {
      {"1d_raw", 86400, 0, db::DB::HistoryColumns::kDefault},
      {"7d_raw", 7 * 86400, 0, db::DB::HistoryColumns::kDefault},
      {"30d_raw", 30 * 86400, 0, db::DB::HistoryColumns::kDefault},
      {"1d_points1000", 86400, 1000, db::DB::HistoryColumns::kDefault},
      {"7d_points1000", 7 * 86400, 1000, db::DB::HistoryColumns::kDefault},
      {"30d_points1000", 30 * 86400, 1000, db::DB::HistoryColumns::kDefault},
      {"365d_points1000", 365 * 86400, 1000, db::DB::HistoryColumns::kDefault},
      {"365d_points1000_all", 365 * 86400, 1000, db::DB::HistoryColumns::kAll},
  };
  for (const Window& w : windows) {
    std::vector<int64_t> us;
    int64_t given = 0;
    for (int r = 0; r < reps; ++r) {
      db::DB::HistoryQuery q{now - w.seconds, now, w.columns, w.points};
      const int64_t t0 = NowNs();
      Result<int64_t> n = database.ScanMetricsHistory("bench-agent-0000", q,
                                                      [&](std::span<const models::SQLValue>) {});
      us.push_back((NowNs() - t0) / 1000);
      if (!n.ok()) Die(n.error().message());
      given = n.value();
    }
    Percentiles p = ComputePercentiles(us);
    ResultLine line;
    line.Add("window", w.name);
    line.Add("rows", given);
    line.Add("p50_us", p.p50);
    line.Add("max_us", p.max);
    line.Print();
  }
  return 0;
}

}  // namespace
}  // namespace tallowmarch::bench

int main(int argc, char** argv) { return tallowmarch::bench::run(argc, argv); }

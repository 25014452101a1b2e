// Micro-benchmark of the history endpoint on a real database file: one agent's day of
// rows (one every 5 s, 17,280 rows) and a week averaged into 1000 points, with three other
// agents reporting at the same pace so that one agent's rows are spread through the table.
// The record path (rows built as maps, then encoded) runs beside it for comparison.
//
//   history_read [--benchmark_repetitions=10 ...]   (Google Benchmark flags)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/http/http.h"
#include "server/db/db.h"
#include "server/handlers/metrics/metrics.h"
#include "server/models/models.h"

namespace {

using namespace tallowmarch;

constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kDay = 86400;
constexpr int64_t kWeek = 7 * kDay;

struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tm-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    const std::string path = dir + "/bench.db";
    auto opened = db::Open(path);
    if (!opened.ok()) std::abort();
    db = std::move(opened).value();
    sqlite3* c = nullptr;
    sqlite3_open(path.c_str(), &c);
    const std::string sql =
        "BEGIN; WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < " +
        std::to_string(kWeek / 5 * 4 - 1) +
        ") INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_free, "
        "memory_total, hdd_used, hdd_free, hdd_total, uptime, network_rx, network_tx, "
        "temperature) SELECT 'agent-' || (x % 4), " +
        std::to_string(kNow - kWeek) +
        " + (x / 4) * 5, (x % 1000) / 10.0 + 0.05, 4000000000 + x * 4096, 4000000000, "
        "8000000000 + x, 100000000000 + x, 400000000000, 500000000000, x * 5, x * 1500, "
        "x * 700, 45.5 + (x % 10) / 4.0 FROM n; COMMIT;";
    char* err = nullptr;
    if (sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "fixture: %s\n", err);
      std::abort();
    }
    sqlite3_close(c);
    handler = history::MetricsHistoryHandler(*db, clock);
  }
  ~Fixture() {
    db.reset();
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  std::unique_ptr<db::DB> db;
  ManualClock clock{kNow};
  http::Handler handler;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

http::Request request(const std::string& query) {
  http::Request req;
  req.method = "GET";
  req.path = "/api/agents/agent-1/history";
  req.rawQuery = query;
  req.target = req.path + "?" + query;
  return req;
}

void run(benchmark::State& state, const std::string& query) {
  Fixture& f = fixture();
  const http::Request req = request(query);
  size_t bytes = 0;
  for (auto _ : state) {
    http::Response resp = f.handler(req);
    if (resp.status != 200) state.SkipWithError(resp.body.c_str());
    bytes = resp.body.size();
    benchmark::DoNotOptimize(resp);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_HistoryDay(benchmark::State& state) {
  run(state, "from=" + std::to_string(kNow - kDay + 1) + "&to=" + std::to_string(kNow));
}
void BM_HistoryDayAllColumns(benchmark::State& state) {
  run(state,
      "from=" + std::to_string(kNow - kDay + 1) + "&to=" + std::to_string(kNow) + "&columns=all");
}
void BM_HistoryWeekPoints1000(benchmark::State& state) {
  run(state,
      "from=" + std::to_string(kNow - kWeek) + "&to=" + std::to_string(kNow) + "&points=1000");
}

// The record path: the day as a list of maps, then encoded.
void BM_HistoryDayRecords(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto rows = f.db->GetMetricsHistory("agent-1", kNow - kDay + 1, kNow);
    Result<std::string> json = models::ToJSON(rows.value());
    benchmark::DoNotOptimize(json);
  }
}

// Ingestion beside the cache: one batch of 100 reports (the four agents of the fixture and 96
// others) in one transaction, with agent-1's week in the cache (1) or nothing cached (0). The
// cached agent's row is read back after the commit.
void BM_RecordBatch(benchmark::State& state) {
  Fixture& f = fixture();
  const bool cached = state.range(0) != 0;
  if (cached) {
    http::Response resp = f.handler(request("from=" + std::to_string(kNow - kWeek) +
                                            "&to=" + std::to_string(kNow + 1'000'000)));
    if (resp.status != 200) state.SkipWithError(resp.body.c_str());
  } else {
    // A commit by another connection, which the next read sees: the cache empties.
    sqlite3* c = nullptr;
    sqlite3_open((f.dir + "/bench.db").c_str(), &c);
    sqlite3_exec(c, "INSERT INTO agents (id, hostname) VALUES ('x', 'x')", nullptr, nullptr,
                 nullptr);
    sqlite3_close(c);
    (void)f.db->GetMetricsHistory("nobody", 0, 1);
  }
  std::vector<models::AgentMetrics> reports(100);
  for (size_t i = 0; i < reports.size(); ++i) {
    models::AgentMetrics& m = reports[i];
    m.Hostname = "agent-" + std::to_string(i);
    m.Status = "online";
    m.CPUPercent = 12.5;
    m.MemoryUsed = 4'000'000'000;
    m.MemoryTotal = 8'000'000'000;
    m.HDDUsed = 100'000'000'000;
    m.HDDTotal = 500'000'000'000;
    m.Temperature = 45.5;
  }
  static int64_t now = kNow;
  std::vector<db::DB::ReportWrite> batch(reports.size());
  for (auto _ : state) {
    ++now;
    for (size_t i = 0; i < reports.size(); ++i) batch[i] = {&reports[i], now};
    std::vector<db::DB::ReportStatus> out = f.db->RecordReports(batch);
    if (!out[1].insert.ok()) state.SkipWithError(out[1].insert.error().message().c_str());
  }
}

BENCHMARK(BM_HistoryDay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryDayAllColumns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryWeekPoints1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryDayRecords)->Unit(benchmark::kMillisecond);
// Last: the batches add rows.
BENCHMARK(BM_RecordBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

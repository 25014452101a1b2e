// How long reports wait while old history is pruned, without the network: a file of
// 1,000,000 rows older than the retention (100 agents, as bench/run seeds it), then the
// prune on one thread while another records a report due every 5 ms (200 a second), all the
// reports due at once in one batch, as the ingestion writer takes what waits; each report's
// wait counts from when it was due.
//
// With --backfill 1 the rows are not pruned: the file is opened again, as a server started
// on a file from before the tiers, and the reports are recorded while the backfill rolls the
// rows up on its own thread, until the tiers hold every row.
//
//   prune_hold [--dir DIR] [--rows N] [--rate R] [--backfill 1]
//
// DIR must be on the disk under test (not a tmpfs): a chunk's hold is mostly its syncs.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/db/db.h"
#include "server/models/models.h"

namespace {

using namespace tallowmarch;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  long rows = 1'000'000;
  double rate = 200;
  bool backfill = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--backfill") == 0) backfill = std::atoi(argv[i + 1]) != 0;
  }
  const std::string path = dir + "/prune-hold.db";
  std::filesystem::remove(path);
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  auto opened = db::Open(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<db::DB> db = std::move(opened).value();
  {
    sqlite3* c = nullptr;
    sqlite3_open(path.c_str(), &c);
    const int64_t old = now_s - 40 * 86400;
    const std::string sql =
        "BEGIN; WITH RECURSIVE a(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM a WHERE i < 99) "
        "INSERT INTO agents (id, hostname, ip, status, last_seen, version) "
        "SELECT printf('bench-agent-%04d', i), printf('bench-agent-%04d', i), "
        "printf('198.18.0.%d', i + 1), 'online', " +
        std::to_string(now_s) +
        ", '1.4.2' FROM a; "
        "WITH RECURSIVE k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < " +
        std::to_string(rows - 1) +
        ") INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_free, "
        "memory_total, hdd_used, hdd_free, hdd_total, uptime, network_rx, network_tx, "
        "temperature, smart_passed, smart_temp, smart_realloc, smart_hours, smart_wear) "
        "SELECT printf('bench-agent-%04d', j % 100), " +
        std::to_string(old) +
        " + j / 100 * 5, (j % 9000) / 100.0, 4294967296, 12884901888, 17179869184, "
        "180000000000, 332110190592, 512110190592, 259200 + j, 1000000 + j, 2000000 + j, "
        "45.5, 1, 35, 0, 12000, 5 FROM k; COMMIT;";
    char* err = nullptr;
    if (sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "seed: %s\n", err);
      return 1;
    }
    sqlite3_close(c);
  }
  // The seed's pages would otherwise still be on their way to the disk during the prune.
  ::sync();
  if (backfill) {
    // Opened again: the seeded rows are behind the tiers' mark, so the backfill starts.
    db.reset();
    opened = db::Open(path);
    if (!opened.ok()) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      return 1;
    }
    db = std::move(opened).value();
  }

  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread reporter([&] {
    models::AgentMetrics m;
    m.IP = "198.18.0.1";
    m.Status = "online";
    m.Version = "1.4.2";
    m.CPUPercent = 12.5;
    m.MemoryUsed = 4294967296;
    const auto step =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const auto first = Clock::now();
    std::vector<models::AgentMetrics> due;
    std::vector<db::DB::ReportWrite> batch;
    for (long i = 0; !done.load();) {
      // Every report due by now goes in one batch, as the writer takes what waits.
      std::this_thread::sleep_until(first + i * step);
      const long from = i;
      const auto now = Clock::now();
      due.clear();
      for (; first + i * step <= now; ++i) {
        char host[32];
        std::snprintf(host, sizeof host, "bench-agent-%04ld", i % 100);
        m.Hostname = host;
        due.push_back(m);
      }
      batch.clear();
      for (const models::AgentMetrics& r : due) batch.push_back({&r, now_s});
      (void)db->RecordReports(batch);
      // Each report's wait counts from when it was due, not from the call.
      const auto stored = Clock::now();
      for (long k = from; k < i; ++k) waits.push_back(ms(stored - (first + k * step)));
    }
  });
  const auto started = Clock::now();
  Status s;
  if (backfill) {
    // Watched through a connection of its own, as another program would read the file.
    sqlite3* c = nullptr;
    sqlite3_open(path.c_str(), &c);
    sqlite3_busy_timeout(c, 1000);
    for (int i = 0; i < 60000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sqlite3_stmt* st = nullptr;
      bool current = false;
      if (sqlite3_prepare_v2(c,
                             "SELECT (SELECT raw_id FROM rollup_mark) >= "
                             "(SELECT max(id) FROM metrics)",
                             -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        current = sqlite3_column_int(st, 0) != 0;
      }
      sqlite3_finalize(st);
      if (current) break;
    }
    sqlite3_close(c);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s = db->PruneOldMetrics(30, now_s);
  }
  const double took = ms(Clock::now() - started);
  done = true;
  reporter.join();
  if (!s.ok()) std::fprintf(stderr, "prune: %s\n", s.error().message().c_str());
  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) {
    return waits.empty() ? 0 : waits[static_cast<size_t>(q * (waits.size() - 1))];
  };
  std::printf("%s=%.0f reports=%zu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
              backfill ? "backfill_ms" : "prune_ms", took, waits.size(), at(0.5), at(0.99),
              at(1.0));
  db.reset();
  std::filesystem::remove(path);
  return 0;
}

// The rate the disk allows: the two statements the server runs for every report (the
// agents upsert and the metrics insert), each committing by itself, with no PRAGMA and the
// same tables and index, driven straight through the SQLite C API by one thread on a new
// database file. Reports are the load generator's, so rows are the same size. Prints one
// key=value line: reports stored per second and the time per report (both commits).
//
// With --rate the reports are paced (as the load generator paces them) instead of written
// back to back, and each is timed from when it was due: SQLite alone as a queue at that
// offered rate, the yardstick for the server's send-to-dashboard latency.
//
// With --batch N the same statements run N reports to a transaction (BEGIN, N times the
// two statements, COMMIT), back to back. With --batch auto and --rate, the loop is a group
// commit at the offered rate: each transaction takes every report that has fallen due since
// the last one began (at least one, at most 100,000), so a batch is as large as what arrives
// while one commits; it prints the time each batch took from BEGIN to the end of COMMIT
// (batch_p50_us, batch_p99_us), the batch sizes, and each report's time from when it was due
// to the end of its commit.
//
//   baseline_sqlite --db /path/on/the/same/disk/baseline.db [--duration 4] [--agents 100]
//                   [--rate 0] [--batch 1|N|auto] [--keep]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "server/db/db_internal.h"

namespace tallowmarch::bench {
namespace {

constexpr const char* kUpsertAgent =
    "INSERT INTO agents (id, hostname, ip, status, last_seen, version) "
    "VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET "
    "ip=excluded.ip, status=excluded.status, last_seen=excluded.last_seen, "
    "version=CASE WHEN excluded.version != '' THEN excluded.version ELSE version END";

constexpr const char* kInsertMetrics =
    "INSERT INTO metrics (agent_id, ts, "
    "cpu_percent, memory_used, memory_free, memory_total, "
    "hdd_used, hdd_free, hdd_total, "
    "uptime, network_rx, network_tx, temperature, "
    "smart_passed, smart_temp, smart_realloc, smart_hours, smart_wear) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    Die(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

void bindText(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

int run(int argc, char** argv) {
  Args args(argc, argv);
  const std::string path = args.Get("db", "");
  const double duration = args.GetDouble("duration", 4);
  const int agents = static_cast<int>(args.GetInt("agents", 100));
  const double rate = args.GetDouble("rate", 0);
  const std::string batchArg = args.Get("batch", "1");
  const bool autoBatch = batchArg == "auto";
  const int64_t fixedBatch = autoBatch ? 0 : std::max<int64_t>(1, std::atoll(batchArg.c_str()));
  if (path.empty()) Die("--db is required");
  if (autoBatch && rate <= 0) Die("--batch auto needs --rate");
  // A new file each run, as the server's starts, unless asked to go on with the last one.
  if (!args.Has("keep")) {
    ::unlink(path.c_str());
    ::unlink((path + "-journal").c_str());
  }

  sqlite3* db = nullptr;
  check(
      db,
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr),
      "open");
  sqlite3_extended_result_codes(db, 1);
  // The server's own tables and index, from the same script it runs.
  const std::string schema(db::internal::kSchema);
  check(db, sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), "schema");
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* insert = nullptr;
  check(db, sqlite3_prepare_v2(db, kUpsertAgent, -1, &upsert, nullptr), "prepare upsert");
  check(db, sqlite3_prepare_v2(db, kInsertMetrics, -1, &insert, nullptr), "prepare insert");

  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  check(db, sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr), "prepare begin");
  check(db, sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr), "prepare commit");
  auto exec = [&](sqlite3_stmt* st, const char* what) {
    check(db, sqlite3_step(st), what);
    sqlite3_reset(st);
  };
  auto writeOne = [&](int64_t seq) {
    Report r = MakeReport(seq, agents);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    bindText(upsert, 1, r.hostname);
    bindText(upsert, 2, r.hostname);
    bindText(upsert, 3, r.ip);
    bindText(upsert, 4, r.status);
    sqlite3_bind_int64(upsert, 5, now);
    bindText(upsert, 6, r.version);
    exec(upsert, "upsert");

    bindText(insert, 1, r.hostname);
    sqlite3_bind_int64(insert, 2, static_cast<int64_t>(std::time(nullptr)));
    sqlite3_bind_double(insert, 3, r.cpuPercent);
    sqlite3_bind_int64(insert, 4, r.memoryUsed);
    sqlite3_bind_int64(insert, 5, r.memoryFree);
    sqlite3_bind_int64(insert, 6, r.memoryTotal);
    sqlite3_bind_int64(insert, 7, r.hddUsed);
    sqlite3_bind_int64(insert, 8, r.hddFree);
    sqlite3_bind_int64(insert, 9, r.hddTotal);
    sqlite3_bind_int64(insert, 10, r.uptime);
    sqlite3_bind_int64(insert, 11, r.networkRX);
    sqlite3_bind_int64(insert, 12, r.networkTX);
    sqlite3_bind_double(insert, 13, r.temperature);
    sqlite3_bind_int64(insert, 14, r.smartPassed ? 1 : 0);
    sqlite3_bind_int64(insert, 15, r.smartTemperature);
    sqlite3_bind_int64(insert, 16, r.smartReallocated);
    sqlite3_bind_int64(insert, 17, r.smartPowerOnHours);
    sqlite3_bind_int64(insert, 18, r.smartWear);
    exec(insert, "insert");
  };

  std::vector<int64_t> perReport;
  std::vector<int64_t> perBatch;
  std::vector<int64_t> batchSizes;
  const int64_t start = NowNs();
  const int64_t end = start + static_cast<int64_t>(duration * 1e9);
  auto dueOf = [&](int64_t seq) {
    return start + static_cast<int64_t>(static_cast<double>(seq) * 1e9 / rate);
  };
  int64_t seq = 0;
  while (NowNs() < end) {
    int64_t n = fixedBatch;
    if (rate > 0) {
      // Timed from when the report was due, as an agent would have sent it: a report that
      // waits for the one before it counts its wait, as it does in the server's queue.
      const int64_t ahead = dueOf(seq) - NowNs();
      if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
      if (autoBatch) {
        // Every report due by now, as a group-commit writer finds its queue.
        const double dueNow = static_cast<double>(NowNs() - start) * rate / 1e9;
        n = std::clamp<int64_t>(static_cast<int64_t>(dueNow) + 1 - seq, 1, 100'000);
      }
    }
    const int64_t t0 = NowNs();
    const bool txn = autoBatch || fixedBatch > 1;
    if (txn) exec(begin, "begin");
    for (int64_t i = 0; i < n; ++i) writeOne(seq + i);
    if (txn) exec(commit, "commit");
    const int64_t done = NowNs();
    perBatch.push_back(done - t0);
    batchSizes.push_back(n);
    for (int64_t i = 0; i < n; ++i) perReport.push_back(done - (rate > 0 ? dueOf(seq + i) : t0));
    seq += n;
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  const double secs = static_cast<double>(NowNs() - start) / 1e9;
  sqlite3_finalize(upsert);
  sqlite3_finalize(insert);
  sqlite3_close(db);

  Percentiles p = ComputePercentiles(perReport);
  ResultLine out;
  out.Add("rate_offered", rate);
  out.Add("reports", seq);
  out.Add("seconds", secs);
  out.Add("rate", static_cast<double>(seq) / secs);
  out.Add("p50_us", p.p50 / 1000);
  out.Add("p99_us", p.p99 / 1000);
  out.Add("max_us", p.max / 1000);
  out.Add("batch", autoBatch ? std::string("auto") : std::to_string(fixedBatch));
  if (autoBatch || fixedBatch > 1) {
    double meanSize = 0;
    for (int64_t b : batchSizes) meanSize += static_cast<double>(b);
    meanSize /= batchSizes.empty() ? 1.0 : static_cast<double>(batchSizes.size());
    Percentiles sizes = ComputePercentiles(batchSizes);
    Percentiles bp = ComputePercentiles(perBatch);
    out.Add("batches", bp.count);
    out.Add("batch_mean_size", meanSize);
    out.Add("batch_p99_size", sizes.p99);
    out.Add("batch_p50_us", bp.p50 / 1000);
    out.Add("batch_p99_us", bp.p99 / 1000);
  }
  out.Print();
  return 0;
}

}  // namespace
}  // namespace tallowmarch::bench

int main(int argc, char** argv) { return tallowmarch::bench::run(argc, argv); }

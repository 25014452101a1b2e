// The ingestion writer's batches through the storage alone: --agents agents (100) reporting
// in turn, every field of a report set, written as batches of --batch reports (2000, what
// the writer takes at a high rate) until --reports reports (400,000) are stored, each batch
// one RecordReports call and one commit. Prints the reports stored a second of writing and
// the batches' p50, p99 and longest time. --dir must be on the disk under test (not tmpfs).
//
//   batch_write --dir /var/tmp/bw [--agents 100] [--batch 2000] [--reports 400000]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common.h"
#include "server/db/db.h"

namespace tallowmarch::bench {
namespace {

int run(int argc, char** argv) {
  Args args(argc, argv);
  const std::string dir = args.Get("dir", "");
  const int64_t agents = args.GetInt("agents", 100);
  const int64_t batch = args.GetInt("batch", 2000);
  const int64_t total = args.GetInt("reports", 400000);
  if (dir.empty() || agents < 1 || batch < 1 || total < batch) Die("bad arguments");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/batch-write.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  Result<std::unique_ptr<db::DB>> opened = db::Open(path);
  if (!opened.ok()) Die(opened.error().message());
  db::DB& database = *opened.value();

  std::vector<models::AgentMetrics> reports(static_cast<size_t>(batch));
  std::vector<db::DB::ReportWrite> writes(static_cast<size_t>(batch));
  std::vector<int64_t> took;
  const int64_t t0 = 1'700'000'000;
  int64_t n = 0;
  const int64_t started = NowNs();
  while (n < total) {
    for (int64_t i = 0; i < batch; ++i, ++n) {
      models::AgentMetrics& m = reports[static_cast<size_t>(i)];
      m.Hostname = "bench-agent-" + std::to_string(n % agents);
      m.IP = "198.18.0.1";
      m.Status = "online";
      m.Version = n % 7 == 0 ? "1.4.2" : "";
      m.CPUPercent = static_cast<double>(n % 1000) / 10.0;
      m.MemoryUsed = 4'000'000'000 + n;
      m.MemoryFree = 4'000'000'000 - n;
      m.MemoryTotal = 8'000'000'000;
      m.HDDUsed = 100'000'000'000 + n;
      m.HDDFree = 400'000'000'000 - n;
      m.HDDTotal = 500'000'000'000;
      m.Uptime = n;
      m.NetworkRX = n * 1500;
      m.NetworkTX = n * 700;
      m.Temperature = 45.5;
      m.Smart = models::SmartMetrics{true, 35, 0, 12000, 5};
      writes[static_cast<size_t>(i)] = db::DB::ReportWrite{&m, t0 + n / agents * 5};
    }
    const int64_t b0 = NowNs();
    for (const db::DB::ReportStatus& st : database.RecordReports(writes)) {
      if (!st.upsert.ok() || !st.insert.ok()) Die("a write failed");
    }
    took.push_back(NowNs() - b0);
  }
  const double seconds = static_cast<double>(NowNs() - started) / 1e9;
  std::sort(took.begin(), took.end());
  auto at = [&](double q) {
    return static_cast<double>(
               took[static_cast<size_t>(q * static_cast<double>(took.size() - 1))]) /
           1e6;
  };
  std::printf(
      "reports=%lld batch=%lld rate=%.0f batch_p50_ms=%.2f batch_p99_ms=%.2f "
      "batch_max_ms=%.2f\n",
      static_cast<long long>(n), static_cast<long long>(batch), static_cast<double>(n) / seconds,
      at(0.5), at(0.99), at(1.0));
  opened.value().reset();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return 0;
}

}  // namespace
}  // namespace tallowmarch::bench

int main(int argc, char** argv) { return tallowmarch::bench::run(argc, argv); }

// The home load through the storage alone, in each journal mode: --agents agents (50) each
// sending one report every --period seconds (5), spread evenly, every report written as the
// ingestion writes a report that arrives alone (RecordReports with a batch of one, its own
// commit), for --duration seconds. For every mode it prints one key=value line with the CPU
// time the process spent (user and system), scaled to CPU-seconds a minute, the syncs and
// writes the kernel counted for it, and the reports stored. Each mode starts on a new file in
// --dir, which should be on the disk the server uses (not tmpfs).
//
//   journal_load --dir /var/tmp/jl [--modes TRUNCATE,PERSIST,DELETE,WAL] [--agents 50]
//                [--period 5] [--duration 60]
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "server/db/db.h"
#include "server/db/db_internal.h"

namespace tallowmarch::bench {
namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// syscr and syscw of this process (read and write calls), from /proc/self/io.
std::pair<int64_t, int64_t> ioCalls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0, reads = 0, writes = 0;
  while (in >> key >> value) {
    if (key == "syscr:") reads = value;
    if (key == "syscw:") writes = value;
  }
  return {reads, writes};
}

models::AgentMetrics toMetrics(const Report& r) {
  models::AgentMetrics m;
  m.Hostname = r.hostname;
  m.IP = r.ip;
  m.Status = r.status;
  m.Version = r.version;
  m.CPUPercent = r.cpuPercent;
  m.MemoryUsed = r.memoryUsed;
  m.MemoryFree = r.memoryFree;
  m.MemoryTotal = r.memoryTotal;
  m.HDDUsed = r.hddUsed;
  m.HDDFree = r.hddFree;
  m.HDDTotal = r.hddTotal;
  m.Uptime = r.uptime;
  m.NetworkRX = r.networkRX;
  m.NetworkTX = r.networkTX;
  m.Temperature = r.temperature;
  m.Smart = models::SmartMetrics{r.smartPassed, r.smartTemperature, r.smartReallocated,
                                 r.smartPowerOnHours, r.smartWear};
  return m;
}

int run(int argc, char** argv) {
  Args args(argc, argv);
  const std::string dir = args.Get("dir", "");
  const int agents = static_cast<int>(args.GetInt("agents", 50));
  const double period = args.GetDouble("period", 5);
  const double duration = args.GetDouble("duration", 60);
  if (dir.empty() || agents <= 0 || period <= 0 || duration <= 0) Die("bad arguments");
  std::vector<std::string> modes;
  std::stringstream list(args.Get("modes", "TRUNCATE,PERSIST,DELETE,WAL"));
  for (std::string mode; std::getline(list, mode, ',');) modes.push_back(mode);
  std::filesystem::create_directories(dir);

  const auto gap = std::chrono::nanoseconds(static_cast<int64_t>(period * 1e9 / agents));
  for (const std::string& mode : modes) {
    const std::string path = dir + "/journal_load_" + mode + ".db";
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::filesystem::remove(path + suffix);
    }
    Result<std::unique_ptr<db::DB>> opened = db::internal::DBAccess::Open(path, 0, mode);
    if (!opened.ok()) Die(opened.error().message());
    db::DB& database = *opened.value();
    // One round of every agent first, so that the agent rows exist as in a running hub.
    int64_t seq = 0;
    for (; seq < agents; ++seq) {
      const models::AgentMetrics m = toMetrics(MakeReport(seq, agents));
      const db::DB::ReportWrite w{&m, static_cast<int64_t>(std::time(nullptr))};
      (void)database.RecordReports(std::span<const db::DB::ReportWrite>(&w, 1));
    }
    const double cpu0 = cpuSeconds();
    const auto [reads0, writes0] = ioCalls();
    int64_t failed = 0, stored = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::nanoseconds(static_cast<int64_t>(duration * 1e9));
    for (auto due = start; due < end; due += gap, ++seq) {
      std::this_thread::sleep_until(due);
      const models::AgentMetrics m = toMetrics(MakeReport(seq, agents));
      const db::DB::ReportWrite w{&m, static_cast<int64_t>(std::time(nullptr))};
      const db::DB::ReportStatus st =
          database.RecordReports(std::span<const db::DB::ReportWrite>(&w, 1)).front();
      if (st.insert.ok()) {
        ++stored;
      } else {
        ++failed;
      }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;
    const auto [reads1, writes1] = ioCalls();
    ResultLine line;
    line.Add("mode", mode);
    line.Add("reports", stored);
    line.Add("failed", failed);
    line.Add("seconds", wall);
    line.Add("cpu_s_per_min", cpu * 60 / wall);
    line.Add("write_calls_per_report",
             static_cast<double>(writes1 - writes0) / std::max<int64_t>(stored, 1));
    line.Add("read_calls_per_report",
             static_cast<double>(reads1 - reads0) / std::max<int64_t>(stored, 1));
    line.Print();
  }
  return 0;
}

}  // namespace
}  // namespace tallowmarch::bench

int main(int argc, char** argv) { return tallowmarch::bench::run(argc, argv); }

// Pieces shared by the benchmark tools: the reports the simulated agents send, clocks,
// percentiles, resident memory and the one-line "key=value" output that bench/run reads.
#ifndef TALLOWMARCH_BENCH_COMMON_H_
#define TALLOWMARCH_BENCH_COMMON_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmarch::bench {

using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock; only differences mean anything.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Every report carries its sequence number in "network_rx" as kSeqBase + seq, so that a
// dashboard event and a stored row can be matched to the moment the report was sent.
// The offset keeps the value in the range of a real byte counter.
inline constexpr int64_t kSeqBase = 500'000'000'000;

// One report with every field an agent sends, disk-health block included.
struct Report {
  std::string hostname;
  std::string ip;
  std::string status;
  std::string version;
  double cpuPercent = 0;
  int64_t memoryUsed = 0, memoryFree = 0, memoryTotal = 0;
  int64_t hddUsed = 0, hddFree = 0, hddTotal = 0;
  int64_t uptime = 0, networkRX = 0, networkTX = 0;
  double temperature = 0;
  bool smartPassed = true;
  int64_t smartTemperature = 0, smartReallocated = 0, smartPowerOnHours = 0, smartWear = 0;
};

// "bench-agent-0042".
std::string AgentName(int index);

// The report number seq of a fleet of `agents` agents: agent seq % agents, with values that
// vary from report to report the way a real host's do. Deterministic in (seq, agents).
Report MakeReport(int64_t seq, int agents);

// The report's JSON text, members in the order agents write them.
std::string ReportJSON(const Report& r);
// The same with the fuller host picture of a busy host: load, swap, 16 disks, 8 interfaces,
// 8 block devices and 50 containers, their figures moving with seq.
std::string ReportJSONWithHost(const Report& r, int64_t seq);

// The report as one line of InfluxDB line protocol, newline included: its ten numeric fields
// (cpu_percent, memory_used, memory_free, memory_total, hdd_used, hdd_free, hdd_total, uptime,
// network_rx, network_tx) under the measurement "report", tagged with the host name, at tsNs
// nanoseconds.
std::string ReportLine(const Report& r, int64_t tsNs);
// The history the bench seeds in every store: row x of one agent (bench-agent-0000), every
// measurement a plain function of x. bench/run's SQL seed of the server's file computes the
// same values with the same formulas, so all stores hold the same series. kDefault gives the
// five measurements a history read gives by default, kRest the other sixteen, kAll the 21.
enum class HistoryFields { kDefault, kRest, kAll };
std::string HistoryLine(int64_t x, int64_t tsNs, HistoryFields fields);

// Sorted-sample percentiles, in the unit of the samples.
struct Percentiles {
  int64_t count = 0;
  int64_t p50 = 0, p99 = 0, max = 0;
};
Percentiles ComputePercentiles(std::vector<int64_t>& samples);  // sorts samples

// VmRSS of a process in KiB, or nullopt when it cannot be read.
std::optional<int64_t> ReadRSSKiB(pid_t pid);

// Collects "key=value" pairs and prints them as one line on stdout.
class ResultLine {
 public:
  void Add(std::string_view key, std::string_view value);
  void Add(std::string_view key, int64_t value);
  void Add(std::string_view key, double value);  // three decimals
  void Print() const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Minimal command-line reading: "--name value" pairs and "--flag" switches.
class Args {
 public:
  Args(int argc, char** argv);
  std::string Get(std::string_view name, std::string_view def) const;
  int64_t GetInt(std::string_view name, int64_t def) const;
  double GetDouble(std::string_view name, double def) const;
  bool Has(std::string_view name) const;
  // Every value given for a repeated option, in order.
  std::vector<std::string> GetAll(std::string_view name) const;
  // Arguments after "--".
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  std::vector<std::pair<std::string, std::string>> opts_;
  std::vector<std::string> rest_;
};

// Prints "error: msg" on stderr and exits with status 2.
[[noreturn]] void Die(std::string_view msg);

// Splits "host:port" (host may be empty, meaning 127.0.0.1).
std::pair<std::string, uint16_t> SplitHostPort(std::string_view addr);

}  // namespace tallowmarch::bench

#endif  // TALLOWMARCH_BENCH_COMMON_H_

// What the agent measures on the Linux host it runs on. Every reader takes its source (a
// /proc or /sys root, a mount point, the smartctl command) as a parameter, and every parser
// works on text, so tests run them on fixture files. A value the host does not offer is
// absent (nullopt), never made up.
#ifndef TALLOWMARCH_AGENT_COLLECTORS_H_
#define TALLOWMARCH_AGENT_COLLECTORS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "server/models/models.h"

namespace tallowmarch::agent {

// --- CPU (/proc/stat) -------------------------------------------------------------------

// The aggregate "cpu" line in jiffies: idle counts idle and iowait, total every column up to
// steal (guest time is already inside user and nice).
struct CPUTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};

// The "cpu" line of /proc/stat; nullopt when there is none or it is malformed.
std::optional<CPUTimes> ParseCPUStat(std::string_view text);

// The busy share between two samples, in percent (0 to 100). nullopt when the counters did
// not move or went backwards (a wrap or a reset), where no honest figure exists.
std::optional<double> CPUPercentBetween(const CPUTimes& prev, const CPUTimes& cur);

// --- Memory (/proc/meminfo) -------------------------------------------------------------

// Sizes in bytes. available is MemAvailable, or MemFree + Buffers + Cached on kernels that
// lack it; used is total - available.
struct MemInfo {
  int64_t total = 0;
  int64_t available = 0;
  int64_t used = 0;
};

// nullopt when MemTotal is missing.
std::optional<MemInfo> ParseMemInfo(std::string_view text);

// --- Uptime (/proc/uptime) --------------------------------------------------------------

// The first figure in whole seconds.
std::optional<int64_t> ParseUptime(std::string_view text);

// --- Network (/proc/net/dev) ------------------------------------------------------------

struct IfaceBytes {
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// Byte counters per interface, loopback ("lo") left out; nullopt when the text is not a
// /proc/net/dev table.
std::optional<std::map<std::string, IfaceBytes>> ParseNetDev(std::string_view text);

// Running byte totals over every interface. The first sample gives the sum of the counters;
// later samples add each interface's growth, so a 32-bit counter that wraps (common on small
// routers) keeps the totals climbing, and an interface that disappears or is reset loses
// nothing already counted. Not thread-safe.
class NetTotals {
 public:
  void Update(const std::map<std::string, IfaceBytes>& sample);
  bool ready() const { return ready_; }
  uint64_t rx() const { return rx_; }
  uint64_t tx() const { return tx_; }

 private:
  std::map<std::string, IfaceBytes> prev_;
  uint64_t rx_ = 0;
  uint64_t tx_ = 0;
  bool ready_ = false;
};

// --- Temperature (/sys/class/hwmon, /sys/class/thermal) ---------------------------------

// The highest temp*_input under hwmonDir/*/ or, when there is none, the highest
// thermal_zone*/temp under thermalDir, in degrees Celsius (the files hold millidegrees).
// nullopt on a machine without sensors.
std::optional<double> ReadTemperature(const std::string& hwmonDir, const std::string& thermalDir);

// --- Disk (statvfs) ---------------------------------------------------------------------

struct DiskUsage {
  int64_t total = 0;  // f_blocks * f_frsize
  int64_t used = 0;   // (f_blocks - f_bfree) * f_frsize
  int64_t free = 0;   // f_bavail * f_frsize: what an unprivileged user may still write
};

// statvfs of the mount point; the error names the path.
Result<DiskUsage> ReadDisk(const std::string& mount);

// --- SMART (smartctl --json) ------------------------------------------------------------

// The readings of `smartctl --json -H -A` output: the verdict from smart_status.passed (no
// verdict, no readings), the temperature, reallocated sectors (ATA attribute 5 raw value),
// power-on hours, and a wear level in percent used (NVMe percentage_used, or 100 minus the
// normalised value of ATA attribute 177, 231 or 233).
std::optional<models::SmartMetrics> ParseSmartctl(std::string_view json);

// Runs `<smartctl> --json -H -A <device>` without a shell (the device name is one argument,
// whatever it holds), waits at most `timeout`, and parses its output; the exit status is not
// looked at, since smartctl sets bits for a failing disk while its output stays valid.
// nullopt when the command is missing, times out or gives no verdict.
std::optional<models::SmartMetrics> RunSmartctl(const std::string& smartctl,
                                                const std::string& device,
                                                std::chrono::milliseconds timeout);

// --- Address (/proc/net/route) ----------------------------------------------------------

// The interface of the IPv4 default route with the lowest metric, or empty.
std::string ParseDefaultRouteInterface(std::string_view text);

// The first IPv4 address of an interface, or empty.
std::string InterfaceIPv4(const std::string& iface);

// --- All of it --------------------------------------------------------------------------

struct Sources {
  std::string procDir = "/proc";
  std::string sysDir = "/sys";
  std::string mount = "/";
  std::string smartctl = "smartctl";
  std::string smartDevice;  // empty: no SMART readings
  // SMART readings change slowly and smartctl costs far more than the rest together, so its
  // result is kept this long.
  std::chrono::seconds smartEvery{60};
};

// Takes one sample of everything, keeping the previous CPU and network counters. Not
// thread-safe.
class Collector {
 public:
  explicit Collector(Sources sources) : src_(std::move(sources)) {}

  // Fills the measurements of *m (cpu_percent only from the second call on) and its "ip";
  // identity, status and version are the caller's. `smart` says whether smartctl may run.
  void Collect(models::AgentMetrics* m, bool smart);

 private:
  std::optional<models::SmartMetrics> smart();

  Sources src_;
  std::optional<CPUTimes> prevCPU_;
  NetTotals net_;
  std::optional<models::SmartMetrics> smart_;
  std::chrono::steady_clock::time_point smartAt_{};
  bool smartRead_ = false;
};

}  // namespace tallowmarch::agent

#endif  // TALLOWMARCH_AGENT_COLLECTORS_H_

// Parsers of the /proc texts behind the collectors, exposed for tests only.
#ifndef TALLOWMARCH_PLATFORM_METRICS_COLLECTORS_INTERNAL_H_
#define TALLOWMARCH_PLATFORM_METRICS_COLLECTORS_INTERNAL_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace tallowmarch::metrics::internal {

// The figures of /proc/<pid>/stat that the process collector uses, in the
// file's units.
struct ProcStat {
  uint64_t utimeTicks = 0;
  uint64_t stimeTicks = 0;
  uint64_t startTicks = 0;  // since boot
  uint64_t vsizeBytes = 0;
  int64_t rssPages = 0;
};
std::optional<ProcStat> ParseProcStat(std::string_view text);

// "btime" of /proc/stat: the boot time in Unix seconds.
std::optional<uint64_t> ParseBootTime(std::string_view text);

// The soft limit of the /proc/<pid>/limits row whose name is `limit` ("Max open
// files"), with "unlimited" as the largest 64-bit unsigned value.
std::optional<double> ParseSoftLimit(std::string_view text, std::string_view limit);

// InOctets and OutOctets of the IpExt rows of /proc/<pid>/net/netstat.
struct NetIO {
  double receivedBytes = 0;
  double sentBytes = 0;
};
std::optional<NetIO> ParseNetstat(std::string_view text);

// "Threads:" of /proc/<pid>/status.
std::optional<int64_t> ParseThreads(std::string_view text);

}  // namespace tallowmarch::metrics::internal

#endif  // TALLOWMARCH_PLATFORM_METRICS_COLLECTORS_INTERNAL_H_

// The host statistics feed: every 5 seconds the CPU and memory load of the machine the
// server runs on, sent to every dashboard as a "server_stats" event.
#ifndef TALLOWMARCH_SERVER_MAIN_HOST_STATS_H_
#define TALLOWMARCH_SERVER_MAIN_HOST_STATS_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

#include "platform/base/error.h"
#include "server/models/models.h"

namespace tallowmarch::hub {
class Hub;
}

namespace tallowmarch::hoststats {

struct CPUTimes {
  uint64_t idle = 0;   // idle + iowait
  uint64_t total = 0;  // the sum of all ten counters
};

struct MemInfo {
  int64_t totalBytes = 0;
  int64_t availBytes = 0;
};

// Where the two files are read from; tests point them at fixtures.
struct Sources {
  std::string statPath = "/proc/stat";
  std::string meminfoPath = "/proc/meminfo";
};

// Reads the whole-machine "cpu " line. Error "cpu line not found in /proc/stat" when no line
// matches before the end or before a read error or a line longer than 64 KiB.
Result<CPUTimes> readCPUStat(std::istream& in);
Result<CPUTimes> readCPUStat(const std::string& path);

// Reads "MemTotal:" and "MemAvailable:" (KiB, converted to bytes), stopping once both are
// known. Error "MemTotal not found in /proc/meminfo" without a MemTotal.
Result<MemInfo> readMemInfo(std::istream& in);
Result<MemInfo> readMemInfo(const std::string& path);

// One sample. prevIdle and prevTotal hold the counters of the last successful CPU reading
// and are updated in place; the first sample (prevTotal 0) reports 0 %.
Result<models::ServerStats> collectServerStats(uint64_t& prevIdle, uint64_t& prevTotal,
                                               const Sources& src = Sources());

// The feed's tick: one sample broadcast as "server_stats"; a failed sample sends nothing. The
// CPU share is measured since the previous tick of the same job (the first reports 0 %). Runs
// of one job must not overlap (the periodic runner guarantees it); hub must outlive the job.
std::function<void()> MakeServerStatsJob(hub::Hub& hub);

}  // namespace tallowmarch::hoststats

#endif  // TALLOWMARCH_SERVER_MAIN_HOST_STATS_H_

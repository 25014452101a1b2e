/*
 * Reads processor and memory figures from the kernel's text files and broadcasts them through the
 * hub each time the job runs. The processor counters only ever accumulate, so collectServerStats
 * derives a load from the difference to the previous reading, which its caller keeps between
 * calls. MakeServerStatsJob holds that reading for its job and sends nothing when a round fails.
 * The stream overloads do the parsing and the path overloads only open the file.
 */
#include "server/main/host_stats.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/base/text.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::hoststats {
namespace {

// A longer line ends the reading just as the end of the file does, so nothing after it is seen.
constexpr size_t kMaxLine = 64 * 1024;

// Splits at runs of blanks, with no empty fields. The views point into the line's text and are
// valid only until it changes, so callers split anew for each line read.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' ||
                               line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) {
      ++i;
    }
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\n' ||
                                line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) {
      ++i;
    }
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Plain decimal digits; 0 when it is not a number, the largest value when it overflows.
uint64_t parseCounter(std::string_view f) {
  if (std::optional<uint64_t> v = text::ParseDecimal<uint64_t>(f)) return *v;
  // The parse fails both for overflow and for text that is no number; if every character is a
  // digit, it was overflow.
  const bool digits = !f.empty() && f.find_first_not_of("0123456789") == std::string_view::npos;
  return digits ? std::numeric_limits<uint64_t>::max() : 0;
}

// An optional sign and decimal digits; 0 when it does not parse.
int64_t parseKiB(std::string_view f) { return text::ParseSignedDecimal<int64_t>(f).value_or(0); }

// KiB to bytes without signed overflow: an absurd figure wraps instead of being undefined.
int64_t kibToBytes(int64_t kib) { return static_cast<int64_t>(static_cast<uint64_t>(kib) * 1024u); }

// Reads one line of at most kMaxLine bytes; false at the end, on a read error or when the
// line is longer.
bool readLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  return line.size() <= kMaxLine;
}

// Uses errno, so it must be called directly after the failed open.
Error openError(const std::string& path) {
  return Error("open " + path + ": " + std::strerror(errno));
}

}  // namespace

Result<CPUTimes> readCPUStat(std::istream& in) {
  std::string line;
  while (readLine(in, line)) {
    // The blank in the prefix skips the per-core lines such as "cpu0".
    if (line.compare(0, 4, "cpu ") != 0) continue;
    std::vector<std::string_view> f = fields(line);
    // Slots that a shorter line does not fill stay 0, and fields past the tenth are ignored.
    uint64_t slots[10] = {};
    for (size_t i = 1; i < f.size() && i <= 10; ++i) slots[i - 1] = parseCounter(f[i]);
    CPUTimes t;
    // Idle plus iowait. For "cpu 10 0 10 70 10" idle is 80 and total 100.
    t.idle = slots[3] + slots[4];
    for (uint64_t s : slots) t.total += s;
    return t;
  }
  return Error("cpu line not found in /proc/stat");
}

Result<CPUTimes> readCPUStat(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return openError(path);
  return readCPUStat(in);
}

Result<MemInfo> readMemInfo(std::istream& in) {
  MemInfo mi;
  std::string line;
  while (readLine(in, line)) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 2) continue;
    if (f[0] == "MemTotal:") {
      mi.totalBytes = kibToBytes(parseKiB(f[1]));
    } else if (f[0] == "MemAvailable:") {
      mi.availBytes = kibToBytes(parseKiB(f[1]));
    }
    // Stops once both figures are known, leaving the rest of the file unread.
    if (mi.totalBytes > 0 && mi.availBytes > 0) break;
  }
  // Only a missing or zero total is an error; a missing MemAvailable is not.
  if (mi.totalBytes == 0) return Error("MemTotal not found in /proc/meminfo");
  return mi;
}

Result<MemInfo> readMemInfo(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return openError(path);
  return readMemInfo(in);
}

Result<models::ServerStats> collectServerStats(uint64_t& prevIdle, uint64_t& prevTotal,
                                               const Sources& src) {
  Result<CPUTimes> cpu = readCPUStat(src.statPath);
  if (!cpu.ok()) return cpu.error();
  const CPUTimes& t = cpu.value();
  double percent = 0;
  // A previous total of 0 means there is no earlier reading, so the first call reports 0 percent.
  // Requiring growth also rules out a division by zero. If idle goes from 80 to 120 and total from
  // 100 to 200, the load is 100 * (1 - 40 / 100) = 60.
  if (prevTotal != 0 && t.total > prevTotal) {
    // Unsigned differences: an iowait counter that went backwards wraps to a huge idle
    // delta, which the clamp below turns into 0.
    double deltaIdle = static_cast<double>(t.idle - prevIdle);
    double deltaTotal = static_cast<double>(t.total - prevTotal);
    percent = 100.0 * (1.0 - deltaIdle / deltaTotal);
    if (percent < 0) percent = 0;
  }
  // Stored before memory is read, so a failure there does not stretch the next processor interval.
  prevIdle = t.idle;
  prevTotal = t.total;
  Result<MemInfo> mem = readMemInfo(src.meminfoPath);
  if (!mem.ok()) return mem.error();
  models::ServerStats s;
  s.CPUPercent = percent;
  s.MemUsed = static_cast<int64_t>(static_cast<uint64_t>(mem.value().totalBytes) -
                                   static_cast<uint64_t>(mem.value().availBytes));
  s.MemTotal = mem.value().totalBytes;
  return s;
}

std::function<void()> MakeServerStatsJob(hub::Hub& hub) {
  struct State {
    uint64_t prevIdle = 0, prevTotal = 0;
  };
  // Copies of the returned function share one State through the pointer. It has no lock, so calls
  // must not overlap, and the hub is held by reference and must outlive the job.
  return [&hub, st = std::make_shared<State>()] {
    Result<models::ServerStats> s = collectServerStats(st->prevIdle, st->prevTotal);
    if (!s.ok()) return;
    hub.Broadcast(models::ServerStatsEvent(s.value()));
  };
}

}  // namespace tallowmarch::hoststats

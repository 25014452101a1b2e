#include "agent/collectors.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "agent/proc_text.h"
#include "platform/base/file.h"
#include "platform/base/text.h"
#include "platform/json/json.h"

extern char** environ;

namespace tallowmarch::agent {
namespace {

using proctext::ClampToInt64;
using proctext::Fields;
using proctext::ForEachLine;
using proctext::ListDir;
using proctext::ParseDouble;
using proctext::Trim;

// A sysfs temperature file in millidegrees, as degrees.
std::optional<double> readMillidegrees(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  auto v = text::ParseDecimal<int64_t>(Trim(std::string_view(*text).substr(0, text->find('\n'))));
  if (!v) return std::nullopt;
  return static_cast<double>(*v) / 1000.0;
}

std::optional<int64_t> intMember(const json::Value* v, std::string_view key) {
  if (v == nullptr) return std::nullopt;
  const json::Value* m = json::Find(*v, key);
  if (m == nullptr || m->kind != json::Kind::kNumber) return std::nullopt;
  return text::ParseDecimal<int64_t>(m->text);
}

}  // namespace

std::optional<CPUTimes> ParseCPUStat(std::string_view text) {
  std::optional<CPUTimes> out;
  ForEachLine(text, [&](std::string_view line) {
    if (out) return;
    auto f = Fields(line);
    if (f.empty() || f[0] != "cpu" || f.size() < 5) return;
    // user nice system idle iowait irq softirq steal
    uint64_t v[8] = {};
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      auto n = text::ParseDecimal<uint64_t>(f[i]);
      if (!n) return;
      v[i - 1] = *n;
    }
    CPUTimes t;
    t.idle = v[3] + v[4];
    for (uint64_t x : v) t.total += x;
    out = t;
  });
  return out;
}

std::optional<double> CPUPercentBetween(const CPUTimes& prev, const CPUTimes& cur) {
  // Tested before the subtractions, which are unsigned and would wrap to huge values. It also
  // rules out a division by zero.
  if (cur.total <= prev.total || cur.idle < prev.idle) return std::nullopt;
  uint64_t total = cur.total - prev.total;
  uint64_t idle = cur.idle - prev.idle;
  if (idle > total) return std::nullopt;
  // From idle 850 of 1000 to idle 1000 of 1200, the total grows by 200 and idle by 150, so the
  // load is 25 percent.
  double pct = 100.0 * static_cast<double>(total - idle) / static_cast<double>(total);
  return std::clamp(pct, 0.0, 100.0);
}

std::optional<MemInfo> ParseMemInfo(std::string_view text) {
  std::map<std::string_view, int64_t> kb;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = Fields(line.substr(colon + 1));
    if (f.empty()) return;
    auto v = text::ParseDecimal<int64_t>(f[0]);
    if (!v || *v < 0) return;
    int64_t mult = (f.size() >= 2 && f[1] == "kB") ? 1024 : 1;
    kb[line.substr(0, colon)] = *v * mult;
  });
  auto total = kb.find("MemTotal");
  if (total == kb.end()) return std::nullopt;
  MemInfo m;
  m.total = total->second;
  if (auto a = kb.find("MemAvailable"); a != kb.end()) {
    m.available = a->second;
  } else {
    m.available = kb["MemFree"] + kb["Buffers"] + kb["Cached"];
  }
  m.available = std::clamp<int64_t>(m.available, 0, m.total);
  m.used = m.total - m.available;
  return m;
}

std::optional<int64_t> ParseUptime(std::string_view text) {
  auto f = Fields(text.substr(0, text.find('\n')));
  if (f.empty()) return std::nullopt;
  auto v = ParseDouble(f[0]);
  if (!v || *v < 0 || *v > 9e18) return std::nullopt;
  return static_cast<int64_t>(*v);
}

std::optional<std::map<std::string, IfaceBytes>> ParseNetDev(std::string_view text) {
  std::map<std::string, IfaceBytes> out;
  bool table = false;
  ForEachLine(text, [&](std::string_view line) {
    if (line.find('|') != std::string_view::npos) {
      table = true;  // one of the two header lines
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(Trim(line.substr(0, colon)));
    auto f = Fields(line.substr(colon + 1));
    // rx: bytes packets errs drop fifo frame compressed multicast; tx: bytes ...
    if (name.empty() || f.size() < 9) return;
    auto rx = text::ParseDecimal<uint64_t>(f[0]);
    auto tx = text::ParseDecimal<uint64_t>(f[8]);
    if (!rx || !tx || name == "lo") return;
    out[name] = IfaceBytes{*rx, *tx};
  });
  if (!table) return std::nullopt;
  return out;
}

void NetTotals::Update(const std::map<std::string, IfaceBytes>& sample) {
  // Growth of one counter: a smaller value after one that fitted in 32 bits is a 32-bit
  // wrap; otherwise it is a reset, and the new value is what was counted since.
  auto growth = [](uint64_t prev, uint64_t cur) -> uint64_t {
    if (cur >= prev) return cur - prev;
    // For example, from 4294967000 to 200 the growth is 4294967296 - 4294967000 + 200 = 496.
    if (prev <= std::numeric_limits<uint32_t>::max()) return (uint64_t{1} << 32) - prev + cur;
    return cur;
  };
  // An interface missing from this sample adds nothing, and what it added before stays in the
  // totals.
  for (const auto& [name, b] : sample) {
    auto it = prev_.find(name);
    if (!ready_ || it == prev_.end()) {
      // A new interface counts from its current value on the first sample only; one that
      // appears later (a VPN coming up) starts from what it has counted so far.
      rx_ += b.rx;
      tx_ += b.tx;
    } else {
      rx_ += growth(it->second.rx, b.rx);
      tx_ += growth(it->second.tx, b.tx);
    }
  }
  prev_ = sample;
  ready_ = true;
}

std::optional<double> ReadTemperature(const std::string& hwmonDir, const std::string& thermalDir) {
  std::optional<double> best;
  auto take = [&](std::optional<double> t) {
    if (t && (!best || *t > *best)) best = t;
  };
  for (const std::string& hw : ListDir(hwmonDir, "hwmon")) {
    std::string dir = hwmonDir + "/" + hw;
    for (const std::string& f : ListDir(dir, "temp")) {
      if (f.size() > 6 && f.compare(f.size() - 6, 6, "_input") == 0) {
        take(readMillidegrees(dir + "/" + f));
      }
    }
  }
  if (best) return best;
  for (const std::string& z : ListDir(thermalDir, "thermal_zone")) {
    take(readMillidegrees(thermalDir + "/" + z + "/temp"));
  }
  return best;
}

Result<DiskUsage> ReadDisk(const std::string& mount) {
  struct statvfs st {};
  if (::statvfs(mount.c_str(), &st) != 0) {
    return Error("statvfs " + mount + ": " + std::strerror(errno));
  }
  uint64_t frsize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  DiskUsage d;
  d.total = ClampToInt64(static_cast<uint64_t>(st.f_blocks) * frsize);
  d.used = ClampToInt64(static_cast<uint64_t>(st.f_blocks - st.f_bfree) * frsize);
  d.free = ClampToInt64(static_cast<uint64_t>(st.f_bavail) * frsize);
  return d;
}

std::optional<models::SmartMetrics> ParseSmartctl(std::string_view text) {
  auto doc = json::Parse(text, json::ParseMode::kStream);
  if (!doc.ok()) return std::nullopt;
  const json::Value& root = doc.value();
  const json::Value* status = json::Find(root, "smart_status");
  const json::Value* passed = status ? json::Find(*status, "passed") : nullptr;
  if (passed == nullptr || passed->kind != json::Kind::kBool) return std::nullopt;

  models::SmartMetrics s;
  s.Passed = passed->boolean;
  s.Temperature = intMember(json::Find(root, "temperature"), "current");
  s.PowerOnHours = intMember(json::Find(root, "power_on_time"), "hours");
  if (auto pct =
          intMember(json::Find(root, "nvme_smart_health_information_log"), "percentage_used")) {
    s.WearLevel = pct;
  }
  const json::Value* ata = json::Find(root, "ata_smart_attributes");
  const json::Value* table = ata ? json::Find(*ata, "table") : nullptr;
  if (table != nullptr && table->kind == json::Kind::kArray) {
    for (const json::Value& attr : table->items) {
      auto id = intMember(&attr, "id");
      if (!id) continue;
      if (*id == 5) s.ReallocatedSectors = intMember(json::Find(attr, "raw"), "value");
      if ((*id == 177 || *id == 231 || *id == 233) && !s.WearLevel) {
        if (auto norm = intMember(&attr, "value"); norm && *norm >= 0 && *norm <= 100) {
          s.WearLevel = 100 - *norm;
        }
      }
    }
  }
  if (!s.ReallocatedSectors) {
    // NVMe drives have no attribute table; their media errors are the nearest figure.
    s.ReallocatedSectors =
        intMember(json::Find(root, "nvme_smart_health_information_log"), "media_errors");
  }
  return s;
}

std::optional<models::SmartMetrics> RunSmartctl(const std::string& smartctl,
                                                const std::string& device,
                                                std::chrono::milliseconds timeout) {
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on its standard
  // output does not carry the flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv needs writable char pointers, so each argument is held in a local string that outlives
  // the spawn call.
  std::string a0 = smartctl, a1 = "--json", a2 = "-H", a3 = "-A", a4 = device;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, smartctl.c_str(), &fa, nullptr, argv, environ);
  // After the spawn the parent must also close its write end, as it does next. While that stayed
  // open, read would never report the end of the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::nullopt;
  }

  // Bounded output and time: a stuck drive must not stall the reports.
  constexpr size_t kMaxOutput = 1 << 20;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    // Worked out afresh on every pass, so interruptions or output that trickles in cannot push the
    // deadline back.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = n == 0;
      break;
    }
    ssize_t got = ::read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Past the limit the output is still read but thrown away, since a child facing a full pipe
    // would block. The size is tested before appending, so out may pass the limit by less than one
    // buffer.
    if (out.size() < kMaxOutput) out.append(buf, static_cast<size_t>(got));
  }
  ::close(pipefd[0]);
  // Killed before the wait below, which would otherwise last as long as the stuck command.
  if (timedOut) ::kill(pid, SIGKILL);
  int st = 0;
  // Collects the child so that no zombie is left; st is not examined.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Output cut short by the deadline is not parsed.
  if (timedOut) return std::nullopt;
  return ParseSmartctl(out);
}

std::string ParseDefaultRouteInterface(std::string_view text) {
  std::string best;
  std::optional<uint64_t> bestMetric;
  bool header = true;
  ForEachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    auto f = Fields(line);
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") return;
    auto metric = text::ParseDecimal<uint64_t>(f[6]);
    if (!metric) return;
    // RTF_UP (0x1) set in the hexadecimal flags.
    unsigned fl = 0;
    auto [p, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), fl, 16);
    if (p != f[3].data() + f[3].size() || ec != std::errc() || (fl & 0x1) == 0) return;
    if (!bestMetric || *metric < *bestMetric) {
      best = std::string(f[0]);
      bestMetric = metric;
    }
  });
  return best;
}

std::string InterfaceIPv4(const std::string& iface) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists an interface once per address and may give a null ifa_addr, so that is
    // tested before the family.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if (iface != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
      out = text;
      break;
    }
  }
  ::freeifaddrs(list);
  return out;
}

void Collector::Collect(models::AgentMetrics* m, bool smartAllowed) {
  if (auto text = ReadFile(src_.procDir + "/stat")) {
    if (auto cur = ParseCPUStat(*text)) {
      if (prevCPU_) m->CPUPercent = CPUPercentBetween(*prevCPU_, *cur);
      prevCPU_ = cur;
    }
  }
  if (auto text = ReadFile(src_.procDir + "/meminfo")) {
    if (auto mem = ParseMemInfo(*text)) {
      m->MemoryTotal = mem->total;
      m->MemoryUsed = mem->used;
      m->MemoryFree = mem->available;
    }
  }
  if (auto disk = ReadDisk(src_.mount); disk.ok()) {
    m->HDDTotal = disk.value().total;
    m->HDDUsed = disk.value().used;
    m->HDDFree = disk.value().free;
  }
  if (auto text = ReadFile(src_.procDir + "/uptime")) m->Uptime = ParseUptime(*text);
  if (auto text = ReadFile(src_.procDir + "/net/dev")) {
    if (auto ifaces = ParseNetDev(*text)) {
      net_.Update(*ifaces);
      m->NetworkRX = ClampToInt64(net_.rx());
      m->NetworkTX = ClampToInt64(net_.tx());
    }
  }
  m->Temperature = ReadTemperature(src_.sysDir + "/class/hwmon", src_.sysDir + "/class/thermal");
  if (smartAllowed) m->Smart = smart();
  if (auto text = ReadFile(src_.procDir + "/net/route")) {
    std::string iface = ParseDefaultRouteInterface(*text);
    if (!iface.empty()) m->IP = InterfaceIPv4(iface);
  }
}

std::optional<models::SmartMetrics> Collector::smart() {
  if (src_.smartDevice.empty()) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  // smartRead_ marks that a run took place, whatever it gave. A failed run is cached as nullopt
  // too, so a missing command or a stuck drive costs one attempt per period and not one per
  // report.
  if (!smartRead_ || now - smartAt_ >= src_.smartEvery) {
    smart_ = RunSmartctl(src_.smartctl, src_.smartDevice, std::chrono::seconds(10));
    // The time taken before the run, so the period counts from start to start: with 60 s, a run
    // begun at 0 s serves a call at 30 s, and a call at 60 s runs the command again.
    smartAt_ = now;
    smartRead_ = true;
  }
  return smart_;
}

}  // namespace tallowmarch::agent

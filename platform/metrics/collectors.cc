#include "platform/metrics/collectors.h"

#include <dirent.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <google/protobuf/stubs/common.h>
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/file.h"
#include "platform/base/text.h"
#include "platform/metrics/collectors_internal.h"

namespace tallowmarch::metrics {

namespace internal {

namespace {

// Splits on blanks, tabs and newlines, a run of them counting as one separator: " a  b\n" gives
// "a" and "b". The views point into the text behind s, which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    // Trailing blanks leave start at the end of s; the test keeps that empty piece out.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Unlike fields, this keeps empty lines: "a\n\nb" gives "a", "" and "b". A final newline adds no
// empty line after itself, because the loop ends once s is empty. The views share the storage
// behind s.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    // With no newline left, nl is npos and substr takes the whole remainder.
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

// All five figures must parse or the result is empty; a caller never sees a partly filled
// ProcStat. Fields past the 24th are ignored, so longer lines are accepted.
std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The command name in parentheses may itself hold blanks and parentheses; the
  // fields proper start after the last ')'.
  size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> f = fields(text.substr(paren + 1));
  // f[0] is field 3 (state); field n of the file is f[n - 3].
  if (f.size() < 22) return std::nullopt;
  // By the rule above, f[11] and f[12] are fields 14 and 15 (user and system time), f[19] is field
  // 22 (start time), and f[20] and f[21] are fields 23 and 24 (virtual size and resident pages).
  auto utime = text::ParseDecimal<uint64_t>(f[11]);
  auto stime = text::ParseDecimal<uint64_t>(f[12]);
  auto start = text::ParseDecimal<uint64_t>(f[19]);
  auto vsize = text::ParseDecimal<uint64_t>(f[20]);
  auto rss = text::ParseDecimal<int64_t>(f[21]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

std::optional<uint64_t> ParseBootTime(std::string_view text) {
  for (std::string_view line : lines(text)) {
    std::vector<std::string_view> f = fields(line);
    // The first line of exactly two fields led by "btime" decides, even if its number does not
    // parse. A line such as "cpu  1 2 3" is passed over.
    if (f.size() == 2 && f[0] == "btime") return text::ParseDecimal<uint64_t>(f[1]);
  }
  return std::nullopt;
}

// Row names hold blanks themselves, so the name is matched as a prefix and only the rest of the
// line is split. For "Max open files   1024   1048576" the rest gives "1024" first, the soft
// limit, and the hard limit after it is not looked at.
std::optional<double> ParseSoftLimit(std::string_view text, std::string_view limit) {
  for (std::string_view line : lines(text)) {
    if (!line.starts_with(limit)) continue;
    std::string_view rest = line.substr(limit.size());
    // A blank must follow the name. Without this test "Max open file" would match the "Max open
    // files" row and go on with "s" as its value.
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) continue;
    std::vector<std::string_view> f = fields(rest);
    if (f.empty()) return std::nullopt;
    // The largest uint64_t has no exact double; the cast rounds it to 2^64.
    if (f[0] == "unlimited") return static_cast<double>(std::numeric_limits<uint64_t>::max());
    auto v = text::ParseDecimal<uint64_t>(f[0]);
    // The row has been found, so a value that is no number ends the search.
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  }
  return std::nullopt;
}

std::optional<NetIO> ParseNetstat(std::string_view text) {
  std::vector<std::string_view> ls = lines(text);
  // Rows come in pairs with the same prefix: the field names, then their
  // values.
  for (size_t i = 0; i + 1 < ls.size(); ++i) {
    // The loop bound is i + 1 < size, not i < size - 1, which would wrap round for an empty list.
    if (!ls[i].starts_with("IpExt:") || !ls[i + 1].starts_with("IpExt:")) continue;
    std::vector<std::string_view> names = fields(ls[i].substr(6));
    std::vector<std::string_view> values = fields(ls[i + 1].substr(6));
    // Names and values are paired by position, so unequal counts would attach numbers to the wrong
    // names.
    if (names.size() != values.size()) return std::nullopt;
    std::optional<uint64_t> in, out;
    // The columns are looked up by name, not by a fixed index, so the kernel may add or move
    // columns. With names "InNoRoutes InOctets OutOctets" and values "0 10 20", k = 1 gives in =
    // 10 and k = 2 gives out = 20.
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == "InOctets") in = text::ParseDecimal<uint64_t>(values[k]);
      if (names[k] == "OutOctets") out = text::ParseDecimal<uint64_t>(values[k]);
    }
    if (!in || !out) return std::nullopt;
    return NetIO{static_cast<double>(*in), static_cast<double>(*out)};
  }
  return std::nullopt;
}

std::optional<int64_t> ParseThreads(std::string_view text) {
  for (std::string_view line : lines(text)) {
    if (!line.starts_with("Threads:")) continue;
    std::vector<std::string_view> f = fields(line.substr(8));
    // For "Threads:\t12" the text after the eight-character prefix is "\t12", which splits into
    // one field. No field, or more than one, is refused.
    if (f.size() != 1) return std::nullopt;
    return text::ParseDecimal<int64_t>(f[0]);
  }
  return std::nullopt;
}

}  // namespace internal

namespace {

// /proc files are small; the cap only guards against a surprise.
constexpr size_t kMaxProcFileBytes = 1 << 20;

std::optional<std::string> readFile(const std::string& path) {
  return ReadFile(path, kMaxProcFileBytes);
}

// An empty directory gives 0, while one that cannot be opened gives no value; the collector relies
// on this to leave the family out.
std::optional<int64_t> countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// sysconf gives -1 on failure. The fallback keeps the result above zero, so callers can divide by
// it.
double ticksPerSecond() {
  long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<double>(t) : 100.0;
}

Family single(std::string name, std::string help, MetricType type, double value) {
  Family f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  // The empty braces are the labels: the family has one unlabelled sample.
  f.samples.push_back(Sample{{}, value});
  return f;
}

class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(std::string procDir) : procDir_(std::move(procDir)) {}

  // Names every family Collect can yield, whether or not its source can be read now. A family
  // added to Collect belongs here too.
  std::vector<std::string> Describe() const override {
    return {"process_cpu_seconds_total",
            "process_open_fds",
            "process_max_fds",
            "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes",
            "process_resident_memory_bytes",
            "process_start_time_seconds",
            "process_network_receive_bytes_total",
            "process_network_transmit_bytes_total"};
  }

  Result<std::vector<Family>> Collect() const override {
    std::vector<Family> out;
    const std::string self = procDir_ + "/self";
    // The file is read once and serves the CPU, memory and start-time families below, so those
    // figures belong to the same moment.
    std::optional<internal::ProcStat> stat;
    if (auto text = readFile(self + "/stat")) stat = internal::ParseProcStat(*text);
    const double tick = ticksPerSecond();
    if (stat) {
      // The ticks are added as integers and then divided: 250 user and 150 system ticks at 100 per
      // second make 4 seconds.
      out.push_back(single("process_cpu_seconds_total",
                           "Total user and system CPU time spent in seconds.", MetricType::kCounter,
                           static_cast<double>(stat->utimeTicks + stat->stimeTicks) / tick));
    }
    if (auto n = countEntries(self + "/fd")) {
      out.push_back(single("process_open_fds", "Number of open file descriptors.",
                           MetricType::kGauge, static_cast<double>(*n)));
    }
    std::optional<std::string> limits = readFile(self + "/limits");
    if (limits) {
      if (auto v = internal::ParseSoftLimit(*limits, "Max open files")) {
        out.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                             MetricType::kGauge, *v));
      }
    }
    // Taking stat and limits in turn keeps the families in the order that Describe lists them.
    if (stat) {
      out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::kGauge, static_cast<double>(stat->vsizeBytes)));
    }
    if (limits) {
      if (auto v = internal::ParseSoftLimit(*limits, "Max address space")) {
        out.push_back(single("process_virtual_memory_max_bytes",
                             "Maximum amount of virtual memory available in bytes.",
                             MetricType::kGauge, *v));
      }
    }
    if (stat) {
      // The kernel counts resident memory in pages: 2560 pages of 4096 bytes are 10485760 bytes.
      const long page = ::sysconf(_SC_PAGESIZE);
      out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::kGauge,
                           static_cast<double>(stat->rssPages) * static_cast<double>(page)));
      std::optional<uint64_t> boot;
      // This is the system-wide stat file, not the one under self. The process's start is counted
      // in ticks since boot, so it needs the boot time as its base: 1700000000 + 123456 / 100 =
      // 1700001234.56. Without a boot time only this family is dropped.
      if (auto text = readFile(procDir_ + "/stat")) boot = internal::ParseBootTime(*text);
      if (boot) {
        out.push_back(
            single("process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.", MetricType::kGauge,
                   static_cast<double>(*boot) + static_cast<double>(stat->startTicks) / tick));
      }
    }
    std::optional<internal::NetIO> net;
    if (auto text = readFile(self + "/net/netstat")) net = internal::ParseNetstat(*text);
    if (net) {
      out.push_back(single("process_network_receive_bytes_total",
                           "Number of bytes received by the process over the network.",
                           MetricType::kCounter, net->receivedBytes));
      out.push_back(single("process_network_transmit_bytes_total",
                           "Number of bytes sent by the process over the network.",
                           MetricType::kCounter, net->sentBytes));
    }
    return out;
  }

 private:
  const std::string procDir_;
};

// Clang defines __GNUC__ as well, so it has to be tested first or it would be reported as gcc.
// compilerVersion keeps the same order because clang defines __VERSION__ too.
std::string compilerName() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "unknown";
#endif
}

std::string compilerVersion() {
#if defined(__clang__)
  return __clang_version__;
#elif defined(__VERSION__)
  return __VERSION__;
#else
  return "unknown";
#endif
}

// The protobuf release whose headers the build saw ("3.21.12"), formatted as the library's
// VersionString does; the exposition writes that release's wire and text forms itself.
std::string protobufVersion() {
  constexpr int v = GOOGLE_PROTOBUF_VERSION;
  return std::to_string(v / 1000000) + "." + std::to_string(v / 1000 % 1000) + "." +
         std::to_string(v % 1000);
}

// The macro comes from libstdc++'s own headers; with another standard library the label is empty.
std::string libstdcxxVersion() {
#if defined(_GLIBCXX_RELEASE)
  return std::to_string(_GLIBCXX_RELEASE);
#else
  return "";
#endif
}

class RuntimeCollector final : public Collector {
 public:
  explicit RuntimeCollector(std::string procDir) : procDir_(std::move(procDir)) {
    Sample s;
    s.labels = {
        {"compiler", compilerName()},
        {"compiler_version", compilerVersion()},
        {"cxx_standard", std::to_string(__cplusplus)},
        {"libc_version", gnu_get_libc_version()},
        {"libstdcxx_version", libstdcxxVersion()},
        {"protobuf_version", protobufVersion()},
        {"zlib_version", zlibVersion()},
    };
    s.value = 1;
    buildInfo_.name = "tallowmarch_build_info";
    buildInfo_.help =
        "A metric with a constant '1' value labeled by the compiler and the "
        "library "
        "versions the server was built with.";
    buildInfo_.type = MetricType::kGauge;
    buildInfo_.samples.push_back(std::move(s));
  }

  std::vector<std::string> Describe() const override {
    return {"process_threads",       "malloc_allocated_bytes",  "malloc_system_bytes",
            "malloc_free_bytes",     "malloc_releasable_bytes", "malloc_mmapped_bytes",
            "malloc_mmapped_blocks", "malloc_free_chunks",      "tallowmarch_build_info"};
  }

  Result<std::vector<Family>> Collect() const override {
    std::vector<Family> out;
    if (auto text = readFile(procDir_ + "/self/status")) {
      if (auto n = internal::ParseThreads(*text)) {
        out.push_back(single("process_threads", "Number of OS threads in the process.",
                             MetricType::kGauge, static_cast<double>(*n)));
      }
    }
    // mallinfo2 has size_t fields where the older mallinfo has int ones, which wrap on large
    // heaps. One snapshot feeds all the gauges below.
    const struct mallinfo2 mi = ::mallinfo2();
    auto gauge = [&](const char* name, const char* help, size_t v) {
      out.push_back(single(name, help, MetricType::kGauge, static_cast<double>(v)));
    };
    // uordblks covers the arenas only, so the mmapped bytes in hblkhd are added. Since uordblks +
    // fordblks = arena, allocated plus free bytes equal the system bytes below.
    gauge("malloc_allocated_bytes",
          "Bytes in blocks allocated by malloc and not yet freed, mmapped "
          "blocks included.",
          mi.uordblks + mi.hblkhd);
    gauge("malloc_system_bytes",
          "Bytes obtained from the system by malloc, in its arenas and in "
          "mmapped blocks.",
          mi.arena + mi.hblkhd);
    gauge("malloc_free_bytes", "Bytes in free blocks held in malloc's arenas.", mi.fordblks);
    // These bytes are part of the free bytes above, so the two must not be added up.
    gauge("malloc_releasable_bytes",
          "Bytes at the top of the heap that malloc could release to the system.", mi.keepcost);
    gauge("malloc_mmapped_bytes", "Bytes in blocks that malloc obtained with mmap.", mi.hblkhd);
    gauge("malloc_mmapped_blocks", "Number of blocks that malloc obtained with mmap.", mi.hblks);
    gauge("malloc_free_chunks", "Number of free chunks in malloc's arenas.", mi.ordblks);
    // Copied, not moved: the member must still be whole for the next Collect.
    out.push_back(buildInfo_);
    return out;
  }

 private:
  const std::string procDir_;
  Family buildInfo_;  // constant after construction
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector(std::string procDir) {
  return std::make_shared<ProcessCollector>(std::move(procDir));
}

std::shared_ptr<Collector> NewRuntimeCollector(std::string procDir) {
  return std::make_shared<RuntimeCollector>(std::move(procDir));
}

}  // namespace tallowmarch::metrics

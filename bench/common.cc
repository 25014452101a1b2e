#include "bench/common.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tallowmarch::bench {

namespace {

// Spreads neighbouring inputs over all 64 bits. It keeps no state, so the same seq gives the same
// report; the unsigned arithmetic wraps by design.
uint64_t splitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Builds a report's text into a fixed buffer. The formatted numbers are those of printf's
// "%" PRId64 and "%.Nf" in the C locale, digit for digit, without its cost: at the rates the
// generator offers, printf was what limited its one sending thread.
class Text {
 public:
  Text& put(std::string_view s) {
    const size_t n = std::min(s.size(), static_cast<size_t>(end_ - at_));
    std::copy_n(s.data(), n, at_);
    at_ += n;
    return *this;
  }
  Text& put(int64_t v) {
    at_ = std::to_chars(at_, end_, v).ptr;
    return *this;
  }
  Text& fixed(double v, int precision) {
    at_ = std::to_chars(at_, end_, v, std::chars_format::fixed, precision).ptr;
    return *this;
  }
  std::string str() const { return std::string(buf_, static_cast<size_t>(at_ - buf_)); }
  void clear() { at_ = buf_; }

 private:
  char buf_[1024];
  // Both pointers refer to this object's own buf_, so a Text is used where it is built and not
  // copied. buf_ <= at_ <= end_ holds after each call.
  char* at_ = buf_;
  char* const end_ = buf_ + sizeof buf_;
};

}  // namespace

std::string AgentName(int index) {
  // Indexes that do not fit four digits take the slower path, which widens the name: 12345 gives
  // "bench-agent-12345".
  if (index < 0 || index > 9999) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "bench-agent-%04d", index);
    return buf;
  }
  std::string name = "bench-agent-0000";
  // Fills digits over the zeros from the right: 42 writes '2', then '4', giving "0042", and 0
  // leaves the template as it is.
  for (size_t i = name.size(); index > 0; index /= 10)
    name[--i] = static_cast<char>('0' + index % 10);
  return name;
}

Report MakeReport(int64_t seq, int agents) {
  // agents must be positive, since it is the divisor. With 4 agents, seq 10 is agent 2 in round 2.
  const int agent = static_cast<int>(seq % agents);
  const int64_t round = seq / agents;  // how many reports this agent sent before
  const uint64_t h = splitMix64(static_cast<uint64_t>(seq));
  Report r;
  r.hostname = AgentName(agent);
  // Addresses of the range set aside for benchmarks; they are only text in the report.
  Text ip;
  ip.put("198.18.").put(int64_t{(agent / 250) % 256}).put(".").put(int64_t{agent % 250 + 1});
  r.ip = ip.str();
  r.status = "online";
  r.version = "1.4.2";
  r.cpuPercent = static_cast<double>(200 + h % 9000) / 100.0;  // 2.00 .. 91.99
  r.memoryTotal = int64_t{16} << 30;
  // 25 to 84 percent of the total. The shifts here and below take other bits of h, so the values
  // do not move in step with the CPU figure.
  r.memoryUsed = r.memoryTotal / 100 * static_cast<int64_t>(25 + (h >> 16) % 60);
  r.memoryFree = r.memoryTotal - r.memoryUsed;
  r.hddTotal = 512'110'190'592;
  r.hddUsed = 180'000'000'000 + static_cast<int64_t>(agent) * 1'000'000'000 + round * 4096;
  r.hddFree = r.hddTotal - r.hddUsed;
  r.uptime = 3 * 86400 + static_cast<int64_t>(agent) * 60 + round * 5;
  r.networkRX = kSeqBase + seq;
  // The random part stays below the 1500 added per round, so an agent's counter rises with each
  // round.
  r.networkTX = 200'000'000'000 + round * 1500 + static_cast<int64_t>((h >> 24) % 1500);
  r.temperature = 40.0 + static_cast<double>((h >> 32) % 250) / 10.0;
  r.smartPassed = true;
  r.smartTemperature = 30 + agent % 15;
  r.smartReallocated = agent % 7 == 0 ? 8 : 0;
  // A round adds 5 seconds to uptime, so 720 rounds make one power-on hour.
  r.smartPowerOnHours = 12'000 + agent * 13 + round / 720;
  r.smartWear = 3 + agent % 20;
  return r;
}

std::string ReportJSON(const Report& r) {
  // Host names and versions of the simulated fleet need no escaping.
  Text t;
  t.put("{\"hostname\":\"").put(r.hostname).put("\",\"ip\":\"").put(r.ip);
  t.put("\",\"status\":\"").put(r.status).put("\",\"version\":\"").put(r.version);
  t.put("\",\"cpu_percent\":").fixed(r.cpuPercent, 2);
  t.put(",\"memory_used\":").put(r.memoryUsed).put(",\"memory_free\":").put(r.memoryFree);
  t.put(",\"memory_total\":").put(r.memoryTotal).put(",\"hdd_used\":").put(r.hddUsed);
  t.put(",\"hdd_free\":").put(r.hddFree).put(",\"hdd_total\":").put(r.hddTotal);
  t.put(",\"uptime\":").put(r.uptime).put(",\"network_rx\":").put(r.networkRX);
  t.put(",\"network_tx\":").put(r.networkTX).put(",\"temperature\":").fixed(r.temperature, 1);
  t.put(",\"smart\":{\"passed\":").put(r.smartPassed ? "true" : "false");
  t.put(",\"temperature\":").put(r.smartTemperature);
  t.put(",\"reallocated_sectors\":").put(r.smartReallocated);
  t.put(",\"power_on_hours\":").put(r.smartPowerOnHours);
  t.put(",\"wear_level\":").put(r.smartWear).put("}}");
  return t.str();
}

std::string ReportJSONWithHost(const Report& r, int64_t seq) {
  std::string base = ReportJSON(r);
  base.pop_back();  // the closing brace
  // Text holds 1 KiB: each entry is written on its own and appended.
  std::string out = base;
  Text t;
  t.put(",\"load\":{\"load1\":").fixed(r.cpuPercent / 25, 2).put(",\"load5\":0.75,\"load15\":0.5}");
  t.put(",\"swap\":{\"used\":")
      .put(int64_t{1} << 28)
      .put(",\"total\":")
      .put(int64_t{4} << 30)
      .put("}");
  t.put(",\"disks\":[");
  for (int64_t i = 0; i < 16; ++i) {
    if (i > 0) t.put(",");
    t.put("{\"mountpoint\":\"/srv/data").put(i).put("\",\"device\":\"/dev/sd").put(i).put("1\",");
    t.put("\"fstype\":\"ext4\",\"used\":").put(r.hddUsed + i * 4096).put(",\"free\":");
    t.put(r.hddFree - i * 4096).put(",\"total\":").put(r.hddTotal).put("}");
    out += t.str();
    t.clear();
  }
  t.put("],\"interfaces\":[");
  for (int64_t i = 0; i < 8; ++i) {
    if (i > 0) t.put(",");
    t.put("{\"name\":\"eth").put(i).put("\",\"rx\":").put(seq * 1500 + i).put(",\"tx\":");
    t.put(seq * 900 + i).put("}");
    out += t.str();
    t.clear();
  }
  t.put("],\"devices\":[");
  for (int64_t i = 0; i < 8; ++i) {
    if (i > 0) t.put(",");
    t.put("{\"name\":\"sd").put(i).put("\",\"read\":").put(seq * 4096).put(",\"written\":");
    t.put(seq * 8192).put("}");
    out += t.str();
    t.clear();
  }
  t.put("],\"containers\":[");
  for (int64_t i = 0; i < 50; ++i) {
    if (i > 0) t.put(",");
    t.put("{\"id\":\"c0ffee").put(100000 + i).put("\",\"name\":\"service-").put(i);
    t.put("\",\"runtime\":\"docker\",\"cpu_percent\":")
        .fixed(static_cast<double>((seq + i) % 400) / 10, 1);
    t.put(",\"memory_used\":").put((int64_t{64} << 20) + i * 4096).put(",\"network_rx\":");
    t.put(seq * 100 + i).put(",\"network_tx\":").put(seq * 50 + i).put("}");
    out += t.str();
    t.clear();
  }
  t.put("]}");
  return out + t.str();
}

std::string ReportLine(const Report& r, int64_t tsNs) {
  Text t;
  t.put("report,host=").put(r.hostname).put(" cpu_percent=").fixed(r.cpuPercent, 2);
  // The "i" after a number marks an integer field in line protocol; cpu_percent has none and is a
  // float.
  t.put(",memory_used=").put(r.memoryUsed).put("i,memory_free=").put(r.memoryFree);
  t.put("i,memory_total=").put(r.memoryTotal).put("i,hdd_used=").put(r.hddUsed);
  t.put("i,hdd_free=").put(r.hddFree).put("i,hdd_total=").put(r.hddTotal);
  t.put("i,uptime=").put(r.uptime).put("i,network_rx=").put(r.networkRX);
  t.put("i,network_tx=").put(r.networkTX).put("i ").put(tsNs).put("\n");
  return t.str();
}

std::string HistoryLine(int64_t x, int64_t tsNs, HistoryFields fields) {
  Text t;
  t.put("report,host=bench-agent-0000 ");
  const char* sep = "";
  auto i64 = [&](std::string_view name, int64_t v) {
    t.put(sep).put(name).put("=").put(v).put("i");
    sep = ",";
  };
  auto f64 = [&](std::string_view name, double v, int digits) {
    t.put(sep).put(name).put("=").fixed(v, digits);
    sep = ",";
  };
  // A cheap hash of x, within SQLite's integers: the gauges move as a real host's do, so
  // that no store is read or sized on series that compress to nothing.
  const int64_t h = (x * 2'654'435'761 + 12'345) % 4'294'967'291;
  if (fields != HistoryFields::kRest) {
    f64("cpu_percent", static_cast<double>(h % 9000 + 200) / 100.0, 2);
    i64("memory_used", 4'000'000'000 + h % 250'000 * 4096);
    i64("memory_total", 8'000'000'000);
    i64("hdd_used", 200'000'000'000 + x * 100 + h % 4096);
    i64("hdd_total", 500'000'000'000);
  }
  if (fields != HistoryFields::kDefault) {
    i64("memory_free", 4'000'000'000 - h % 250'000 * 4096);
    i64("hdd_free", 300'000'000'000 - x * 100 - h % 4096);
    i64("uptime", x * 5);
    i64("network_rx", x * 15000 + h % 15000);
    i64("network_tx", x * 9000 + h / 15000 % 9000);
    f64("temperature", 40.0 + static_cast<double>(h % 250) / 10.0, 1);
    i64("smart_passed", 1);
    i64("smart_temp", 35 + x / 17280 % 5);
    i64("smart_realloc", 0);
    i64("smart_hours", 1000 + x / 720);
    i64("smart_wear", 3);
    f64("load1", static_cast<double>(h % 400) / 100.0, 2);
    f64("load5", static_cast<double>(h / 7 % 300) / 100.0, 2);
    f64("load15", static_cast<double>(h / 13 % 200) / 100.0, 2);
    i64("swap_used", 1'000'000'000 + h % 1000 * 4096);
    i64("swap_total", 2'147'483'648);
  }
  t.put(" ").put(tsNs).put("\n");
  return t.str();
}

Percentiles ComputePercentiles(std::vector<int64_t>& samples) {
  Percentiles p;
  p.count = static_cast<int64_t>(samples.size());
  // Without samples the result stays all zeros, and back() is not reached.
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    // Rounds to the nearest rank: with 5 samples, 0.50 gives 2.5, so index 2, and 0.99 gives 4.46,
    // so index 4.
    size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(i, samples.size() - 1)];
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = samples.back();
  return p;
}

std::optional<int64_t> ReadRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of "VmRSS:"; strtoll passes over the blanks and stops before the
    // unit. If the file cannot be opened, the first getline fails and the result is nullopt.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

void ResultLine::Add(std::string_view key, std::string_view value) {
  items_.emplace_back(std::string(key), std::string(value));
}
// A plain int converts equally well to int64_t and double, so callers must pass one of those exact
// types.
void ResultLine::Add(std::string_view key, int64_t value) { Add(key, std::to_string(value)); }
void ResultLine::Add(std::string_view key, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  Add(key, std::string_view(buf));
}
void ResultLine::Print() const {
  std::string out;
  for (const auto& [k, v] : items_) {
    if (!out.empty()) out += ' ';
    out += k + "=" + v;
  }
  std::printf("%s\n", out.c_str());
  // Sends the line out at once, even into a pipe, where stdout is otherwise fully buffered.
  std::fflush(stdout);
}

Args::Args(int argc, char** argv) {
  // Skips argv[0]. benchutil passes argv + 1, so its subcommand stands in that place.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (int j = i + 1; j < argc; ++j) rest_.emplace_back(argv[j]);
      break;
    }
    if (a.rfind("--", 0) != 0) Die("unexpected argument " + a);
    std::string name = a.substr(2);
    // The next word is the value unless it starts with "--", so "-5" can be a value. A switch is
    // stored with an empty value.
    if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) {
      opts_.emplace_back(name, argv[++i]);
    } else {
      opts_.emplace_back(name, "");
    }
  }
}

std::string Args::Get(std::string_view name, std::string_view def) const {
  // Searches from the back, so the last of a repeated option wins.
  for (auto it = opts_.rbegin(); it != opts_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::string(def);
}

int64_t Args::GetInt(std::string_view name, int64_t def) const {
  std::string v = Get(name, "");
  // An absent option and one given without a value both yield the default.
  if (v.empty()) return def;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The number must use up the whole text, so "10s" is refused.
  if (*end != '\0') Die("--" + std::string(name) + " wants an integer, got " + v);
  return n;
}

double Args::GetDouble(std::string_view name, double def) const {
  std::string v = Get(name, "");
  if (v.empty()) return def;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (*end != '\0') Die("--" + std::string(name) + " wants a number, got " + v);
  return d;
}

// Tells a bare switch from an absent one, which Get with an empty default cannot.
bool Args::Has(std::string_view name) const {
  for (const auto& o : opts_) {
    if (o.first == name) return true;
  }
  return false;
}

std::vector<std::string> Args::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& o : opts_) {
    if (o.first == name) out.push_back(o.second);
  }
  return out;
}

void Die(std::string_view msg) {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "error: %.*s\n", static_cast<int>(msg.size()), msg.data());
  std::exit(2);
}

std::pair<std::string, uint16_t> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) Die("address without port: " + std::string(addr));
  std::string host(addr.substr(0, colon));
  if (host.empty()) host = "127.0.0.1";
  int port = std::atoi(std::string(addr.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) Die("bad port in " + std::string(addr));
  return {host, static_cast<uint16_t>(port)};
}

}  // namespace tallowmarch::bench

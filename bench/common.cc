#include "bench/common.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tallowmarch::bench {

namespace {

uint64_t splitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::string AgentName(int index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "bench-agent-%04d", index);
  return buf;
}

Report MakeReport(int64_t seq, int agents) {
  const int agent = static_cast<int>(seq % agents);
  const int64_t round = seq / agents;  // how many reports this agent sent before
  const uint64_t h = splitMix64(static_cast<uint64_t>(seq));
  Report r;
  r.hostname = AgentName(agent);
  // Addresses of the range set aside for benchmarks; they are only text in the report.
  char ip[32];
  std::snprintf(ip, sizeof ip, "198.18.%d.%d", (agent / 250) % 256, agent % 250 + 1);
  r.ip = ip;
  r.status = "online";
  r.version = "1.4.2";
  r.cpuPercent = static_cast<double>(200 + h % 9000) / 100.0;  // 2.00 .. 91.99
  r.memoryTotal = int64_t{16} << 30;
  r.memoryUsed = r.memoryTotal / 100 * static_cast<int64_t>(25 + (h >> 16) % 60);
  r.memoryFree = r.memoryTotal - r.memoryUsed;
  r.hddTotal = 512'110'190'592;
  r.hddUsed = 180'000'000'000 + static_cast<int64_t>(agent) * 1'000'000'000 + round * 4096;
  r.hddFree = r.hddTotal - r.hddUsed;
  r.uptime = 3 * 86400 + static_cast<int64_t>(agent) * 60 + round * 5;
  r.networkRX = kSeqBase + seq;
  r.networkTX = 200'000'000'000 + round * 1500 + static_cast<int64_t>((h >> 24) % 1500);
  r.temperature = 40.0 + static_cast<double>((h >> 32) % 250) / 10.0;
  r.smartPassed = true;
  r.smartTemperature = 30 + agent % 15;
  r.smartReallocated = agent % 7 == 0 ? 8 : 0;
  r.smartPowerOnHours = 12'000 + agent * 13 + round / 720;
  r.smartWear = 3 + agent % 20;
  return r;
}

std::string ReportJSON(const Report& r) {
  // Host names and versions of the simulated fleet need no escaping.
  char buf[1024];
  int n = std::snprintf(buf, sizeof buf,
                        "{\"hostname\":\"%s\",\"ip\":\"%s\",\"status\":\"%s\",\"version\":\"%s\","
                        "\"cpu_percent\":%.2f,\"memory_used\":%" PRId64 ",\"memory_free\":%" PRId64
                        ",\"memory_total\":%" PRId64 ",\"hdd_used\":%" PRId64
                        ",\"hdd_free\":%" PRId64 ",\"hdd_total\":%" PRId64 ",\"uptime\":%" PRId64
                        ",\"network_rx\":%" PRId64 ",\"network_tx\":%" PRId64
                        ",\"temperature\":%.1f,\"smart\":{\"passed\":%s,"
                        "\"temperature\":%" PRId64 ",\"reallocated_sectors\":%" PRId64
                        ",\"power_on_hours\":%" PRId64 ",\"wear_level\":%" PRId64 "}}",
                        r.hostname.c_str(), r.ip.c_str(), r.status.c_str(), r.version.c_str(),
                        r.cpuPercent, r.memoryUsed, r.memoryFree, r.memoryTotal, r.hddUsed,
                        r.hddFree, r.hddTotal, r.uptime, r.networkRX, r.networkTX, r.temperature,
                        r.smartPassed ? "true" : "false", r.smartTemperature, r.smartReallocated,
                        r.smartPowerOnHours, r.smartWear);
  return std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

std::string ReportLine(const Report& r, int64_t tsNs) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf,
                        "report,host=%s cpu_percent=%.2f,memory_used=%" PRId64
                        "i,memory_free=%" PRId64 "i,memory_total=%" PRId64 "i,hdd_used=%" PRId64
                        "i,hdd_free=%" PRId64 "i,hdd_total=%" PRId64 "i,uptime=%" PRId64
                        "i,network_rx=%" PRId64 "i,network_tx=%" PRId64 "i %" PRId64 "\n",
                        r.hostname.c_str(), r.cpuPercent, r.memoryUsed, r.memoryFree, r.memoryTotal,
                        r.hddUsed, r.hddFree, r.hddTotal, r.uptime, r.networkRX, r.networkTX, tsNs);
  return std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

Percentiles ComputePercentiles(std::vector<int64_t>& samples) {
  Percentiles p;
  p.count = static_cast<int64_t>(samples.size());
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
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
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

void ResultLine::Add(std::string_view key, std::string_view value) {
  items_.emplace_back(std::string(key), std::string(value));
}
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
  std::fflush(stdout);
}

Args::Args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (int j = i + 1; j < argc; ++j) rest_.emplace_back(argv[j]);
      break;
    }
    if (a.rfind("--", 0) != 0) Die("unexpected argument " + a);
    std::string name = a.substr(2);
    if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) {
      opts_.emplace_back(name, argv[++i]);
    } else {
      opts_.emplace_back(name, "");
    }
  }
}

std::string Args::Get(std::string_view name, std::string_view def) const {
  for (auto it = opts_.rbegin(); it != opts_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::string(def);
}

int64_t Args::GetInt(std::string_view name, int64_t def) const {
  std::string v = Get(name, "");
  if (v.empty()) return def;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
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

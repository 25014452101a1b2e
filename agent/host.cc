#include "agent/host.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "agent/proc_text.h"
#include "platform/base/file.h"
#include "platform/base/mutex.h"
#include "platform/base/text.h"
#include "platform/json/json.h"

namespace tallowmarch::agent {
namespace {

// The line-and-column helpers every reader here uses.
using namespace proctext;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexID(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(),
                                       [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

// The kernel writes blanks, tabs, newlines and backslashes of mount fields as \ooo.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first line of a small file, trimmed.
std::optional<std::string> readLine(const std::string& path) {
  auto text = ReadFile(path, 4096);
  if (!text) return std::nullopt;
  return std::string(Trim(std::string_view(*text).substr(0, text->find('\n'))));
}

}  // namespace

std::vector<std::string> ParseNameList(std::string_view text) {
  std::vector<std::string> out;
  text::AnyListItem(text, [&](std::string_view item) {
    item = Trim(item);
    if (!item.empty()) out.emplace_back(item);
    return false;
  });
  return out;
}

bool MatchesName(std::string_view name, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    if (!p.empty() && p.back() == '*') {
      return startsWith(name, std::string_view(p).substr(0, p.size() - 1));
    }
    return name == p;
  });
}

// --- Filesystems ------------------------------------------------------------------------

std::vector<MountEntry> ParseMounts(std::string_view text) {
  std::vector<MountEntry> out;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 3) return;
    out.push_back({unescapeMountField(f[0]), unescapeMountField(f[1]), unescapeMountField(f[2])});
  });
  return out;
}

bool IsPseudoFilesystem(std::string_view fstype) {
  static constexpr std::string_view kPseudo[] = {
      "autofs",     "binfmt_misc",     "bpf",         "cgroup",        "cgroup2",   "configfs",
      "debugfs",    "devpts",          "devtmpfs",    "efivarfs",      "erofs",     "fusectl",
      "hugetlbfs",  "iso9660",         "mqueue",      "nsfs",          "overlay",   "proc",
      "pstore",     "ramfs",           "rpc_pipefs",  "securityfs",    "selinuxfs", "squashfs",
      "sysfs",      "tmpfs",           "tracefs",     "udf",           "nfsd",      "aufs",
      "fuse.lxcfs", "fuse.gvfsd-fuse", "fuse.portal", "fuse.snapfuse", "devfs",     "zramfs"};
  return std::find(std::begin(kPseudo), std::end(kPseudo), fstype) != std::end(kPseudo);
}

bool IsNetworkFilesystem(std::string_view fstype) {
  static constexpr std::string_view kNetwork[] = {
      "nfs",       "nfs4",       "cifs",        "smb3",      "smbfs", "9p",    "ceph",
      "glusterfs", "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "afs",   "davfs", "fuse.glusterfs"};
  return std::find(std::begin(kNetwork), std::end(kNetwork), fstype) != std::end(kNetwork);
}

std::vector<MountEntry> SelectFilesystems(const std::vector<MountEntry>& mounts,
                                          const DiskFilter& filter) {
  std::vector<MountEntry> out;
  std::set<std::string> devices;
  for (const MountEntry& e : mounts) {
    const bool named = !filter.include.empty() && MatchesName(e.mountpoint, filter.include);
    if (!filter.include.empty() && !named) continue;
    if (!named && IsPseudoFilesystem(e.fstype)) continue;
    if (MatchesName(e.mountpoint, filter.exclude)) continue;
    // A block device mounted again (a bind mount, a btrfs subvolume) shows the same space;
    // the "device" of a memory-backed one ("tmpfs", "none") names no space at all.
    if (e.device.starts_with('/') && !devices.insert(e.device + '\0' + e.fstype).second) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

// --- Load and swap ----------------------------------------------------------------------

std::optional<models::LoadAverage> ParseLoadAvg(std::string_view text) {
  auto f = Fields(text.substr(0, text.find('\n')));
  if (f.size() < 3) return std::nullopt;
  auto a = ParseDouble(f[0]);
  auto b = ParseDouble(f[1]);
  auto c = ParseDouble(f[2]);
  if (!a || !b || !c) return std::nullopt;
  return models::LoadAverage{*a, *b, *c};
}

std::optional<models::SwapMetrics> ParseSwap(std::string_view meminfo) {
  std::optional<uint64_t> total, free;
  ForEachLine(meminfo, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 2) return;
    if (f[0] == "SwapTotal:") total = text::ParseDecimal<uint64_t>(f[1]);
    if (f[0] == "SwapFree:") free = text::ParseDecimal<uint64_t>(f[1]);
  });
  if (!total || !free) return std::nullopt;
  const uint64_t t = *total * 1024, fr = std::min(*free, *total) * 1024;
  return models::SwapMetrics{ClampToInt64(t - fr), ClampToInt64(t)};
}

// --- Interfaces -------------------------------------------------------------------------

bool IsVirtualInterface(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {
      "veth",    "docker",       "br-",     "cni",   "podman", "virbr", "vnet",
      "lxcbr",   "lxc",          "flannel", "cali",  "cilium", "weave", "kube-",
      "nerdctl", "vxlan.calico", "tunl0",   "dummy", "ifb"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return startsWith(name, p); });
}

std::vector<models::InterfaceMetrics> SelectInterfaces(
    const std::map<std::string, IfaceBytes>& ifaces, const std::vector<std::string>& include) {
  std::vector<models::InterfaceMetrics> out;
  for (const auto& [name, b] : ifaces) {
    if (IsVirtualInterface(name) && !MatchesName(name, include)) continue;
    out.push_back({name, ClampToInt64(b.rx), ClampToInt64(b.tx)});
  }
  return out;
}

// --- Block devices ----------------------------------------------------------------------

std::vector<DiskStat> ParseDiskStats(std::string_view text) {
  std::vector<DiskStat> out;
  ForEachLine(text, [&](std::string_view line) {
    // major minor name reads merged sectors ms writes merged sectors ...
    auto f = Fields(line);
    if (f.size() < 10) return;
    auto r = text::ParseDecimal<uint64_t>(f[5]);
    auto w = text::ParseDecimal<uint64_t>(f[9]);
    if (!r || !w) return;
    out.push_back({std::string(f[2]), *r, *w});
  });
  return out;
}

bool IsSkippedBlockDevice(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"loop", "ram", "zram", "dm-", "md",
                                                   "sr",   "fd",  "nbd",  "drbd"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return startsWith(name, p); });
}

namespace {

// sda1, vdb2, xvda1, hda3; nvme0n1p1, mmcblk0p1: a partition by its name.
bool looksLikePartition(std::string_view name) {
  if (name.empty() || !isDigit(name.back())) return false;
  size_t i = name.size();
  while (i > 0 && isDigit(name[i - 1])) --i;
  std::string_view head = name.substr(0, i);
  if (startsWith(name, "nvme") || startsWith(name, "mmcblk")) return endsWith(head, "p");
  return startsWith(name, "sd") || startsWith(name, "vd") || startsWith(name, "xvd") ||
         startsWith(name, "hd");
}

}  // namespace

std::vector<models::DeviceIOMetrics> SelectDevices(
    const std::vector<DiskStat>& stats, const std::optional<std::set<std::string>>& wholeDisks) {
  std::vector<models::DeviceIOMetrics> out;
  for (const DiskStat& s : stats) {
    if (IsSkippedBlockDevice(s.name)) continue;
    if (wholeDisks ? !wholeDisks->count(s.name) : looksLikePartition(s.name)) continue;
    // A sector count near the top would overflow its bytes: kept at the limit.
    constexpr uint64_t kMaxSectors = UINT64_MAX / 512;
    out.push_back({s.name, ClampToInt64(std::min(s.sectorsRead, kMaxSectors) * 512),
                   ClampToInt64(std::min(s.sectorsWritten, kMaxSectors) * 512)});
  }
  return out;
}

// --- Containers -------------------------------------------------------------------------

namespace {

// The container a cgroup directory stands for, if any: <prefix>-<64 hex>.scope, or a bare
// 64-hex name under a runtime's parent ("docker", "libpod_parent").
std::optional<ContainerCgroup> containerOf(const std::string& dir, std::string_view parent,
                                           std::string_view name) {
  ContainerCgroup c;
  c.dir = dir;
  c.cgroupName = std::string(name);
  if (isHexID(name)) {
    if (parent == "docker") {
      c.runtime = "docker";
    } else if (parent == "libpod_parent") {
      c.runtime = "podman";
    } else {
      return std::nullopt;
    }
    c.id = std::string(name);
    return c;
  }
  if (!endsWith(name, ".scope") || name.size() < 64 + 7) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 6);
  std::string_view id = stem.substr(stem.size() - 64);
  std::string_view prefix = stem.substr(0, stem.size() - 64);
  if (!isHexID(id) || prefix.size() < 2 || prefix.back() != '-') return std::nullopt;
  prefix.remove_suffix(1);
  if (prefix == "docker") {
    c.runtime = "docker";
  } else if (prefix == "libpod") {
    c.runtime = "podman";
  } else if (prefix == "libpod-conmon") {
    return std::nullopt;  // Podman's monitor process, not the container
  }
  c.id = std::string(id);
  return c;
}

// Directories worth walking into for containers.
bool walkable(std::string_view name) {
  return endsWith(name, ".slice") || endsWith(name, ".service") || name == "docker" ||
         name == "libpod_parent";
}

void walk(const std::string& dir, std::string_view parent, int depth, size_t* budget,
          std::vector<ContainerCgroup>* out) {
  for (const std::string& name : ListDir(dir)) {
    if (*budget == 0) return;
    std::string sub = dir + "/" + name;
    if (auto c = containerOf(sub, parent, name)) {
      --*budget;
      out->push_back(std::move(*c));
    } else if (depth > 0 && walkable(name)) {
      --*budget;
      walk(sub, name, depth - 1, budget, out);
    }
  }
}

}  // namespace

std::vector<ContainerCgroup> FindContainers(const std::string& cgroupRoot, size_t maxDirs) {
  std::vector<ContainerCgroup> out;
  size_t budget = maxDirs;
  // user.slice/user-1000.slice/user@1000.service/user.slice/libpod-<id>.scope is 5 deep.
  walk(cgroupRoot, "", 6, &budget, &out);
  std::sort(out.begin(), out.end(),
            [](const ContainerCgroup& a, const ContainerCgroup& b) { return a.id < b.id; });
  return out;
}

std::string ParseDockerName(std::string_view configJSON) {
  auto v = json::Parse(configJSON, json::ParseMode::kWhole);
  if (!v.ok()) return "";
  const json::Value* name = json::Find(v.value(), "Name");
  if (name == nullptr || name->kind != json::Kind::kString) return "";
  std::string_view n = name->text;
  if (startsWith(n, "/")) n.remove_prefix(1);
  return std::string(n);
}

std::map<std::string, std::string> ParsePodmanNames(std::string_view containersJSON) {
  std::map<std::string, std::string> out;
  auto v = json::Parse(containersJSON, json::ParseMode::kWhole);
  if (!v.ok() || v.value().kind != json::Kind::kArray) return out;
  for (const json::Value& c : v.value().items) {
    const json::Value* id = json::Find(c, "id");
    const json::Value* names = json::Find(c, "names");
    if (id == nullptr || id->kind != json::Kind::kString || names == nullptr ||
        names->kind != json::Kind::kArray || names->items.empty() ||
        names->items[0].kind != json::Kind::kString) {
      continue;
    }
    out[id->text] = names->items[0].text;
  }
  return out;
}

std::optional<uint64_t> ParseKeyedValue(std::string_view text, std::string_view key) {
  std::optional<uint64_t> out;
  ForEachLine(text, [&](std::string_view line) {
    if (out) return;
    auto f = Fields(line);
    if (f.size() >= 2 && f[0] == key) out = text::ParseDecimal<uint64_t>(f[1]);
  });
  return out;
}

std::optional<uint64_t> ParseCPUUsageUsec(std::string_view cpuStat) {
  return ParseKeyedValue(cpuStat, "usage_usec");
}

ContainerCollector::ContainerCollector(std::string root) : root_(std::move(root)) {}

std::string ContainerCollector::name(const ContainerCgroup& c,
                                     std::chrono::steady_clock::time_point now) {
  auto it = names_.find(c.id);
  if (it != names_.end() && (!it->second.name.empty() || now < it->second.retryAt)) {
    return it->second.name.empty() ? c.cgroupName : it->second.name;
  }
  std::string found;
  if (c.runtime == "docker") {
    // Readable by root only on most hosts; the cgroup's name stands in otherwise.
    if (auto text =
            ReadFile(root_ + "/var/lib/docker/containers/" + c.id + "/config.v2.json", 1 << 20)) {
      found = ParseDockerName(*text);
    }
  } else if (c.runtime == "podman") {
    // The stores' lists are read at most once a sample, when a container is new.
    if (!podmanRead_) {
      podmanRead_ = true;
      std::vector<std::string> stores = {
          root_ + "/var/lib/containers/storage/overlay-containers/containers.json"};
      for (const std::string& home : ListDir(root_ + "/home")) {
        stores.push_back(root_ + "/home/" + home +
                         "/.local/share/containers/storage/overlay-containers/containers.json");
      }
      for (const std::string& store : stores) {
        if (auto text = ReadFile(store, 16 << 20)) podmanNames_.merge(ParsePodmanNames(*text));
      }
    }
    if (auto n = podmanNames_.find(c.id); n != podmanNames_.end()) found = n->second;
  }
  // Kept while the container runs: a runtime's files are read once per container, and looked
  // at again a minute later when they gave no name (a runtime that writes them late).
  names_[c.id] = Name{found, now + std::chrono::minutes(1)};
  return found.empty() ? c.cgroupName : found;
}

void ContainerCollector::network(const ContainerCgroup& c, models::ContainerMetrics* out) {
  auto procs = readLine(c.dir + "/cgroup.procs");
  if (!procs || procs->empty() || !text::ParseDecimal<uint32_t>(*procs)) return;
  const std::string proc = root_ + "/proc/" + *procs;
  // A container on the host's network would show the host's counters: only its own
  // namespace counts, and one that cannot be told apart is left out.
  char link[128];
  ssize_t n = ::readlink((proc + "/ns/net").c_str(), link, sizeof link - 1);
  if (n <= 0 || hostNetNS_.empty() ||
      std::string_view(link, static_cast<size_t>(n)) == hostNetNS_) {
    return;
  }
  auto text = ReadFile(proc + "/net/dev");
  if (!text) return;
  auto ifaces = ParseNetDev(*text);
  if (!ifaces) return;
  uint64_t rx = 0, tx = 0;
  for (const auto& [name, b] : *ifaces) {
    rx += b.rx;
    tx += b.tx;
  }
  out->NetworkRX = ClampToInt64(rx);
  out->NetworkTX = ClampToInt64(tx);
}

std::vector<models::ContainerMetrics> ContainerCollector::Sample(
    std::chrono::steady_clock::time_point now) {
  if (hostNetNS_.empty()) {
    char link[128];
    ssize_t n = ::readlink((root_ + "/proc/self/ns/net").c_str(), link, sizeof link - 1);
    if (n > 0) hostNetNS_.assign(link, static_cast<size_t>(n));
  }
  std::vector<models::ContainerMetrics> out;
  std::map<std::string, Prev> seen;
  std::set<std::string> running;
  podmanRead_ = false;
  for (const ContainerCgroup& c : FindContainers(root_ + "/sys/fs/cgroup")) {
    running.insert(c.id);
    models::ContainerMetrics m;
    m.ID = c.id.substr(0, 12);
    m.Runtime = c.runtime;
    m.Name = name(c, now);
    if (auto text = ReadFile(c.dir + "/cpu.stat", 4096)) {
      if (auto usage = ParseCPUUsageUsec(*text)) {
        auto p = prev_.find(c.id);
        if (p != prev_.end() && now > p->second.at && *usage >= p->second.usageUsec) {
          auto wall = std::chrono::duration_cast<std::chrono::microseconds>(now - p->second.at);
          m.CPUPercent = static_cast<double>(*usage - p->second.usageUsec) * 100.0 /
                         static_cast<double>(wall.count());
        }
        seen[c.id] = Prev{*usage, now};
      }
    }
    if (auto cur = readLine(c.dir + "/memory.current")) {
      if (auto bytes = text::ParseDecimal<uint64_t>(*cur)) {
        // What docker stats shows: the page cache that could be dropped at once is not
        // counted.
        uint64_t inactive = 0;
        if (auto stat = ReadFile(c.dir + "/memory.stat", 16384)) {
          inactive = ParseKeyedValue(*stat, "inactive_file").value_or(0);
        }
        m.MemoryUsed = ClampToInt64(*bytes - std::min(*bytes, inactive));
      }
    }
    network(c, &m);
    out.push_back(std::move(m));
  }
  prev_ = std::move(seen);
  std::erase_if(names_, [&](const auto& kv) { return !running.count(kv.first); });
  podmanRead_ = false;
  podmanNames_.clear();
  return out;
}

// --- All of it --------------------------------------------------------------------------

// One statvfs of a network filesystem, on a thread of its own, shared by that thread and
// the collector.
struct HostCollector::Pending {
  Mutex mu;
  CondVar cv;
  bool done TM_GUARDED_BY(mu) = false;
  Result<DiskUsage> result TM_GUARDED_BY(mu) = Error("pending");
};

HostCollector::HostCollector(HostSources sources)
    : src_(std::move(sources)), containers_(src_.root) {}

HostCollector::~HostCollector() = default;

std::optional<DiskUsage> HostCollector::usage(const MountEntry& e) {
  const std::string path = src_.root + e.mountpoint;
  if (!IsNetworkFilesystem(e.fstype)) {
    auto u = src_.readDisk(path);
    if (!u.ok()) return std::nullopt;
    return u.value();
  }
  if (auto it = pending_.find(path); it != pending_.end()) {
    // Still hanging from an earlier sample: no new thread until it returns.
    MutexLock lock(&it->second->mu);
    if (!it->second->done) return std::nullopt;
  }
  auto p = std::make_shared<Pending>();
  pending_.erase(path);
  std::thread([p, path, read = src_.readDisk] {
    Result<DiskUsage> r = read(path);
    MutexLock lock(&p->mu);
    p->result = std::move(r);
    p->done = true;
    p->cv.SignalAll();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + src_.networkFSTimeout;
  MutexLock lock(&p->mu);
  while (!p->done) {
    if (!p->cv.WaitUntil(&p->mu, deadline) && !p->done) {
      pending_[path] = p;
      return std::nullopt;
    }
  }
  if (!p->result.ok()) return std::nullopt;
  return p->result.value();
}

void HostCollector::Collect(models::AgentMetrics* m, const HostGroups& g) {
  const std::string proc = src_.root + "/proc";
  if (g.disks) {
    if (auto text = ReadFile(proc + "/self/mounts")) {
      std::vector<models::DiskMetrics> disks;
      for (const MountEntry& e : SelectFilesystems(ParseMounts(*text), src_.disks)) {
        auto u = usage(e);
        // A filesystem without blocks (some FUSE ones) has no space to show.
        if (!u || u->total <= 0) continue;
        disks.push_back({e.mountpoint, e.device, e.fstype, u->used, u->free, u->total});
      }
      m->Disks = std::move(disks);
    }
  }
  if (g.load) {
    if (auto text = ReadFile(proc + "/loadavg", 4096)) m->Load = ParseLoadAvg(*text);
  }
  if (g.swap) {
    if (auto text = ReadFile(proc + "/meminfo")) m->Swap = ParseSwap(*text);
  }
  if (g.interfaces) {
    if (auto text = ReadFile(proc + "/net/dev")) {
      if (auto ifaces = ParseNetDev(*text)) {
        m->Interfaces = SelectInterfaces(*ifaces, src_.interfaceInclude);
      }
    }
  }
  if (g.diskio) {
    if (auto text = ReadFile(proc + "/diskstats")) {
      std::optional<std::set<std::string>> whole;
      std::vector<std::string> names = ListDir(src_.root + "/sys/block");
      if (!names.empty()) whole.emplace(names.begin(), names.end());
      m->Devices = SelectDevices(ParseDiskStats(*text), whole);
    }
  }
  if (g.containers) {
    // A host without cgroup v2 has no list to give.
    if (::access((src_.root + "/sys/fs/cgroup/cgroup.controllers").c_str(), F_OK) == 0) {
      m->Containers = containers_.Sample(std::chrono::steady_clock::now());
    }
  }
}

}  // namespace tallowmarch::agent

// The fuller picture of the host: every real filesystem, load averages, swap, per-interface
// and per-disk byte counters, and the running containers. Everything is read below a root
// directory ("" for the machine itself), so tests and benchmarks run the readers on fixture
// trees; every parser works on text.
#ifndef TALLOWMARCH_AGENT_HOST_H_
#define TALLOWMARCH_AGENT_HOST_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collectors.h"
#include "server/models/models.h"

namespace tallowmarch::agent {

// A comma-separated list of names, blanks around them trimmed, empty ones dropped.
std::vector<std::string> ParseNameList(std::string_view text);

// Whether name is one of patterns: an exact name, or a prefix followed by "*".
bool MatchesName(std::string_view name, const std::vector<std::string>& patterns);

// --- Filesystems (/proc/self/mounts, statvfs) -------------------------------------------

struct MountEntry {
  std::string device;
  std::string mountpoint;
  std::string fstype;
  bool operator==(const MountEntry&) const = default;
};

// The entries of a mounts table, the kernel's octal escapes (\040 for a blank) decoded.
std::vector<MountEntry> ParseMounts(std::string_view text);

// Types that hold no disk space of their own: kernel interfaces, memory-backed filesystems,
// overlay layers of containers, read-only images (snaps, live media).
bool IsPseudoFilesystem(std::string_view fstype);

struct DiskFilter {
  std::vector<std::string> include;  // AGENT_DISK_INCLUDE: when set, only these mountpoints
  std::vector<std::string> exclude;  // AGENT_DISK_EXCLUDE: never these
};

// The filesystems to report, in mount order: the real ones (not of a pseudo type; a
// mountpoint the include list names is taken whatever its type), each block device once (the
// first mount of a device wins, so bind mounts and a second mount of the same filesystem are
// left out), then the exclude list applied.
std::vector<MountEntry> SelectFilesystems(const std::vector<MountEntry>& mounts,
                                          const DiskFilter& filter);

// Network filesystems, whose statvfs may hang while the server is away: they are measured
// on a thread of their own with a time limit.
bool IsNetworkFilesystem(std::string_view fstype);

// --- Load and swap (/proc/loadavg, /proc/meminfo) ----------------------------------------

std::optional<models::LoadAverage> ParseLoadAvg(std::string_view text);

// SwapTotal and SwapTotal - SwapFree, in bytes; nullopt when the lines are missing.
std::optional<models::SwapMetrics> ParseSwap(std::string_view meminfo);

// --- Interfaces (/proc/net/dev) ---------------------------------------------------------

// The virtual interfaces of containers and virtual machines (veth*, docker*, br-*, cni*,
// podman*, virbr*, vnet*, ...), whose traffic the host's real interfaces carry as well.
bool IsVirtualInterface(std::string_view name);

// The interfaces to report, in name order: every one but the virtual ones, unless the include
// list (AGENT_INTERFACE_INCLUDE) names them.
std::vector<models::InterfaceMetrics> SelectInterfaces(
    const std::map<std::string, IfaceBytes>& ifaces, const std::vector<std::string>& include);

// --- Block devices (/proc/diskstats) ----------------------------------------------------

struct DiskStat {
  std::string name;
  uint64_t sectorsRead = 0;
  uint64_t sectorsWritten = 0;
};

std::vector<DiskStat> ParseDiskStats(std::string_view text);

// Devices that are no disk of their own: loop, ram, zram, device-mapper (whose I/O its
// disks count too), md arrays, optical and floppy drives, network block devices.
bool IsSkippedBlockDevice(std::string_view name);

// The whole disks among stats, bytes as sectors of 512 bytes (the kernel's unit whatever the
// disk's sector size). wholeDisks are the names of /sys/block (partitions are not there);
// when it could not be read, a partition is told by its name (sda1, nvme0n1p1, mmcblk0p1).
std::vector<models::DeviceIOMetrics> SelectDevices(
    const std::vector<DiskStat>& stats, const std::optional<std::set<std::string>>& wholeDisks);

// --- Containers (cgroup v2) -------------------------------------------------------------

struct ContainerCgroup {
  std::string dir;      // the cgroup's directory
  std::string id;       // the full container id (64 hex digits)
  std::string runtime;  // "docker", "podman" or ""
  std::string cgroupName;
};

// The containers under a cgroup v2 tree: Docker's system.slice/docker-<id>.scope (or
// docker/<id> with the cgroupfs driver), Podman's libpod-<id>.scope (under machine.slice or
// a user's slices, or libpod_parent/), and other <name>-<id>.scope units of 64-hex ids.
// Only slices, services and the runtimes' parents are walked, at most maxDirs directories.
std::vector<ContainerCgroup> FindContainers(const std::string& cgroupRoot, size_t maxDirs = 4096);

// The "Name" of a Docker config.v2.json, without its leading "/"; empty when absent.
std::string ParseDockerName(std::string_view configJSON);

// Podman's containers.json: the first name of every container, by full id.
std::map<std::string, std::string> ParsePodmanNames(std::string_view containersJSON);

// usage_usec of a cgroup's cpu.stat.
std::optional<uint64_t> ParseCPUUsageUsec(std::string_view cpuStat);

// A named figure of a flat keyed file (memory.stat's "inactive_file").
std::optional<uint64_t> ParseKeyedValue(std::string_view text, std::string_view key);

// Per-container figures between samples. Not thread-safe.
class ContainerCollector {
 public:
  // root is the directory under which /proc, /sys and /var/lib are read ("" for the host).
  explicit ContainerCollector(std::string root);

  // The running containers, in id order; CPU from the second sample of a container on.
  // now is the time of the sample.
  std::vector<models::ContainerMetrics> Sample(std::chrono::steady_clock::time_point now);

 private:
  struct Prev {
    uint64_t usageUsec = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::string name(const ContainerCgroup& c, std::chrono::steady_clock::time_point now);
  void network(const ContainerCgroup& c, models::ContainerMetrics* out);

  std::string root_;
  std::map<std::string, Prev> prev_;  // by full id
  struct Name {
    std::string name;  // empty: none found
    std::chrono::steady_clock::time_point retryAt;
  };
  std::map<std::string, Name> names_;  // by full id
  // Podman's names as read during the current sample.
  bool podmanRead_ = false;
  std::map<std::string, std::string> podmanNames_;
  std::string hostNetNS_;
};

// --- All of it --------------------------------------------------------------------------

// Which groups to measure: those some enabled transport sends.
struct HostGroups {
  bool disks = true;
  bool load = true;
  bool swap = true;
  bool interfaces = true;
  bool diskio = true;
  bool containers = true;
};

struct HostSources {
  std::string root;  // "" for the machine itself
  DiskFilter disks;
  std::vector<std::string> interfaceInclude;
  std::chrono::milliseconds networkFSTimeout{1000};
  // How a filesystem is measured (tests stand in a slow one); safe from any thread.
  std::function<Result<DiskUsage>(const std::string& path)> readDisk = ReadDisk;
};

// Not thread-safe.
class HostCollector {
 public:
  explicit HostCollector(HostSources sources);
  ~HostCollector();
  HostCollector(const HostCollector&) = delete;
  HostCollector& operator=(const HostCollector&) = delete;

  // Fills the members of *m that g asks for and the host offers.
  void Collect(models::AgentMetrics* m, const HostGroups& g);

 private:
  std::optional<DiskUsage> usage(const MountEntry& e);

  HostSources src_;
  ContainerCollector containers_;
  // Network mountpoints whose statvfs has not come back yet: left out until it does.
  struct Pending;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
};

}  // namespace tallowmarch::agent

#endif  // TALLOWMARCH_AGENT_HOST_H_

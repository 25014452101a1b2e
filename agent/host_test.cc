#include "agent/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/mutex.h"
#include "tests/support/paths.h"

namespace tallowmarch::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Trees shaped like a Docker host and a Podman host (systemd cgroup driver, cgroup v2).
const std::string kDockerHost = testsupport::SourceDir() + "/agent/testdata/host-docker";
const std::string kPodmanHost = testsupport::SourceDir() + "/agent/testdata/host-podman";

const std::string kNginx = "3f4c1b2a9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a";
const std::string kHostNet = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// A copy of a fixture tree that a test may change, removed at the end.
class TreeCopy {
 public:
  explicit TreeCopy(const std::string& from) {
    std::string tmpl = (fs::temp_directory_path() / "agent-host-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::copy(from, dir_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  ~TreeCopy() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& rel, const std::string& text) const {
    std::ofstream(dir_ + "/" + rel) << text;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

std::vector<std::string> mountpoints(const std::vector<MountEntry>& v) {
  std::vector<std::string> out;
  for (const MountEntry& e : v) out.push_back(e.mountpoint);
  return out;
}

TEST(HostTest, MountsTableIsReadWithItsEscapes) {
  auto mounts = ParseMounts(
      "/dev/sdc1 /mnt/backup\\040disk ext4 rw 0 0\n"
      "server:/export /mnt/a\\134b\\011c nfs4 rw 0 0\n"
      "short line\n"
      "/dev/x /trailing\\04 ext4 rw 0 0\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0], (MountEntry{"/dev/sdc1", "/mnt/backup disk", "ext4"}));
  EXPECT_EQ(mounts[1].mountpoint, "/mnt/a\\b\tc");
  EXPECT_EQ(mounts[2].mountpoint, "/trailing\\04");  // not an escape: kept as written
}

TEST(HostTest, RealFilesystemsAreSelected) {
  auto mounts = ParseMounts(ReadFile(kDockerHost + "/proc/self/mounts").value());
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    DiskFilter filter;
    V want;
  };
  const Case cases[] = {
      // No pseudo filesystems, no tmpfs, no overlay or squashfs; /dev/sdb1's second mount
      // (a bind mount of a volume) is left out.
      {"defaults", {}, V{"/", "/boot/efi", "/srv", "/mnt/backup disk", "/media/gone"}},
      {"exclude", {{}, V{"/boot/efi", "/media/*"}}, V{"/", "/srv", "/mnt/backup disk"}},
      // A named mountpoint is taken whatever its type, in mount order.
      {"include", {V{"/srv", "/run", "/dev/shm", "/nowhere"}, {}}, V{"/run", "/dev/shm", "/srv"}},
      // Without its first mount, the device's second one stands for it.
      {"bind mount named",
       {V{"/var/lib/docker/volumes/data"}, {}},
       V{"/var/lib/docker/volumes/data"}},
      {"include and exclude", {V{"/mnt/*"}, V{"/mnt/backup disk"}}, V{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mountpoints(SelectFilesystems(mounts, c.filter)), c.want) << c.what;
  }
}

TEST(HostTest, ListsAndNames) {
  EXPECT_EQ(ParseNameList(" /srv, ,/mnt/my disk ,"),
            (std::vector<std::string>{"/srv", "/mnt/my disk"}));
  EXPECT_TRUE(ParseNameList("").empty());
  EXPECT_TRUE(MatchesName("/mnt/a", {"/mnt/*"}));
  EXPECT_TRUE(MatchesName("/mnt", {"/mnt"}));
  EXPECT_FALSE(MatchesName("/mnt/a", {"/mnt"}));
  EXPECT_FALSE(MatchesName("/srv", {"/mnt/*"}));
}

TEST(HostTest, LoadAndSwap) {
  EXPECT_EQ(ParseLoadAvg("0.52 0.41 0.30 2/1021 48213\n"), (models::LoadAverage{0.52, 0.41, 0.3}));
  EXPECT_FALSE(ParseLoadAvg("0.52 0.41\n"));
  EXPECT_FALSE(ParseLoadAvg("a b c\n"));
  EXPECT_EQ(ParseSwap("SwapTotal: 100 kB\nSwapFree: 40 kB\n"),
            (models::SwapMetrics{61440, 102400}));
  EXPECT_EQ(ParseSwap("SwapTotal: 0 kB\nSwapFree: 0 kB\n"), (models::SwapMetrics{0, 0}));
  EXPECT_FALSE(ParseSwap("MemTotal: 100 kB\n"));
}

TEST(HostTest, BlockDevicesAreWholeDisks) {
  auto stats = ParseDiskStats(ReadFile(kDockerHost + "/proc/diskstats").value());
  ASSERT_EQ(stats.size(), 9u);
  auto names = [](const std::vector<models::DeviceIOMetrics>& v) {
    std::vector<std::string> out;
    for (const auto& d : v) out.push_back(d.Name);
    return out;
  };
  // From /sys/block: loop, device-mapper and optical drives left out, partitions are not there.
  std::set<std::string> sysBlock = {"sda", "sdb", "nvme0n1", "loop0", "dm-0", "sr0"};
  auto devices = SelectDevices(stats, sysBlock);
  EXPECT_EQ(names(devices), (std::vector<std::string>{"sda", "sdb", "nvme0n1"}));
  EXPECT_EQ(devices[0], (models::DeviceIOMetrics{"sda", 2469000LL * 512, 1780200LL * 512}));
  // Without /sys, partitions are told by their names.
  EXPECT_EQ(names(SelectDevices(stats, std::nullopt)), names(devices));
  std::vector<DiskStat> more = {
      {"mmcblk0", 1, 1}, {"mmcblk0p1", 1, 1}, {"xvda", 1, 1}, {"xvda1", 1, 1}, {"vdb12", 1, 1},
      {"md127", 1, 1},   {"zram0", 1, 1},     {"nbd3", 1, 1}, {"sdaa", 1, 1},  {"nvme1n1", 1, 1}};
  EXPECT_EQ(names(SelectDevices(more, std::nullopt)),
            (std::vector<std::string>{"mmcblk0", "xvda", "sdaa", "nvme1n1"}));
  // A counter at the top stays a valid byte count.
  auto top = SelectDevices({{"sda", UINT64_MAX, 0}}, std::nullopt);
  EXPECT_EQ(top[0].Read, std::numeric_limits<int64_t>::max());
}

TEST(HostTest, VirtualInterfacesAreLeftOut) {
  const char* virtualOnes[] = {"veth1a2b",  "docker0",  "br-4f2a9c",   "cni0",
                               "podman1",   "virbr0",   "vnet3",       "lxcbr0",
                               "flannel.1", "cali1f2e", "cilium_host", "ifb0"};
  for (const char* n : virtualOnes) EXPECT_TRUE(IsVirtualInterface(n)) << n;
  for (const char* n : {"eth0", "eno1", "enp3s0", "wlan0", "wg0", "tun0", "bond0", "br0"}) {
    EXPECT_FALSE(IsVirtualInterface(n)) << n;
  }
  std::map<std::string, IfaceBytes> ifaces = {
      {"eth0", {1, 2}}, {"docker0", {3, 4}}, {"veth9", {5, 6}}};
  auto all = SelectInterfaces(ifaces, {"docker*"});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (models::InterfaceMetrics{"docker0", 3, 4}));
  EXPECT_EQ(all[1], (models::InterfaceMetrics{"eth0", 1, 2}));
}

TEST(HostTest, ContainersAreFoundUnderTheRuntimesCgroups) {
  auto docker = FindContainers(kDockerHost + "/sys/fs/cgroup");
  ASSERT_EQ(docker.size(), 2u);
  EXPECT_EQ(docker[0].id, kNginx);
  EXPECT_EQ(docker[0].runtime, "docker");
  EXPECT_EQ(docker[1].id, kHostNet);

  auto podman = FindContainers(kPodmanHost + "/sys/fs/cgroup");
  ASSERT_EQ(podman.size(), 2u);  // the conmon scope is not a container
  for (const auto& c : podman) EXPECT_EQ(c.runtime, "podman");

  // The walk stops at its budget, however large the tree.
  EXPECT_LE(FindContainers(kPodmanHost + "/sys/fs/cgroup", 3).size(), 1u);
  EXPECT_TRUE(FindContainers("/nonexistent").empty());
}

TEST(HostTest, RuntimeNames) {
  EXPECT_EQ(ParseDockerName(R"({"ID":"x","Name":"/nginx","Config":{"Name":"inner"}})"), "nginx");
  EXPECT_EQ(ParseDockerName(R"({"Name":5})"), "");
  EXPECT_EQ(ParseDockerName("not json"), "");
  auto names = ParsePodmanNames(R"([{"id":"a","names":["db","x"]},{"id":"b","names":[]},)"
                                R"({"id":"c"},5,{"id":"d","names":["web"]}])");
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"a", "db"}, {"d", "web"}}));
  EXPECT_TRUE(ParsePodmanNames("{}").empty());
}

TEST(HostTest, DockerHostPicture) {
  HostSources src;
  src.root = kDockerHost;
  HostCollector host(src);
  models::AgentMetrics m;
  host.Collect(&m, HostGroups{});

  ASSERT_TRUE(m.Disks);
  std::vector<std::string> mps;
  for (const auto& d : *m.Disks) {
    mps.push_back(d.Mountpoint);
    EXPECT_GT(d.Total, 0) << d.Mountpoint;
    EXPECT_LE(d.Used + d.Free, d.Total) << d.Mountpoint;
  }
  // /media/gone cannot be measured (no such directory): left out.
  EXPECT_EQ(mps, (std::vector<std::string>{"/", "/boot/efi", "/srv", "/mnt/backup disk"}));
  EXPECT_EQ((*m.Disks)[0].Device, "/dev/mapper/vg0-root");
  EXPECT_EQ((*m.Disks)[2].FSType, "xfs");

  EXPECT_EQ(m.Load, (models::LoadAverage{0.52, 0.41, 0.3}));
  EXPECT_EQ(m.Swap, (models::SwapMetrics{(4194300 - 3145724) * 1024LL, 4194300 * 1024LL}));
  ASSERT_TRUE(m.Interfaces);
  EXPECT_EQ(*m.Interfaces,
            (std::vector<models::InterfaceMetrics>{
                {"eno1", 987654321098, 123456789012}, {"wg0", 123, 456}, {"wlan0", 1000, 2000}}));
  ASSERT_TRUE(m.Devices);
  EXPECT_EQ(m.Devices->size(), 3u);

  ASSERT_TRUE(m.Containers);
  ASSERT_EQ(m.Containers->size(), 2u);
  const models::ContainerMetrics& nginx = (*m.Containers)[0];
  EXPECT_EQ(nginx.ID, "3f4c1b2a9d8e");
  EXPECT_EQ(nginx.Name, "nginx");
  EXPECT_EQ(nginx.Runtime, "docker");
  EXPECT_FALSE(nginx.CPUPercent);                    // one sample
  EXPECT_EQ(nginx.MemoryUsed, 52428800 - 10485760);  // less the inactive page cache
  EXPECT_EQ(nginx.NetworkRX, 3000000);               // its own namespace, lo left out
  EXPECT_EQ(nginx.NetworkTX, 450000);
  const models::ContainerMetrics& hostNet = (*m.Containers)[1];
  EXPECT_EQ(hostNet.ID, "a1b2c3d4e5f6");
  EXPECT_EQ(hostNet.Name, "docker-" + kHostNet + ".scope");  // no config: the cgroup's name
  EXPECT_EQ(hostNet.MemoryUsed, 8388608);
  EXPECT_FALSE(hostNet.NetworkRX);  // the host's namespace: not its own traffic
  EXPECT_FALSE(hostNet.NetworkTX);

  // Groups not asked for are not measured.
  models::AgentMetrics none;
  host.Collect(&none, HostGroups{false, false, false, false, false, false});
  EXPECT_EQ(none, models::AgentMetrics{});
}

TEST(HostTest, PodmanHostNames) {
  HostSources src;
  src.root = kPodmanHost;
  HostCollector host(src);
  models::AgentMetrics m;
  host.Collect(&m, HostGroups{false, false, false, false, false, true});
  ASSERT_TRUE(m.Containers);
  ASSERT_EQ(m.Containers->size(), 2u);
  // Sorted by id: the rootless one (in alice's store) first.
  EXPECT_EQ((*m.Containers)[0].Name, "web");
  EXPECT_EQ((*m.Containers)[0].ID, "0f1e2d3c4b5a");
  EXPECT_FALSE((*m.Containers)[0].NetworkRX);  // no readable process
  EXPECT_EQ((*m.Containers)[1].Name, "db");
  EXPECT_EQ((*m.Containers)[1].Runtime, "podman");
  EXPECT_EQ((*m.Containers)[1].NetworkRX, 777000);
  EXPECT_EQ((*m.Containers)[1].MemoryUsed, 104857600 - 4194304);
  EXPECT_FALSE(m.Disks);
}

TEST(HostTest, ContainerCPUBetweenSamples) {
  TreeCopy tree(kDockerHost);
  const std::string scope = "sys/fs/cgroup/system.slice/docker-" + kNginx + ".scope";
  ContainerCollector c(tree.dir());
  const auto t0 = Clock::now();
  auto first = c.Sample(t0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_FALSE(first[0].CPUPercent);

  // 1.5 CPU seconds in 2 s of wall time: 75 % of one CPU.
  tree.Write(scope + "/cpu.stat", "usage_usec 13500000\nuser_usec 1\n");
  auto second = c.Sample(t0 + std::chrono::seconds(2));
  ASSERT_TRUE(second[0].CPUPercent);
  EXPECT_DOUBLE_EQ(*second[0].CPUPercent, 75.0);
  EXPECT_DOUBLE_EQ(*second[1].CPUPercent, 0.0);

  // A counter that went back (the container restarted under the same id) gives no figure.
  tree.Write(scope + "/cpu.stat", "usage_usec 100\n");
  EXPECT_FALSE(c.Sample(t0 + std::chrono::seconds(4))[0].CPUPercent);

  // A container that went away starts again from no sample.
  fs::rename(tree.dir() + "/" + scope, tree.dir() + "/away");
  EXPECT_EQ(c.Sample(t0 + std::chrono::seconds(6)).size(), 1u);
  fs::rename(tree.dir() + "/away", tree.dir() + "/" + scope);
  auto back = c.Sample(t0 + std::chrono::seconds(8));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_FALSE(back[0].CPUPercent);
  EXPECT_EQ(back[0].Name, "nginx");
  // A name the runtime wrote late is found a minute after the first look.
  const std::string conf = "var/lib/docker/containers/" + kHostNet;
  fs::create_directories(tree.dir() + "/" + conf);
  tree.Write(conf + "/config.v2.json", R"({"Name":"/late"})");
  EXPECT_EQ(c.Sample(t0 + std::chrono::seconds(10))[1].Name, "docker-" + kHostNet + ".scope");
  EXPECT_EQ(c.Sample(t0 + std::chrono::seconds(70))[1].Name, "late");
}

// A network filesystem whose server went away does not hold up the report: after the time
// limit it is left out, and measured again once its call has returned.
TEST(HostTest, AHangingNetworkFilesystemIsLeftOut) {
  TreeCopy tree(kDockerHost);
  tree.Write("proc/self/mounts", "/dev/sdb1 /srv xfs rw 0 0\nnas:/export /srv/nas nfs4 rw 0 0\n");
  fs::create_directories(tree.dir() + "/srv/nas");
  struct Gate {
    Mutex mu;
    CondVar cv;
    bool open TM_GUARDED_BY(mu) = false;
    int calls TM_GUARDED_BY(mu) = 0;
  };
  auto gate = std::make_shared<Gate>();
  HostSources src;
  src.root = tree.dir();
  src.networkFSTimeout = std::chrono::milliseconds(50);
  src.readDisk = [gate](const std::string& path) -> Result<DiskUsage> {
    if (path.ends_with("/nas")) {
      MutexLock lock(&gate->mu);
      ++gate->calls;
      // Bounded, so a broken test cannot leave a thread behind for ever.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!gate->open && gate->cv.WaitUntil(&gate->mu, limit)) {
      }
    }
    return DiskUsage{100, 40, 50};
  };
  HostCollector host(src);
  auto mountsOf = [&] {
    models::AgentMetrics m;
    host.Collect(&m, HostGroups{true, false, false, false, false, false});
    std::vector<std::string> out;
    for (const auto& d : *m.Disks) out.push_back(d.Mountpoint);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(mountsOf(), V{"/srv"});
  EXPECT_EQ(mountsOf(), V{"/srv"});  // still hanging: no second call
  {
    MutexLock lock(&gate->mu);
    EXPECT_EQ(gate->calls, 1);
    gate->open = true;
    gate->cv.SignalAll();
  }
  // Bounded wait for the first call to come back, then the mount is measured again.
  V got;
  for (int i = 0; i < 200 && got != V{"/srv", "/srv/nas"}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = mountsOf();
  }
  EXPECT_EQ(got, (V{"/srv", "/srv/nas"}));
}

TEST(HostTest, NoCgroupV2NoContainerList) {
  TreeCopy tree(kDockerHost);
  fs::remove(tree.dir() + "/sys/fs/cgroup/cgroup.controllers");
  HostSources src;
  src.root = tree.dir();
  HostCollector host(src);
  models::AgentMetrics m;
  host.Collect(&m, HostGroups{});
  EXPECT_FALSE(m.Containers);
  EXPECT_TRUE(m.Load);
}

}  // namespace
}  // namespace tallowmarch::agent

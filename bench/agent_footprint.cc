// The agent's footprint: runs tallowmarch-agent with a 1-second interval against a UDP
// socket of its own (and, with --broker, a broker), counts the reports that arrive, and
// reads the agent's resident memory and CPU time from /proc.
//
//   agent_footprint [--agent PATH] [--seconds N] [--broker tcp://127.0.0.1:PORT]
//                   [--containers N]
//
// With --containers, the agent reads the host below AGENT_ROOT: a tree whose /proc files and
// /sys/block lead to the machine's own, and whose cgroup v2 hierarchy holds N Docker
// containers, each with its config.v2.json, its process with a network namespace of its
// own, and counters that move between samples (a helper thread advances them every second).
//
// CPU time is the sum of every thread's run time (/proc/<pid>/task/*/schedstat, in ns)
// between the end of a 3-second warm-up and the end of the run, divided by the reports
// received in that window. Resident memory is VmRSS at the end and VmHWM (the peak). The
// last line scales the CPU time to a 5-second interval and compares both figures with the
// agent's budget; the exit status is 3 when one is over it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Run time of every thread of pid, in nanoseconds.
unsigned long long runNanos(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  unsigned long long total = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(readFile(dir + "/" + e->d_name + "/schedstat"));
    unsigned long long ns = 0;
    in >> ns;
    total += ns;
  }
  ::closedir(d);
  return total;
}

long statusKB(pid_t pid, const std::string& key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

int threads(pid_t pid) { return static_cast<int>(statusKB(pid, "Threads")); }

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

std::string containerID(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%08x", 0x5eed0000 + i);
  std::string id;
  while (id.size() < 64) id += buf;
  return id.substr(0, 64);
}

// The tree described at the top; returns the root.
std::string makeHostTree(const std::string& dir, int containers) {
  const std::string root = dir + "/root";
  makeDirs(root + "/proc");
  makeDirs(root + "/sys/fs/cgroup/system.slice");
  for (const char* f : {"stat", "meminfo", "uptime", "loadavg", "diskstats", "net", "self"}) {
    ::symlink((std::string("/proc/") + f).c_str(), (root + "/proc/" + f).c_str());
  }
  ::symlink("/sys/block", (root + "/sys/block").c_str());
  ::symlink("/sys/class", (root + "/sys/class").c_str());
  writeFile(root + "/sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory pids\n");
  for (const char* svc : {"containerd.service", "docker.service", "ssh.service", "cron.service"}) {
    makeDirs(root + "/sys/fs/cgroup/system.slice/" + svc);
    writeFile(root + "/sys/fs/cgroup/system.slice/" + std::string(svc) + "/cgroup.procs", "1\n");
  }
  for (int i = 0; i < containers; ++i) {
    const std::string id = containerID(i);
    const std::string cg = root + "/sys/fs/cgroup/system.slice/docker-" + id + ".scope";
    makeDirs(cg);
    const int pid = 400000 + i;
    writeFile(cg + "/cgroup.procs", std::to_string(pid) + "\n");
    writeFile(cg + "/cpu.stat", "usage_usec 1000000\nuser_usec 600000\nsystem_usec 400000\n");
    writeFile(cg + "/memory.current", std::to_string((64 + i) << 20) + "\n");
    writeFile(cg + "/memory.stat",
              "anon 33554432\nfile 16777216\nkernel 1048576\nsock 0\nshmem 0\n"
              "active_anon 0\ninactive_anon 33554432\nactive_file 8388608\n"
              "inactive_file 8388608\nunevictable 0\n");
    const std::string proc = root + "/proc/" + std::to_string(pid);
    makeDirs(proc + "/ns");
    makeDirs(proc + "/net");
    ::symlink(("net:[" + std::to_string(4026533000 + i) + "]").c_str(), (proc + "/ns/net").c_str());
    writeFile(proc + "/net/dev",
              "Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
              "packets errs drop fifo colls carrier compressed\n"
              "    lo:       0       0    0    0    0     0          0         0        0       "
              "0    0    0    0     0       0          0\n"
              "  eth0: 1234567    1000    0    0    0     0          0         0   765432     "
              "900    0    0    0     0       0          0\n");
    const std::string conf = root + "/var/lib/docker/containers/" + id;
    makeDirs(conf);
    // About the size of a real one.
    std::string env;
    for (int k = 0; k < 20; ++k) env += "\"VAR_" + std::to_string(k) + "=some value here\",";
    writeFile(conf + "/config.v2.json",
              "{\"StreamConfig\":{},\"State\":{\"Running\":true,\"Pid\":" + std::to_string(pid) +
                  "},\"ID\":\"" + id +
                  "\",\"Path\":\"/docker-entrypoint.sh\",\"Config\":{"
                  "\"Hostname\":\"" +
                  id.substr(0, 12) + "\",\"Env\":[" + env +
                  "\"PATH=/usr/bin\"],\"Image\":\"nginx:1.27\"},\"Name\":\"/service-" +
                  std::to_string(i) + "\",\"Driver\":\"overlay2\"}");
  }
  return root;
}

// Moves every container's CPU counter on, so the agent computes figures at each sample.
void advanceCounters(const std::string& root, int containers, const bool* stop) {
  uint64_t usage = 1000000;
  while (!*stop) {
    usage += 20000;
    for (int i = 0; i < containers; ++i) {
      writeFile(root + "/sys/fs/cgroup/system.slice/docker-" + containerID(i) + ".scope/cpu.stat",
                "usage_usec " + std::to_string(usage + static_cast<uint64_t>(i) * 1000) + "\n");
    }
    ::usleep(1000000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent = "./tallowmarch-agent";
  std::string broker;
  int seconds = 30;
  int containers = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--agent") agent = argv[i + 1];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--broker") broker = argv[i + 1];
    if (a == "--containers") containers = std::atoi(argv[i + 1]);
  }
  if (seconds < 5) seconds = 5;

  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len);
  timeval tv{0, 100000};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  char dirTmpl[] = "/tmp/agent-footprint-XXXXXX";
  std::string dir = ::mkdtemp(dirTmpl);
  std::string state = dir + "/state.json";
  // Every metric on both transports; MQTT only when a broker is given.
  {
    std::ofstream out(state);
    out << "{\"metrics\":{\"cpu\":{\"udp\":true,\"mqtt\":true},\"memory\":{\"udp\":true,\"mqtt\":"
           "true},"
           "\"disk\":{\"udp\":true,\"mqtt\":true},\"network\":{\"udp\":true,\"mqtt\":true},"
           "\"uptime\":{\"udp\":true,\"mqtt\":true},\"temperature\":{\"udp\":true,\"mqtt\":true},"
           "\"smart\":{\"udp\":true,\"mqtt\":true}},\"protocols\":{\"udp\":{\"enabled\":true},"
           "\"mqtt\":{\"enabled\":"
        << (broker.empty() ? "false" : "true")
        << ",\"host\":\"\",\"port\":0,\"topic_base\":\"\",\"auto_discovery\":true,"
           "\"birth_message\":true,\"last_will\":true}}}";
  }
  // A port where nothing listens: the settings come from the state file.
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in dead{};
  dead.sin_family = AF_INET;
  dead.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(tcp, reinterpret_cast<sockaddr*>(&dead), sizeof dead);
  len = sizeof dead;
  ::getsockname(tcp, reinterpret_cast<sockaddr*>(&dead), &len);
  ::close(tcp);
  std::string deadURL = "127.0.0.1:" + std::to_string(ntohs(dead.sin_port));

  std::vector<std::string> env = {
      "AGENT_ID=footprint",
      "AGENT_INTERVAL=1",
      "AGENT_SERVER_UDP=127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
      "AGENT_SERVER_HTTP=http://" + deadURL,
      "AGENT_MQTT_BROKER=" + (broker.empty() ? "tcp://" + deadURL : broker),
      "AGENT_STATE_FILE=" + state,
  };
  std::string root;
  bool stopAdvancing = false;
  std::thread advancer;
  if (containers > 0) {
    root = makeHostTree(dir, containers);
    env.push_back("AGENT_ROOT=" + root);
    advancer = std::thread(advanceCounters, root, containers, &stopAdvancing);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* args[] = {agent.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string log = dir + "/agent.log";
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT, 0644);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, agent.c_str(), &fa, nullptr, args, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", agent.c_str());
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto warm = start + std::chrono::seconds(3);
  auto end = warm + std::chrono::seconds(seconds);
  unsigned long long cpuAtWarm = 0;
  bool warmed = false;
  int reports = 0;
  size_t bytes = 0;
  char buf[65536];
  while (Clock::now() < end) {
    if (!warmed && Clock::now() >= warm) {
      cpuAtWarm = runNanos(pid);
      warmed = true;
      reports = 0;
      bytes = 0;
    }
    ssize_t n = ::recv(udp, buf, sizeof buf, 0);
    if (n > 0) {
      ++reports;
      bytes += static_cast<size_t>(n);
    }
  }
  unsigned long long cpu = runNanos(pid) - cpuAtWarm;
  long rss = statusKB(pid, "VmRSS");
  long hwm = statusKB(pid, "VmHWM");
  int nthreads = threads(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (advancer.joinable()) {
    stopAdvancing = true;
    advancer.join();
  }

  std::printf(
      "agent_footprint mqtt=%s containers=%d seconds=%d reports=%d avg_report_bytes=%zu "
      "threads=%d\n",
      broker.empty() ? "off" : "on", containers, seconds, reports,
      reports ? bytes / static_cast<size_t>(reports) : 0, nthreads);
  std::printf("rss_kib=%ld peak_rss_kib=%ld cpu_ms_total=%.2f cpu_ms_per_report=%.3f\n", rss, hwm,
              cpu / 1e6, reports ? cpu / 1e6 / reports : 0.0);
  // What that costs a machine at the packaged 5-second interval, against the agent's budget
  // (4 MiB resident, 1 CPU second an hour; on a host with containers 6 MiB and 2 s) and
  // collectd's 1.08 s/h on the same host.
  double cpuSecondsPerHour = reports ? cpu / 1e9 / reports * 720 : 0.0;
  const long rssBudget = containers > 0 ? 6144 : 4096;
  const double cpuBudget = containers > 0 ? 2.0 : 1.0;
  bool withinRSS = hwm >= 0 && hwm <= rssBudget;
  bool withinCPU = reports > 0 && cpuSecondsPerHour <= cpuBudget;
  std::printf(
      "at_5s_interval cpu_s_per_hour=%.3f (collectd: 1.08) budget rss<=%ldKiB:%s "
      "cpu<=%gs/h:%s\n",
      cpuSecondsPerHour, rssBudget, withinRSS ? "ok" : "OVER", cpuBudget,
      withinCPU ? "ok" : "OVER");
  std::printf("log: %s\n", log.c_str());
  return withinRSS && withinCPU ? 0 : 3;
}

// The agent's footprint: runs tallowmarch-agent with a 1-second interval against a UDP
// socket of its own (and, with --broker, a broker), counts the reports that arrive, and
// reads the agent's resident memory and CPU time from /proc.
//
//   agent_footprint [--agent PATH] [--seconds N] [--broker tcp://127.0.0.1:PORT]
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
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  std::string agent = "./tallowmarch-agent";
  std::string broker;
  int seconds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--agent") agent = argv[i + 1];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--broker") broker = argv[i + 1];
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

  std::printf("agent_footprint mqtt=%s seconds=%d reports=%d avg_report_bytes=%zu threads=%d\n",
              broker.empty() ? "off" : "on", seconds, reports,
              reports ? bytes / static_cast<size_t>(reports) : 0, nthreads);
  std::printf("rss_kib=%ld peak_rss_kib=%ld cpu_ms_total=%.2f cpu_ms_per_report=%.3f\n", rss, hwm,
              cpu / 1e6, reports ? cpu / 1e6 / reports : 0.0);
  // What that costs a machine at the packaged 5-second interval, against the agent's budget
  // (4 MiB resident, 1 CPU second an hour) and collectd's 1.08 s/h on the same host.
  double cpuSecondsPerHour = reports ? cpu / 1e9 / reports * 720 : 0.0;
  bool withinRSS = hwm >= 0 && hwm <= 4096;
  bool withinCPU = reports > 0 && cpuSecondsPerHour <= 1.0;
  std::printf(
      "at_5s_interval cpu_s_per_hour=%.3f (collectd: 1.08) budget rss<=4096KiB:%s "
      "cpu<=1s/h:%s\n",
      cpuSecondsPerHour, withinRSS ? "ok" : "OVER", withinCPU ? "ok" : "OVER");
  std::printf("log: %s\n", log.c_str());
  return withinRSS && withinCPU ? 0 : 3;
}

// Small helpers for bench/run:
//
//   benchutil free-ports [--tcp N] [--udp N]
//       prints N free loopback TCP ports, then N free UDP ports, on one line.
//   benchutil wait-http --port P [--timeout 10]
//       exits 0 once 127.0.0.1:P answers an HTTP request, 1 after the timeout.
//   benchutil startup --port P [--runs 5] [--fresh-db PATH] [--log FILE] -- CMD ARGS...
//       starts CMD (with this environment) runs times and measures, each time, from just
//       before exec to the first HTTP answer on 127.0.0.1:P; then kills it. With
//       --fresh-db the file is removed before every start.
//   benchutil evict PATH...
//       drops the pages of each file (every file below a directory) from the kernel's page
//       cache, after writing back any that are dirty, so that the next read of them is a
//       read of the disk: a cold read of one program's files without dropping the caches of
//       the whole machine, which other programs share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"

namespace tallowmarch::bench {
namespace {

uint16_t boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

int freePorts(const Args& args) {
  std::vector<int> fds;
  std::string out;
  auto take = [&](int type, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, type, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        Die("cannot bind a loopback port");
      }
      fds.push_back(fd);
      if (!out.empty()) out += ' ';
      out += std::to_string(boundPort(fd));
    }
  };
  take(SOCK_STREAM, args.GetInt("tcp", 0));
  take(SOCK_DGRAM, args.GetInt("udp", 0));
  for (int fd : fds) ::close(fd);
  std::printf("%s\n", out.c_str());
  return 0;
}

// One attempt: connect, send a GET, wait for the status line. True on any HTTP answer.
bool httpAnswers(uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      pollfd pfd{fd, POLLIN, 0};
      char buf[16];
      if (::poll(&pfd, 1, 5000) == 1) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ok = n >= 7 && std::memcmp(buf, "HTTP/1.", 7) == 0;
      }
    }
  }
  ::close(fd);
  return ok;
}

int waitHTTP(const Args& args) {
  uint16_t port = static_cast<uint16_t>(args.GetInt("port", 0));
  int64_t deadline = NowNs() + static_cast<int64_t>(args.GetDouble("timeout", 10) * 1e9);
  std::string path = args.Get("path", "/api/agents");
  while (NowNs() < deadline) {
    if (httpAnswers(port, path)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 1;
}

int startup(const Args& args) {
  const uint16_t port = static_cast<uint16_t>(args.GetInt("port", 0));
  const int runs = static_cast<int>(args.GetInt("runs", 5));
  const std::string freshDB = args.Get("fresh-db", "");
  const std::string logPath = args.Get("log", "/dev/null");
  const std::string path = args.Get("path", "/api/agents");
  if (port == 0 || args.Rest().empty()) Die("startup needs --port and a command after --");
  std::vector<char*> argv;
  for (const auto& a : args.Rest()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<int64_t> times;
  for (int i = 0; i < runs; ++i) {
    if (!freshDB.empty()) {
      ::unlink(freshDB.c_str());
      ::unlink((freshDB + "-journal").c_str());
    }
    int64_t t0 = NowNs();
    pid_t pid = ::fork();
    if (pid == 0) {
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(log >= 0 ? log : null, 2);
      ::execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pid < 0) Die("fork failed");
    int64_t deadline = t0 + 15'000'000'000;
    bool answered = false;
    while (NowNs() < deadline) {
      if (httpAnswers(port, path)) {
        answered = true;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) Die("the command ended before answering");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int64_t t1 = NowNs();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!answered) Die("no HTTP answer within 15 s");
    times.push_back(t1 - t0);
    // The port must be free again before the next start.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<int64_t> sorted = times;
  Percentiles p = ComputePercentiles(sorted);
  ResultLine out;
  out.Add("runs", int64_t{runs});
  out.Add("min_ms", static_cast<double>(sorted.front()) / 1e6);
  out.Add("median_ms", static_cast<double>(p.p50) / 1e6);
  out.Add("max_ms", static_cast<double>(p.max) / 1e6);
  out.Add("first_ms", static_cast<double>(times.front()) / 1e6);
  out.Print();
  return 0;
}

int evict(int argc, char** argv) {
  int64_t files = 0, bytes = 0;
  auto one = [&](const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) bytes += st.st_size;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    ++files;
  };
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    const std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec)) {
        if (e.is_regular_file(ec)) one(e.path());
      }
    } else if (std::filesystem::exists(p, ec)) {
      one(p);
    }
  }
  ResultLine out;
  out.Add("files", files);
  out.Add("bytes", bytes);
  out.Print();
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) Die("usage: benchutil free-ports|wait-http|startup|evict ...");
  std::string cmd = argv[1];
  if (cmd == "evict") return evict(argc, argv);
  Args args(argc - 1, argv + 1);
  if (cmd == "free-ports") return freePorts(args);
  if (cmd == "wait-http") return waitHTTP(args);
  if (cmd == "startup") return startup(args);
  Die("unknown command " + cmd);
}

}  // namespace
}  // namespace tallowmarch::bench

int main(int argc, char** argv) { return tallowmarch::bench::run(argc, argv); }

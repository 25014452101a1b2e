/*
 * Runs a private mosquitto broker on a loopback port for tests. Start makes a temporary directory,
 * writes the configuration there, launches the broker and waits until it both logs that it runs
 * and accepts a connection. Configuration, logs, password file and persisted data share that
 * directory, which lasts as long as the object, so Restart reuses them on the same port. launch
 * records the child in pid_, and Stop or an early exit sets it back to -1.
 */
#include "tests/support/mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace tallowmarch::testsupport {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);

Error errnoError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// A file that cannot be opened reads as an empty string; launch relies on this when it measures
// the log before the first run.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts argv[0] (looked up in PATH) with standard output and error appended to outPath.
// The child gets none of the test's other descriptors, so it never holds a test socket open.
Result<pid_t> spawn(const std::vector<std::string>& args, const std::string& outPath) {
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return errnoError("open " + outPath);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    Error e = errnoError("open /dev/null");
    ::close(out);
    return e;
  }
  // argv is filled before fork because allocating memory in the child would not be
  // async-signal-safe.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // errno is captured before the closes, which may overwrite it. A failed exec is not reported
  // here: the child ends with 127, which the caller finds through waitExit.
  Error forkErr("");
  if (pid < 0) forkErr = errnoError("fork");
  ::close(out);
  ::close(in);
  if (pid < 0) return forkErr;
  return pid;
}

// Waits up to timeout for pid to end. Returns its wait status, or nullopt while it runs.
std::optional<int> waitExit(pid_t pid, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;  // not our child any more
    // Checked after waitpid, so a zero timeout still polls once and returns without sleeping.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

bool acceptsConnections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Binds port 0 so the kernel picks a free port, reads it back and releases it. Nothing reserves
// the number after the close, so another process can take it first; the retries in Start cover
// that.
Result<uint16_t> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error e = errnoError("bind 127.0.0.1:0");
    ::close(fd);
    return e;
  }
  ::close(fd);
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

Result<std::unique_ptr<Mosquitto>> Mosquitto::Start(MosquittoOptions options) {
  const bool pickPort = options.port == 0;
  Error last("mosquitto: not started");
  // A picked port gets up to five attempts, each with a fresh object, port and directory; a port
  // fixed by the caller gets one. A failed attempt's object is destroyed at the end of its round,
  // which removes its directory. Only launch errors are retried; the earlier steps return at once.
  for (int attempt = 0; attempt < (pickPort ? 5 : 1); ++attempt) {
    std::unique_ptr<Mosquitto> m(new Mosquitto());
    m->options_ = options;
    std::string tmpl = (std::filesystem::temp_directory_path() / "tm-mosquitto-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return errnoError("mkdtemp");
    m->dir_ = tmpl;
    if (pickPort) {
      auto port = FreeLoopbackPort();
      if (!port.ok()) return port.error();
      m->port_ = port.value();
    } else {
      m->port_ = options.port;
    }
    if (auto s = m->writeConfig(); !s.ok()) return s.error();
    auto s = m->launch();
    if (s.ok()) return m;
    last = s.error();
  }
  return last;
}

// Stops the broker before removing the directory it writes to. The error_code overload keeps a
// failed removal from throwing out of the destructor.
Mosquitto::~Mosquitto() {
  (void)Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Mosquitto::url() const { return fmt::format("tcp://127.0.0.1:{}", port_); }
std::string Mosquitto::hostPort() const { return fmt::format("127.0.0.1:{}", port_); }

Status Mosquitto::writeConfig() {
  std::string conf;
  conf += fmt::format("listener {} 127.0.0.1\n", port_);
  if (options_.user.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    std::string pwfile = dir_ + "/passwd";
    auto pid = spawn({"mosquitto_passwd", "-b", "-c", pwfile, options_.user, options_.password},
                     dir_ + "/mosquitto_passwd.out");
    if (!pid.ok()) return pid.error();
    auto status = waitExit(pid.value(), kStartTimeout);
    if (!status) {
      ::kill(pid.value(), SIGKILL);
      (void)waitExit(pid.value(), kStopTimeout);
      return Error("mosquitto_passwd did not finish");
    }
    // Death by a signal, a nonzero exit such as 127 from a failed exec, and the -1 of waitExit all
    // count as failure.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return Error("mosquitto_passwd failed: " + readFile(dir_ + "/mosquitto_passwd.out"));
    }
    conf += "allow_anonymous false\n";
    conf += "password_file " + pwfile + "\n";
  }
  // As root the broker would otherwise switch to the "mosquitto" user, which may not
  // read or write this directory.
  if (::geteuid() == 0) conf += "user root\n";
  conf += "log_dest file " + dir_ + "/mosquitto.log\n";
  conf += "log_type all\n";
  conf += "connection_messages true\n";
  if (options_.persistence) {
    conf += "persistence true\n";
    conf += "persistence_location " + dir_ + "/\n";
  } else {
    conf += "persistence false\n";
  }
  for (const auto& line : options_.extraConfig) conf += line + "\n";
  std::ofstream out(dir_ + "/mosquitto.conf", std::ios::binary | std::ios::trunc);
  out << conf;
  // Closing flushes the buffer, so the check below also sees a late write error such as a full
  // disk.
  out.close();
  if (!out) return Error("write " + dir_ + "/mosquitto.conf");
  return Status::OK();
}

Status Mosquitto::launch() {
  if (pid_ > 0) return Error("mosquitto: already running");
  // Lines written by an earlier run must not make this one look ready.
  size_t logStart = Log().size();
  auto pid = spawn({"mosquitto", "-c", dir_ + "/mosquitto.conf"}, dir_ + "/stderr.log");
  if (!pid.ok()) return pid.error();
  pid_ = pid.value();
  auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    // An early exit, for example over a taken port, is reported at once with the broker's output
    // instead of after the full 10 s.
    if (auto status = waitExit(pid_, std::chrono::milliseconds(0))) {
      // The child has been reaped and its number may be reused; clearing it keeps Stop from
      // signalling another process.
      pid_ = -1;
      return Error(fmt::format("mosquitto exited at start on port {}: {}{}", port_,
                               readFile(dir_ + "/stderr.log"), Log().substr(logStart)));
    }
    // The broker writes "running" once its listeners are open; connecting proves it is
    // this broker that listens, not another process that took the port.
    if (Log().find(" running", logStart) != std::string::npos && acceptsConnections(port_)) {
      return Status::OK();
    }
    std::this_thread::sleep_for(kPoll);
  }
  (void)Stop();
  return Error(fmt::format("mosquitto did not start on port {} within 10 s", port_));
}

// Allows 5 s after SIGTERM, then 5 s more after SIGKILL. A broker that had to be killed is
// reported as an error even though it is gone; with nothing running the call succeeds.
Status Mosquitto::Stop() {
  if (pid_ <= 0) return Status::OK();
  pid_t pid = pid_;
  pid_ = -1;
  ::kill(pid, SIGTERM);
  if (waitExit(pid, kStopTimeout)) return Status::OK();
  ::kill(pid, SIGKILL);
  if (waitExit(pid, kStopTimeout)) return Error("mosquitto ignored SIGTERM; killed");
  return Error("mosquitto did not end");
}

// If Stop had to kill the broker, its error is returned and nothing is launched.
Status Mosquitto::Restart() {
  if (auto s = Stop(); !s.ok()) return s;
  return launch();
}

std::string Mosquitto::Log() const { return readFile(dir_ + "/mosquitto.log"); }

}  // namespace tallowmarch::testsupport

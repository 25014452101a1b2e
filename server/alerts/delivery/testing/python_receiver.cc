#include "server/alerts/delivery/testing/python_receiver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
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

#include "tests/support/mosquitto.h"
#include "tests/support/paths.h"

namespace tallowmarch::delivery::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kStartTimeout = std::chrono::seconds(15);
constexpr auto kStopTimeout = std::chrono::seconds(5);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::optional<int> waitExit(pid_t pid, SteadyClock::duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (SteadyClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

std::string PythonReceiver::FindPython() {
  std::vector<std::string> candidates = {"/usr/bin/python3", testsupport::FindOnPath("python3")};
  for (const std::string& py : candidates) {
    if (py.empty() || ::access(py.c_str(), X_OK) != 0) continue;
    std::string cmd = shellQuote(py) + " -c 'import aiosmtpd.controller' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return "";
}

Result<std::unique_ptr<PythonReceiver>> PythonReceiver::Start(const std::string& python,
                                                              const ReceiverOptions& options) {
  Error last("receiver: not started");
  for (int attempt = 0; attempt < 3; attempt++) {
    std::unique_ptr<PythonReceiver> r(new PythonReceiver());
    std::string tmpl = (std::filesystem::temp_directory_path() / "tm-receiver-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Error(fmt::format("mkdtemp: {}", std::strerror(errno)));
    }
    r->dir_ = tmpl;
    Status s = r->launch(python, options);
    if (s.ok()) return r;
    last = s.error();
  }
  return last;
}

Status PythonReceiver::launch(const std::string& python, const ReceiverOptions& options) {
  if (options.mode != "plain") {
    // A certificate for 127.0.0.1, so that libcurl's host check passes with it as CA file.
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout {} -out {} >{} 2>&1",
        shellQuote(dir_ + "/key.pem"), shellQuote(dir_ + "/cert.pem"),
        shellQuote(dir_ + "/openssl.log"));
    if (std::system(cmd.c_str()) != 0) {
      return Error("openssl req failed: " + readFile(dir_ + "/openssl.log"));
    }
  }
  auto port = testsupport::FreeLoopbackPort();
  if (!port.ok()) return port.error();
  port_ = port.value();
  const std::string script = options.mode == "https" ? "https_receiver.py" : "smtp_receiver.py";
  std::vector<std::string> args = {
      python,   testsupport::SourceDir() + "/server/alerts/delivery/testdata/" + script,
      "--port", std::to_string(port_),
      "--out",  dir_ + "/messages.jsonl",
      "--mode", options.mode,
      "--cert", dir_ + "/cert.pem",
      "--key",  dir_ + "/key.pem"};
  if (!options.user.empty()) {
    args.insert(args.end(), {"--user", options.user, "--password", options.password});
  }
  std::string logPath = dir_ + "/server.log";
  int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return Error(fmt::format("open {}: {}", logPath, std::strerror(errno)));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) return Error(fmt::format("fork: {}", std::strerror(errno)));
  pid_ = pid;
  auto deadline = SteadyClock::now() + kStartTimeout;
  const std::string ready = dir_ + "/messages.jsonl.ready";
  while (SteadyClock::now() < deadline) {
    if (std::filesystem::exists(ready)) return Status::OK();
    if (waitExit(pid_, std::chrono::milliseconds(0))) {
      pid_ = -1;
      return Error(script + " exited: " + Log());
    }
    std::this_thread::sleep_for(kPoll);
  }
  return Error(script + " not ready within 15 s: " + Log());
}

PythonReceiver::~PythonReceiver() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!waitExit(pid_, kStopTimeout)) {
      ::kill(pid_, SIGKILL);
      waitExit(pid_, kStopTimeout);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<json::Value> PythonReceiver::Records() const {
  std::vector<json::Value> out;
  std::istringstream lines(readFile(dir_ + "/messages.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    auto v = json::Parse(line, json::ParseMode::kWhole);
    if (v.ok()) out.push_back(std::move(v).value());
  }
  return out;
}

bool PythonReceiver::WaitForRecords(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = SteadyClock::now() + timeout;
  while (Records().size() < n) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

std::string PythonReceiver::Log() const { return readFile(dir_ + "/server.log"); }

}  // namespace tallowmarch::delivery::testing

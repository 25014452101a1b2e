#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/base/text.h"
#include "platform/http/testing/client.h"
#include "tests/support/paths.h"

// POSIX leaves this declaration to the program; Start copies the test's own environment from it.
extern char** environ;

namespace tallowmarch::e2e {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Binds to port 0, which makes the kernel choose a free port, and reads the choice back. The
// socket is closed before returning so that the server can bind the port itself; nothing reserves
// it in between.
uint16_t freePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // In and out: getsockname reads the buffer's size here and writes the address length back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True as soon as something listens on the loopback port; the connection is closed again without a
// byte sent.
bool canConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void setReceiveTimeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // The limit is split into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  // A zero timeval means no timeout at all to SO_RCVTIMEO, so a limit of 0 is raised to 1 ms.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

uint16_t FreeTCPPort() { return freePort(SOCK_STREAM); }
uint16_t FreeUDPPort() { return freePort(SOCK_DGRAM); }

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tallowmarch-e2e-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable, NUL-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* d = ::mkdtemp(buf.data());
  return d ? std::string(d) : std::string();
}

// Sends one datagram from a socket of its own and does not report whether it went out; a test has
// to look for its effect on the server.
void SendUDP(uint16_t port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Advancing by one byte rather than by the needle's length is what counts overlaps: "aa" is
  // found 3 times in "aaaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string PercentEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and c >> 4 has to stay within kHex.
  // The byte C3 comes out as "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> QueryText(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails, and it must be closed too; closing a
    // null handle does nothing.
    sqlite3_close(db);
    return std::nullopt;
  }
  // The server may hold a lock on the same file, so wait up to 2 s for it instead of failing at
  // once.
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* st = nullptr;
  std::optional<std::string> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    // The text belongs to the statement and dies with it, so it is copied before the finalize
    // below.
    out = t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
  }
  // The statement goes first: sqlite3_close refuses to close a database that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

ServerProcess::ServerProcess(std::map<std::string, std::optional<std::string>> env)
    : env_(std::move(env)) {
  dir_ = MakeTempDir();
  dbPath_ = dir_ + "/tallowmarch.db";
  httpPort_ = FreeTCPPort();
  udpPort_ = FreeUDPPort();
  // The two nullopt entries matter: they keep values of the test's own environment from reaching
  // the server.
  std::map<std::string, std::optional<std::string>> base = {
      {"HTTP_ADDR", "127.0.0.1:" + std::to_string(httpPort_)},
      {"UDP_ADDR", "127.0.0.1:" + std::to_string(udpPort_)},
      {"DB_PATH", dbPath_},
      {"MQTT_BROKER", "tcp://127.0.0.1:" + std::to_string(FreeTCPPort())},
      {"MQTT_TOPIC_BASE", std::nullopt},
      {"DASHBOARD_DIR", std::nullopt},
  };
  // Entries from the caller overwrite the defaults, so httpPort(), udpPort() and dbPath() still
  // return the defaults when HTTP_ADDR, UDP_ADDR or DB_PATH is replaced.
  for (auto& [k, v] : env_) base[k] = v;
  env_ = std::move(base);
}

ServerProcess::~ServerProcess() {
  // The child must be gone before its directory is deleted, and the reader joined, since
  // destroying a joinable std::thread terminates the program.
  Kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool ServerProcess::Start(bool waitReady) {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    // A variable named in env_ is not inherited, whether it has a value there or is to stay unset;
    // this also avoids duplicate names.
    if (env_.count(key) == 0) envText.push_back(kv);
  }
  for (auto& [k, v] : env_) {
    if (v) envText.push_back(k + "=" + *v);
  }
  // These pointers lead into envText, which must not change until the spawn is done.
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipefd[2];
  // Close-on-exec leaves the child only the copy made as its standard error. The parent closes its
  // write end after the spawn, so the reader sees the end of the stream once the child is gone.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  std::string bin = testsupport::BinaryDir() + "/tallowmarch-server";
  std::vector<std::string> args = {bin};
  if (fileLimit_ > 0) {
    std::string n = std::to_string(fileLimit_);
    // prlimit sets the limits and then executes the binary in its own place, so pid_ is still the
    // server's.
    args = {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--", bin};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    // After a failed spawn the pid is unspecified; -1 makes WaitExit and Kill leave it alone.
    pid_ = -1;
    return false;
  }
  // From here the reader thread owns the read end and closes it.
  reader_ = std::thread([this, fd = pipefd[0]] { readStderr(fd); });
  if (!waitReady) return true;
  if (!WaitForLog("[http] écoute sur", 60s)) return false;
  // The log line alone does not prove that connections are taken, so the port is probed every 10
  // ms, up to 600 times. WaitExit(0ms) polls once per round, which ends the wait early if the
  // server has died.
  for (int i = 0; i < 600; ++i) {
    if (canConnect(httpPort_)) return true;
    if (WaitExit(0ms)) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void ServerProcess::readStderr(int fd) {
  char buf[4096];
  for (;;) {
    // Read without the lock, so Log and WaitForLog are not held up while the child is silent.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    log_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

bool ServerProcess::WaitForLog(const std::string& needle, std::chrono::milliseconds limit,
                               size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    // The search starts at byte `from`: with an earlier Log().size() it finds only text logged
    // since.
    return log_.size() > from && log_.find(needle, from) != std::string::npos;
  });
}

std::string ServerProcess::Log() {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  // A process can be reaped only once, so later calls answer from the stored status.
  if (exitStatus_) return exitStatus_;
  if (pid_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the way shells do: SIGKILL, number 9, gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Joining the reader first means the log is complete by the time the exit is reported.
      if (reader_.joinable()) reader_.join();
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void ServerProcess::Kill() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    WaitExit(10s);
  }
  if (reader_.joinable()) reader_.join();
}

struct WSClient::Impl {
  // Declared before ws, which is built on it and has to be destroyed first.
  net::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
  bool open = false;
};

// Constructor and destructor are defined here because unique_ptr needs the complete Impl to delete
// it.
WSClient::WSClient() : impl_(std::make_unique<Impl>()) {}
WSClient::~WSClient() { Close(); }

bool WSClient::Connect(uint16_t port, const std::string& target) {
  boost::system::error_code ec;
  impl_->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  // The first argument becomes the Host header. If the upgrade fails, open stays false and Read
  // returns nullopt at once.
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) return false;
  impl_->open = true;
  return true;
}

std::optional<std::string> WSClient::Read(std::chrono::milliseconds limit) {
  if (!impl_->open) return std::nullopt;
  setReceiveTimeout(impl_->ws.next_layer().native_handle(), limit);
  beast::flat_buffer buf;
  boost::system::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) {
    // A timed-out read leaves the stream unusable; the client is done either way.
    impl_->open = false;
    return std::nullopt;
  }
  return beast::buffers_to_string(buf.data());
}

std::optional<std::string> WSClient::ReadUntil(const std::string& needle,
                                               std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000; ++i) {
    // One deadline covers all messages: after 4 s of a 10 s limit, the next Read is given 6 s.
    // Messages without the needle are dropped.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    std::optional<std::string> m = Read(left);
    if (!m) return std::nullopt;
    if (m->find(needle) != std::string::npos) return m;
  }
  return std::nullopt;
}

void WSClient::Close() {
  if (!impl_->open) return;
  boost::system::error_code ec;
  // Closes the TCP socket directly, without a WebSocket close frame.
  impl_->ws.next_layer().close(ec);
  impl_->open = false;
}

HTTPReply HTTPDo(uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body, const std::map<std::string, std::string>& headers) {
  std::vector<http::Header> sent;
  for (const auto& [name, value] : headers) sent.push_back({name, value});
  // The whole exchange is bounded; generously, since a loaded server (a debug build decoding
  // many uploads at once) may think for a while before it answers.
  HTTPReply out;
  auto conn = http::testing::Connection::Open(port, "127.0.0.1", std::chrono::seconds(60));
  if (!conn.ok()) return out;
  Result<http::testing::Reply> r = conn.value()->Do(method, target, sent, body);
  if (!r.ok()) return out;
  out.status = r.value().status;
  for (const http::Header& h : r.value().headers) {
    out.headers[text::ToLowerASCII(h.name)] = h.value;
  }
  out.body = r.value().body;
  return out;
}

}  // namespace tallowmarch::e2e

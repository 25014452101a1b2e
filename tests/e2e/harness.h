// Runs the real server binary for end-to-end tests: free loopback ports, a temporary
// database, its standard error captured, and small real clients (UDP, WebSocket).
#ifndef TALLOWMARCH_TESTS_E2E_HARNESS_H_
#define TALLOWMARCH_TESTS_E2E_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tallowmarch::e2e {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

uint16_t FreeTCPPort();
uint16_t FreeUDPPort();
// A fresh temporary directory, removed by the caller (or left in /tmp).
std::string MakeTempDir();
void SendUDP(uint16_t port, const std::string& payload);
// Percent-escapes every byte of s that is not unreserved, so blanks, "/" and UTF-8 travel
// escaped in a path.
std::string PercentEscape(const std::string& s);
// How many times needle occurs in text, overlapping occurrences included.
size_t CountOf(const std::string& text, const std::string& needle);
// The first column of the first row of a read-only query on a database file (NULL as
// "NULL"), or nullopt when the query gives no row or fails.
std::optional<std::string> QueryText(const std::string& dbPath, const std::string& sql);

// The running binary. Killed when destroyed.
class ServerProcess {
 public:
  // Settings start as: HTTP_ADDR and UDP_ADDR on free loopback ports, DB_PATH in a fresh
  // temporary directory, MQTT_BROKER on a loopback port where nothing listens. An entry in
  // `env` replaces one of them or adds a variable; a nullopt value leaves it unset.
  explicit ServerProcess(std::map<std::string, std::optional<std::string>> env = {});
  ~ServerProcess();

  // Makes Start run the binary under util-linux prlimit with soft and hard limits of n
  // open files.
  void LimitOpenFiles(int n) { fileLimit_ = n; }
  // Starts the binary; with waitReady, waits (bounded) until HTTP answers connections.
  bool Start(bool waitReady = true);
  // Waits until the log holds needle (after `from` bytes); true when it showed up.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds limit = 10s,
                  size_t from = 0);
  std::string Log();
  // Waits for the process to end; its exit status, or nullopt when it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = 10s);
  void Kill();

  uint16_t httpPort() const { return httpPort_; }
  uint16_t udpPort() const { return udpPort_; }
  const std::string& dbPath() const { return dbPath_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  void readStderr(int fd);

  std::map<std::string, std::optional<std::string>> env_;
  std::string dir_;
  std::string dbPath_;
  uint16_t httpPort_ = 0;
  uint16_t udpPort_ = 0;
  pid_t pid_ = -1;
  int fileLimit_ = 0;  // 0: inherit this process's limits
  std::optional<int> exitStatus_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;  // guarded by mu_
};

// A fixture whose whole suite shares one server with the default settings, started once.
// Suite is the deriving fixture, so every suite gets a server of its own.
template <class Suite>
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new ServerProcess();
    started_ = srv_->Start();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << srv_->Log(); }

  static inline ServerProcess* srv_ = nullptr;
  static inline bool started_ = false;
};

// A WebSocket client over a real socket.
class WSClient {
 public:
  WSClient();
  ~WSClient();
  // Connects to ws://127.0.0.1:port/ws.
  bool Connect(uint16_t port, const std::string& target = "/ws");
  // The next text message, or nullopt after `limit` or on a closed connection.
  std::optional<std::string> Read(std::chrono::milliseconds limit = 5s);
  // Reads messages until one contains needle; nullopt when none did within limit.
  std::optional<std::string> ReadUntil(const std::string& needle,
                                       std::chrono::milliseconds limit = 10s);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One HTTP/1.1 exchange on a fresh connection.
struct HTTPReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};
HTTPReply HTTPDo(uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body = "",
                 const std::map<std::string, std::string>& headers = {});

}  // namespace tallowmarch::e2e

#endif  // TALLOWMARCH_TESTS_E2E_HARNESS_H_

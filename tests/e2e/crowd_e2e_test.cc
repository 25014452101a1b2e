// One client, or many clients that do nothing, must not keep others from being served: idle
// sockets from one address, token-less uploads that announce large bodies, dashboards that
// stopped reading. On the running binary, over loopback, from several loopback addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {
namespace {

constexpr char kAdmin[] = "admin-token-0123456789";

// A TCP connection to 127.0.0.1:port from the loopback address `from`; -1 when it failed.
int connectFrom(const std::string& from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives on fd until the peer closes it or `limit` passes.
std::string readFor(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (int i = 0; i < 10000; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends one request from `from` and returns the reply's status line, or "" when none came.
std::string statusLineFrom(const std::string& from, uint16_t port, const std::string& request) {
  int fd = connectFrom(from, port);
  if (fd < 0) return "";
  std::string line;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::string more = readFor(fd, 1s);
      if (more.empty()) break;
      got += more;
    }
    line = got.substr(0, got.find("\r\n"));
  }
  ::close(fd);
  return line;
}

// Whether the server closed fd (a read gives end of file or a reset) within `limit`.
bool closedByServer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(CrowdE2ETest, IdleSocketsFromOneAddressKeepNoOneElseOut) {
  struct Case {
    std::string name;
    int fileLimit;                   // 0: the test's own
    std::vector<std::string> flood;  // addresses, kPerAddress idle sockets from each
    int perAddress;
  } cases[] = {
      {"400 from one address", 0, {"127.0.0.1"}, 400},
      {"descriptors short", 300, {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"}, 100},
  };
  const std::string get = "GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const Case& tc : cases) {
    ServerProcess srv;
    if (tc.fileLimit > 0) srv.LimitOpenFiles(tc.fileLimit);
    ASSERT_TRUE(srv.Start()) << tc.name << srv.Log();
    std::vector<int> idle;
    for (const std::string& from : tc.flood) {
      for (int i = 0; i < tc.perAddress; ++i) {
        int fd = connectFrom(from, srv.httpPort());
        ASSERT_GE(fd, 0) << tc.name << ": " << from << " " << i;
        idle.push_back(fd);
      }
    }
    // A client from another address, and a fresh one from a flooding address, are answered.
    for (const std::string& from : {std::string("127.0.0.2"), tc.flood.front()}) {
      EXPECT_EQ(statusLineFrom(from, srv.httpPort(), get), "HTTP/1.1 200 OK")
          << tc.name << ": " << from << "\n"
          << srv.Log();
    }
    // The sockets that made room were the ones idle the longest: the first opened.
    EXPECT_TRUE(closedByServer(idle.front(), 10s)) << tc.name;
    EXPECT_TRUE(srv.WaitForLog("connexions inactives fermées")) << tc.name << srv.Log();
    for (int fd : idle) ::close(fd);
  }
}

TEST(CrowdE2ETest, TheBoundPerAddressIsASetting) {
  ServerProcess srv(Env{{"HTTP_MAX_CONN_PER_ADDR", "20"}});
  ASSERT_TRUE(srv.Start()) << srv.Log();
  std::vector<int> idle;
  for (int i = 0; i < 30; ++i) {
    int fd = connectFrom("127.0.0.5", srv.httpPort());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // The first ten made room for the last ten; the twenty after them stay.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(closedByServer(idle[i], 10s)) << i;
  for (int i = 10; i < 30; ++i) EXPECT_FALSE(closedByServer(idle[i], 0ms)) << i;
  for (int fd : idle) ::close(fd);

  for (const std::string bad : {"0", "many", "-3"}) {
    ServerProcess refused(Env{{"HTTP_MAX_CONN_PER_ADDR", bad}});
    ASSERT_TRUE(refused.Start(/*waitReady=*/false));
    EXPECT_EQ(refused.WaitExit(), 1) << bad;
    EXPECT_NE(refused.Log().find("HTTP_MAX_CONN_PER_ADDR: expected a whole number from 1"),
              std::string::npos)
        << refused.Log();
  }
}

TEST(CrowdE2ETest, TokenlessUploadsDoNotLockTheAdminOut) {
  ServerProcess srv(Env{{"ADMIN_TOKEN", kAdmin}});
  ASSERT_TRUE(srv.Start()) << srv.Log();
  // Uploads without a token, each announcing the largest body a route takes, together four
  // times the body budget; each is refused at its head, without the go-ahead.
  std::vector<int> uploads;
  for (int i = 0; i < 16; ++i) {
    int fd = connectFrom("127.0.0.7", srv.httpPort());
    ASSERT_GE(fd, 0);
    const std::string head =
        "POST /api/agents/box/icon HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 16777216\r\n"
        "Expect: 100-continue\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    uploads.push_back(fd);
  }
  for (int fd : uploads) {
    const std::string reply = readFor(fd, 2s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
    // They go on trickling their bodies; that costs the server nothing it needs.
    const std::string part(1024, 'z');
    (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
  }
  // Meanwhile the administrator's writes and the agent list are served.
  const std::map<std::string, std::string> admin = {
      {"Authorization", "Bearer " + std::string(kAdmin)}};
  EXPECT_EQ(HTTPDo(srv.httpPort(), "PUT", "/api/config", "{}", admin).status, 204) << srv.Log();
  EXPECT_EQ(HTTPDo(srv.httpPort(), "PUT", "/api/agents/box/config", "{}", admin).status, 204);
  EXPECT_EQ(HTTPDo(srv.httpPort(), "GET", "/api/agents", "", admin).status, 200);
  EXPECT_EQ(srv.Log().find("mémoire des corps de requête pleine"), std::string::npos) << srv.Log();
  for (int fd : uploads) ::close(fd);
}

// The resident memory of a process in KiB, or 0 when unknown.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(CrowdE2ETest, StalledDashboardsStayWithinTheTotalBudget) {
  // Freed bytes go back at once, so that the resident size follows what is held.
  ServerProcess srv(Env{{"ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0"}});
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const long before = residentKiB(srv.pid());

  // The healthy dashboard reads all along, as a browser does, until the last report's event
  // (or a deadline: the server's statistics every 5 s end any wait).
  constexpr int kReports = 1600;
  std::atomic<int> received{0};
  WSClient healthy;
  ASSERT_TRUE(healthy.Connect(srv.httpPort()));
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    for (int n = 0; n < 20 * kReports && std::chrono::steady_clock::now() < deadline; ++n) {
      std::optional<std::string> m = healthy.Read(10s);
      if (!m) break;
      if (m->find(R"("type":"metrics_update")") == std::string::npos) continue;
      if (m->find(R"("agent_id":"big-end")") != std::string::npos) break;
      ++received;
    }
  });

  // 200 dashboards stop reading one after another while events of 60 KiB go out, so that
  // their queues hold different events: together far beyond the total bound.
  constexpr int kStalled = 200;
  const std::string pad(60 * 1024, 'v');
  std::vector<std::unique_ptr<WSClient>> stalled;
  for (int i = 0; i < kReports; ++i) {
    if (i % (kReports / kStalled) == 0 && static_cast<int>(stalled.size()) < kStalled) {
      stalled.push_back(std::make_unique<WSClient>());
      ASSERT_TRUE(stalled.back()->Connect(srv.httpPort())) << i;
    }
    SendUDP(srv.udpPort(), R"({"hostname":"big","status":"online","uptime":)" + std::to_string(i) +
                               R"(,"version":")" + pad + R"("})");
    // Paced, so that the kernel's UDP buffer rarely drops a datagram of the test itself.
    std::this_thread::sleep_for(2ms);
  }
  // The end marker, sent more than once in case the kernel drops a datagram.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(200ms);
    SendUDP(srv.udpPort(), R"({"hostname":"big-end","status":"online"})");
  }
  reader.join();
  const long after = residentKiB(srv.pid());

  const std::optional<std::string> stored =
      QueryText(srv.dbPath(), "SELECT count(*) FROM metrics WHERE agent_id='big'");
  ASSERT_TRUE(stored);
  EXPECT_GE(std::stoi(*stored), kReports / 2);
  EXPECT_EQ(received.load(), std::stoi(*stored)) << srv.Log();  // the reader lost nothing
  EXPECT_TRUE(srv.WaitForLog("bloqué(s) fermé(s)")) << srv.Log();
  // Without the total bound each stalled queue may hold 4 MiB (800 MiB for 200); what is
  // left is the bound's 32 MiB, the ingestion backlog and the allocator's slack.
  EXPECT_LT(after - before, 200 * 1024) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
}  // namespace tallowmarch::e2e

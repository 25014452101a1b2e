// Bounds that keep outside clients from pinning the server's descriptors and memory, on the
// running binary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {
namespace {

// A TCP connection to 127.0.0.1:port that sends nothing; -1 when connecting failed.
int openIdle(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DescriptorLimitE2ETest, IdleConnectionsNeitherStopStorageNorOutliveTheirClients) {
  constexpr int kFileLimit = 256;
  constexpr int kIdle = 300;  // more than the server may hold at once
  ServerProcess srv;
  srv.LimitOpenFiles(kFileLimit);
  ASSERT_TRUE(srv.Start()) << srv.Log();

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = openIdle(srv.httpPort());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // The connections beyond what the descriptors allow are accepted and closed at once.
  EXPECT_TRUE(srv.WaitForLog("[http] trop de connexions: ")) << srv.Log();

  // Storage still opens its files: reports keep being stored.
  std::optional<std::string> stored;
  for (int i = 0; i < 100 && stored.value_or("0") == "0"; ++i) {
    SendUDP(srv.udpPort(), R"({"hostname":"fd-probe","status":"online","cpu_percent":1.5})");
    std::this_thread::sleep_for(100ms);
    stored = QueryText(srv.dbPath(), "SELECT COUNT(*) FROM metrics WHERE agent_id='fd-probe'");
  }
  EXPECT_NE(stored.value_or("0"), "0") << srv.Log();
  EXPECT_EQ(srv.Log().find("unable to open database file"), std::string::npos) << srv.Log();

  // Once the idle clients go away, HTTP answers again.
  for (int fd : idle) ::close(fd);
  HTTPReply reply;
  for (int i = 0; i < 100 && reply.status != 200; ++i) {
    reply = HTTPDo(srv.httpPort(), "GET", "/api/agents");
    if (reply.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reply.status, 200) << srv.Log();
  EXPECT_NE(reply.body.find("\"fd-probe\""), std::string::npos) << reply.body;
}

TEST(BodyLimitE2ETest, SettingsTakeKilobytesWhileIconsKeepTheirLargerBound) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const std::string big(100 * 1024, ' ');  // a JSON text of blanks beyond 64 KiB
  struct Case {
    std::string method, target;
  } cases[] = {
      {"PUT", "/api/config"},
      {"PUT", "/api/agents/box/config"},
      {"POST", "/api/agents"},
      {"POST", "/nowhere"},
  };
  for (const Case& c : cases) {
    HTTPReply r = HTTPDo(srv.httpPort(), c.method, c.target, "{}" + big);
    EXPECT_EQ(r.status, 413) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "request body too large\n") << c.method << " " << c.target;
  }
  // An icon upload of this size reaches its handler, which finds no image in it.
  HTTPReply icon = HTTPDo(srv.httpPort(), "POST", "/api/agents/box/icon", big,
                          {{"Content-Type", "multipart/form-data; boundary=x"}});
  EXPECT_NE(icon.status, 413) << icon.body;
  EXPECT_TRUE(srv.WaitForLog("[http] corps de requête trop grand: ")) << srv.Log();
}

}  // namespace
}  // namespace tallowmarch::e2e

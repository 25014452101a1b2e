// Start-up of the real binary: settings, fatal lines, the log form and UDP intake.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {
namespace {

// Every line: local date and time, source base name and line, ": ", the message.
void expectEveryLineWellFormed(const std::string& log) {
  // regex_match needs the whole line to fit, so a tag such as http_server.cc:42 passes, while
  // http2.cc:42 would fail on the digit.
  static const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [a-z_]+\.cc:\d+: .*)");
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
  // An empty log would skip the loop without a single check, so at least one line is required.
  EXPECT_GT(n, 0);
  // getline hides whether the last line ended in a newline, so a log cut off mid-line is caught
  // here.
  EXPECT_TRUE(log.empty() || log.back() == '\n');
}

TEST(StartupTest, ServesAndLogsInTheFixedForm) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  EXPECT_TRUE(srv.WaitForLog("[udp] écoute sur 127.0.0.1:" + std::to_string(srv.udpPort())));
  EXPECT_TRUE(srv.WaitForLog("[mqtt] non disponible: mqtt connect: "));
  EXPECT_TRUE(srv.WaitForLog("[http] écoute sur 127.0.0.1:" + std::to_string(srv.httpPort())));
  EXPECT_EQ(srv.Log().find("[http] dashboard servi depuis"), std::string::npos);

  // None of the three datagrams is valid JSON; the last has a raw newline inside a string. If the
  // server logged that newline unescaped, the text after it would start a line of its own and fail
  // the form check.
  SendUDP(srv.udpPort(), "not json");
  SendUDP(srv.udpPort(), "");
  SendUDP(srv.udpPort(), "{\"hostname\":\"evil\nforged line\",\"cpu_percent\":\"x\"}");
  EXPECT_TRUE(srv.WaitForLog("[udp] JSON invalide: "));
  // The wait above needs just one error line, so poll until there are three, one per datagram. 100
  // rounds of 20 ms allow about 2 s.
  for (int i = 0; i < 100; ++i) {
    std::string log = srv.Log();
    size_t count = 0;
    for (size_t p = log.find("[udp] JSON invalide: "); p != std::string::npos;
         p = log.find("[udp] JSON invalide: ", p + 1)) {
      ++count;
    }
    if (count >= 3) break;
    std::this_thread::sleep_for(20ms);
  }
  expectEveryLineWellFormed(srv.Log());
}

TEST(StartupTest, EmptyUDPAddressMeansTheDefault) {
  // The default port must be free for this test to say anything.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9999);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  if (!free) GTEST_SKIP() << "port 9999 is in use on this machine";
  ServerProcess srv(Env{{"UDP_ADDR", ""}, {"MQTT_TOPIC_BASE", ""}, {"DASHBOARD_DIR", ""}});
  ASSERT_TRUE(srv.Start()) << srv.Log();
  EXPECT_TRUE(srv.WaitForLog("[udp] écoute sur 0.0.0.0:9999"));
  EXPECT_EQ(srv.Log().find("[http] dashboard servi depuis"), std::string::npos);
}

TEST(StartupTest, UnopenableDatabaseIsFatal) {
  ServerProcess srv(Env{{"DB_PATH", "/nonexistent-dir/x/tallowmarch.db"}});
  ASSERT_TRUE(srv.Start(/*waitReady=*/false));
  EXPECT_EQ(srv.WaitExit(20s), 1);
  EXPECT_TRUE(srv.WaitForLog(": DB: migrate: ", 1s)) << srv.Log();
  EXPECT_EQ(srv.Log().find("[udp]"), std::string::npos) << "nothing else may start";
  expectEveryLineWellFormed(srv.Log());
}

TEST(StartupTest, UDPPortInUseIsFatal) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket stays open
  // until the server has exited; closing it sooner would free the port and the start could
  // succeed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ServerProcess srv(Env{{"UDP_ADDR", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}});
  ASSERT_TRUE(srv.Start(/*waitReady=*/false));
  EXPECT_EQ(srv.WaitExit(20s), 1);
  ::close(fd);
  EXPECT_TRUE(srv.WaitForLog(": UDP: ", 1s)) << srv.Log();
  expectEveryLineWellFormed(srv.Log());
}

TEST(StartupTest, HTTPAddressInUseIsFatalAfterTheListenLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ServerProcess srv(Env{{"HTTP_ADDR", addr}});
  ASSERT_TRUE(srv.Start(/*waitReady=*/false));
  EXPECT_EQ(srv.WaitExit(20s), 1);
  ::close(fd);
  std::string log = srv.Log();
  size_t listen = log.find("[http] écoute sur " + addr);
  ASSERT_NE(listen, std::string::npos) << log;
  // Searching from the listen line makes order part of the check: an "in use" logged before it
  // would not count.
  EXPECT_NE(log.find("in use", listen), std::string::npos) << log;
  expectEveryLineWellFormed(log);
}

}  // namespace
}  // namespace tallowmarch::e2e

/*
 * Checks how listen addresses are parsed and how sockets are bound, repeating the same cases for
 * TCP and UDP so that the two may differ only in the "listen tcp " or "listen udp " prefix of an
 * error. Parsing is checked from a table of accepted and refused addresses. Binding uses real
 * sockets: port 0 gets a port from the kernel, and that port is then requested again to provoke a
 * collision.
 */
#include "platform/net/listen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tallowmarch::net {
namespace {

TEST(ParseListenAddrTest, OneRuleForBothTransports) {
  struct Case {
    std::string addr;
    std::string host;  // or the error's end
    int port;          // -1: refused
    bool every;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, false},
      {"0.0.0.0:9999", "", 9999, true},
      {":9999", "", 9999, true},
      {"[::1]:80", "::1", 80, false},
      {"[::]:80", "::", 80, false},
      {"localhost:0", "localhost", 0, false},
      {"127.0.0.1:65535", "127.0.0.1", 65535, false},
      {"no-port", "missing port in address", -1, false},
      {"127.0.0.1:", "missing port in address", -1, false},
      {"::1:80", "too many colons in address", -1, false},
      {"127.0.0.1:65536", "invalid port", -1, false},
      {"127.0.0.1:http", "invalid port", -1, false},
      {"127.0.0.1:-1", "invalid port", -1, false},
      {"127.0.0.1:+80", "invalid port", -1, false},
      {"127.0.0.1:00080", "127.0.0.1", 80, false},
      {"127.0.0.1:000080", "invalid port", -1, false},  // more than five digits
  };
  for (Transport t : {Transport::kTCP, Transport::kUDP}) {
    const std::string prefix = t == Transport::kTCP ? "listen tcp " : "listen udp ";
    for (const Case& c : cases) {
      Result<ListenAddr> r = ParseListenAddr(t, c.addr);
      // A refused row reuses host as the error's tail: "no-port" over TCP must read "listen tcp
      // no-port: missing port in address".
      if (c.port < 0) {
        ASSERT_FALSE(r.ok()) << c.addr;
        EXPECT_EQ(r.error().message(), prefix + c.addr + ": " + c.host);
        continue;
      }
      ASSERT_TRUE(r.ok()) << c.addr << ": " << r.error().message();
      EXPECT_EQ(r.value().host, c.host) << c.addr;
      EXPECT_EQ(r.value().port, c.port) << c.addr;
      EXPECT_EQ(r.value().everyAddress, c.every) << c.addr;
    }
  }
}

// Returns the bound port in host byte order. The storage fits either family, so the family the
// kernel filled in picks the cast.
uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

TEST(ListenTest, BindsAndReportsATakenPort) {
  for (Transport t : {Transport::kTCP, Transport::kUDP}) {
    Result<BoundSocket> first = Listen(t, "127.0.0.1:0");
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_FALSE(first.value().ipv6);
    const std::string again = "127.0.0.1:" + std::to_string(localPort(first.value().fd));
    // The first socket is still open here, which is what makes the second bind fail.
    Result<BoundSocket> second = Listen(t, again);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              std::string(t == Transport::kTCP ? "listen tcp " : "listen udp ") + again +
                  ": bind: Address already in use");
    ::close(first.value().fd);

    Result<BoundSocket> every = Listen(t, ":0");
    ASSERT_TRUE(every.ok()) << every.error().message();
    ::close(every.value().fd);
    // The .invalid domain is reserved and never resolves.
    EXPECT_FALSE(Listen(t, "no-such-host.invalid:0").ok());
  }
}

}  // namespace
}  // namespace tallowmarch::net

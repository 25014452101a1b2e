/*
 * Runs HTTPGet against a real socket on loopback, served by a background thread that answers one
 * connection with fixed bytes. Each case builds a server, makes the request, and compares the
 * result or the request text the server recorded. A held connection tells a client that recognises
 * the end of a body from one that merely waits for the close. DecodeChunked is also tested
 * directly on short strings.
 */
#include "agent/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tallowmarch::agent {
namespace {

using namespace std::chrono_literals;

// A one-shot server on a loopback port: accepts one connection, reads the request head,
// writes `reply`, then closes the connection or, with hold, keeps it open for a while.
class OneShotServer {
 public:
  OneShotServer(std::string reply, bool hold = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so the kernel picks a free one, and getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket already listens at this point, so a client can connect before the thread reaches
    // accept. The thread uses this object's members, so the destructor must join it before they go
    // away.
    thread_ = std::thread([this, reply = std::move(reply), hold] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A client that never finishes its head would otherwise block the read, and with it the join
      // in the destructor. After two seconds the read fails and the loop ends.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // The hold outlasts the client timeouts used with it, 1 s and 500 ms, so waiting for the
      // close would end in a timeout.
      if (hold) std::this_thread::sleep_for(1500ms);
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Shutting the listening socket down first wakes a thread still waiting in accept. The
    // descriptor is closed only after the join, while no thread can be using it.
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Only after the exchange.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(HTTPClientTest, BodyFramings) {
  // In the first case the length of 5 covers "{}", two newlines and "X", so a blank line inside
  // the body must not be taken for a separator. In the second, chunks of 3 and 4 bytes join to
  // {"a":1}, with the extension and the trailer left out.
  struct Case {
    const char* name;
    std::string reply;
    bool hold;
    int status;
    std::string body;
  } cases[] = {
      {"content-length, connection held open",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n{}\n\nX",
       true, 200, "{}\n\nX"},
      {"chunked with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n"
       "Trailer: t\r\n\r\n",
       true, 200, "{\"a\":1}"},
      {"read to close", "HTTP/1.0 404 Not Found\r\n\r\nnot found\n", false, 404, "not found\n"},
  };
  for (const Case& c : cases) {
    OneShotServer srv(c.reply, c.hold);
    auto r = HTTPGet("127.0.0.1", srv.port(), "/api/agents/x/config", "", 1s);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.value().status, c.status) << c.name;
    EXPECT_EQ(r.value().body, c.body) << c.name;
  }
}

TEST(HTTPClientTest, RequestCarriesTheBearerTokenOnlyWhenSet) {
  {
    OneShotServer srv("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(HTTPGet("127.0.0.1", srv.port(), "/p", "tok123", 2s).ok());
    // rfind with position 0 matches only at the very start, so the request line must come first.
    EXPECT_EQ(srv.request().rfind("GET /p HTTP/1.1\r\n", 0), 0u) << srv.request();
    EXPECT_NE(srv.request().find("\r\nAuthorization: Bearer tok123\r\n"), std::string::npos);
    EXPECT_NE(srv.request().find("\r\nHost: 127.0.0.1:" + std::to_string(srv.port())),
              std::string::npos);
  }
  OneShotServer srv("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(HTTPGet("127.0.0.1", srv.port(), "/p", "", 2s).ok());
  EXPECT_EQ(srv.request().find("Authorization"), std::string::npos);
}

TEST(HTTPClientTest, FailuresAreErrors) {
  struct Case {
    const char* name;
    std::string reply;
    bool hold;
  } cases[] = {
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false},
      {"no answer before the deadline", "", true},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false},
      {"closed before the head ends", "HTTP/1.1 200 OK\r\n", false},
  };
  for (const Case& c : cases) {
    OneShotServer srv(c.reply, c.hold);
    // The silent server holds its connection for 1.5 s, so with 500 ms the client's own deadline
    // has to end that case.
    auto r = HTTPGet("127.0.0.1", srv.port(), "/", "", 500ms);
    EXPECT_FALSE(r.ok()) << c.name;
  }
  // Nothing listens there any more.
  uint16_t port;
  {
    OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The port is kept beyond the inner block. When the block ends the server's socket is closed,
    // so the later connection to the same port is refused.
    port = srv.port();
    ASSERT_TRUE(HTTPGet("127.0.0.1", port, "/", "", 1s).ok());
  }
  EXPECT_FALSE(HTTPGet("127.0.0.1", port, "/", "", 1s).ok());
  // The .invalid domain is reserved and never resolves, so this reaches the name lookup failure.
  EXPECT_FALSE(HTTPGet("no-such-host.invalid", 80, "/", "", 1s).ok());
}

TEST(HTTPClientTest, DecodeChunked) {
  EXPECT_EQ(DecodeChunked("0\r\n\r\n").value(), "");
  EXPECT_EQ(DecodeChunked("A\r\n0123456789\r\n0\r\n\r\n").value(), "0123456789");
  EXPECT_FALSE(DecodeChunked("zz\r\nab\r\n0\r\n\r\n").ok());
  // After the two announced bytes comes "c" where the line break belongs.
  EXPECT_FALSE(DecodeChunked("2\r\nabc\r\n0\r\n\r\n").ok());
  // Nine digits are one more than the accepted eight.
  EXPECT_FALSE(DecodeChunked("fffffffff\r\n").ok());
}

}  // namespace
}  // namespace tallowmarch::agent

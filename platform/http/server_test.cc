#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server_internal.h"
#include "platform/http/testing/client.h"
#include "platform/http/upgrade.h"
#include "platform/runtime/runtime.h"

namespace tallowmarch::http {
namespace {

using testing::Connection;
using testing::Fetch;
using testing::Reply;

// Routes are added in the test body; Serve() then starts a server on a free loopback port.
// Members are destroyed in reverse: the server stops accepting, the runtime drops every
// connection, and only then do the routes go away.
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; port()
  // tells which one it was.
  void Serve(std::string addr = "127.0.0.1:0") { ServeWith(internal::ServerLimits{}, addr); }
  // Call it after the last Handle. The runtime is made first because the server keeps using it,
  // and a failed ASSERT here ends only this helper, not the calling test.
  void ServeWith(const internal::ServerLimits& limits, std::string addr = "127.0.0.1:0") {
    rt_ = std::make_unique<Runtime>(2, 2);
    auto s = internal::StartServer(*rt_, addr, mux_, limits);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
  }
  // Needs a successful Serve() before it: until then server_ is null.
  uint16_t port() const { return server_->port(); }

  // A handler that answers "<name> <path> q=<q>" and notes whether it ran on the pool.
  Handler echo(std::string name) {
    // The name is captured by value since the handler outlives this call, while rt_ is reached
    // through `this` because the runtime does not exist yet when routes are added. As an example,
    // echo("list") asked for /api/agents without a query answers "list /api/agents q=-".
    return [this, name](const Request& req) {
      // Counted rather than asserted, as this runs on a server thread; the test body checks the
      // sum. A route with the isolated option would count here too, since its handler runs on the
      // other pool.
      if (!rt_->pool().get_executor().running_in_this_thread()) offPool_++;
      Response r;
      r.SetHeader("Content-Type", "text/plain");
      r.body = name + " " + req.path + " q=" + req.QueryValue("q").value_or("-");
      if (!req.body.empty()) r.body += " body=" + req.body;
      return r;
    };
  }

  // The order of these members carries the teardown described above. Anything new that a handler
  // touches belongs before rt_, so that it is still there while the runtime winds down.
  Mux mux_;
  std::atomic<int> offPool_{0};
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<Server> server_;
};

// Registers a path both with and without its trailing slash, so that the exact route and the
// subtree route have to be told apart.
TEST_F(ServerTest, RoutesRedirectsAndNotFoundOverASocket) {
  mux_.Handle("/api/agents", echo("list"));
  mux_.Handle("/api/agents/", echo("dispatch"));
  Serve();

  // Targets are sent as written, escapes included. The last one decodes to
  // /api/agents/x/../../agents: the first ".." removes x, the second removes agents, and the final
  // segment gives /api/agents again.
  struct Case {
    std::string target;
    int status;
    std::string want;  // the body, or the Location of a redirect
  } cases[] = {
      {"/api/agents", 200, "list /api/agents q=-"},
      {"/api/agents/", 200, "dispatch /api/agents/ q=-"},
      {"/api/agents/h%C3%B4te%20a/history?q=a+b%26", 200,
       "dispatch /api/agents/hôte a/history q=a b&"},
      {"/api/agents/a|b?q={x}|y", 200, "dispatch /api/agents/a|b q={x}|y"},
      // An escaped slash routes like the literal one...
      {"/api%2Fagents", 200, "list /api/agents q=-"},
      // ...and is cleaned like it.
      {"/api//agents", 301, "/api/agents"},
      {"/api%2F%2Fagents", 301, "/api/agents"},
      {"/api/agents//x/?q=1&r=2", 301, "/api/agents/x/?q=1&r=2"},
      {"/api/agents/x/%2e%2e/%2E%2E/agents", 301, "/api/agents"},
  };
  // Redirects are looked at, not followed: the 301 itself is the result being checked.
  for (const Case& c : cases) {
    Result<Reply> r = Fetch(port(), "GET", c.target);
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().message();
    EXPECT_EQ(r.value().status, c.status) << c.target;
    if (c.status == 301) {
      // HeaderValue yields an optional, so a missing Location fails this comparison too.
      EXPECT_EQ(r.value().HeaderValue("Location"), c.want) << c.target;
    } else {
      EXPECT_EQ(r.value().body, c.want) << c.target;
    }
  }
  // Read after all the replies have arrived, by which time each of the handlers behind them has
  // made its check.
  EXPECT_EQ(offPool_.load(), 0) << "a handler ran outside the blocking pool";

  // The method plays no part in routing, so a POST to an unknown path gets the same 404 as a GET
  // would.
  Result<Reply> missing = Fetch(port(), "POST", "/nothing/here");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value().status, 404);
  EXPECT_EQ(missing.value().body, "404 page not found\n");
  EXPECT_EQ(missing.value().HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.value().HeaderValue("X-Content-Type-Options"), "nosniff");
  // 18 characters of text plus the newline.
  EXPECT_EQ(missing.value().HeaderValue("Content-Length"), "19");
}

// Serves the same text through Response::shared and through Response::body and expects replies
// that cannot be told apart, for GET and HEAD, with and without gzip on offer.
TEST_F(ServerTest, ASharedBodyGoesOutAsItsCopyWould) {
  // A body of a few megabytes, kept by the handler and shared by every reply.
  auto text = std::make_shared<const std::string>("[" + std::string(3 << 20, '7') + "]\n");
  // The lambda holds a reference to the text, so it lives as long as the route does. The body is
  // cleared so that the shared text is the sole content of the reply.
  mux_.Handle("/shared", [text](const Request&) {
    Response r = JSONReply("");
    r.body.clear();
    r.shared = text;
    return r;
  });
  // The yardstick: the same bytes, copied into the reply for each request.
  mux_.Handle("/copied", [text](const Request&) {
    Response r = JSONReply("");
    r.body = *text;
    return r;
  });
  Serve();
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // All eight requests use one connection, so a reply with a wrong length would also upset the
  // ones after it.
  for (const char* method : {"GET", "HEAD"}) {
    for (const char* accept : {"", "gzip"}) {
      SCOPED_TRACE(std::string(method) + " " + accept);
      std::vector<Header> headers;
      // The empty entry stands for sending no Accept-Encoding header at all, not one with an empty
      // value.
      if (*accept != '\0') headers.push_back({"Accept-Encoding", accept});
      auto shared = conn.value()->Do(method, "/shared", headers);
      auto copied = conn.value()->Do(method, "/copied", headers);
      ASSERT_TRUE(shared.ok() && copied.ok());
      EXPECT_EQ(shared.value().status, 200);
      for (const char* name : {"Content-Length", "Content-Type", "Content-Encoding", "Vary"}) {
        // Optionals are compared, so a header missing from both replies counts as equal and one
        // missing from a single reply does not.
        EXPECT_EQ(shared.value().HeaderValue(name), copied.value().HeaderValue(name)) << name;
      }
      EXPECT_EQ(shared.value().body, copied.value().body);
    }
  }
  // One string backs several replies, so sending or compressing it must not alter it; the expected
  // value is built afresh, not taken from a reply.
  EXPECT_EQ(*text, std::string("[") + std::string(3 << 20, '7') + "]\n") << "left as it was";
}

// The steps share one connection on purpose. Each must consume its request and reply exactly, or
// the next step would start in the middle of leftover bytes.
TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  mux_.Handle("/e", echo("e"));
  Serve();
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Connection& c = *conn.value();

  auto first = c.Do("GET", "/e?q=1");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value().body, "e /e q=1");
  EXPECT_FALSE(first.value().closes);

  auto head = c.Do("HEAD", "/e?q=22");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head.value().status, 200);
  // The GET body would be "e /e q=22", which is 9 bytes.
  EXPECT_EQ(head.value().HeaderValue("Content-Length"), "9");  // as GET would send
  EXPECT_EQ(head.value().body, "");

  auto post = c.Do("POST", "/e", {{"Content-Type", "text/plain"}}, "payload");
  ASSERT_TRUE(post.ok()) << post.error().message();
  EXPECT_EQ(post.value().body, "e /e q=- body=payload");

  // Two requests in one write are answered in order.
  ASSERT_TRUE(
      c.Send("GET /e?q=a HTTP/1.1\r\nHost: x\r\n\r\nGET /e?q=b HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  // Both requests may reach the server in a single read, so it has to keep the bytes beyond the
  // first head for the second request. The differing q values show the order of the replies.
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().body, "e /e q=a");
  EXPECT_EQ(b.value().body, "e /e q=b");

  // A client that waits for the go-ahead before sending its body gets it.
  ASSERT_TRUE(
      c.Send("PUT /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n")
          .ok());
  // The 100 is an interim reply of its own and must be read before the final one. The four body
  // bytes are held back until it has come, so a server that waited for them first would stall
  // here.
  auto goAhead = c.Read();
  ASSERT_TRUE(goAhead.ok()) << goAhead.error().message();
  EXPECT_EQ(goAhead.value().status, 100);
  ASSERT_TRUE(c.Send("data").ok());
  auto put = c.Read();
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ(put.value().body, "e /e q=- body=data");

  // Has to be the last request: it asks the server to end the connection, and both the reply's own
  // announcement and the actual close are checked.
  auto last = c.Do("GET", "/e?q=3", {{"Connection", "close"}});
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last.value().closes);
  EXPECT_TRUE(c.WaitClosed());
}

// Each block opens its own connection, since a refusal leaves the old one unusable for further
// requests.
TEST_F(ServerTest, OversizedRequestsAreRefusedAndTheConnectionClosed) {
  mux_.Handle("/e", echo("e"));
  Serve();
  {  // announced length beyond the bound: refused before any body byte is read
    auto conn = Connection::Open(port());
    ASSERT_TRUE(conn.ok());
    // Only the head goes out, announcing 16 MiB + 1 bytes. A 413 therefore shows that the answer
    // does not depend on the body arriving. The route's own bound is the default 64 KiB, so the
    // length is far beyond that as well.
    auto r =
        conn.value()->Do("POST", "/e", {{"Content-Length", std::to_string(16 * 1024 * 1024 + 1)}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().status, 413);
    EXPECT_EQ(r.value().body, "request body too large\n");
    EXPECT_TRUE(conn.value()->WaitClosed());
  }
  {  // a chunked body that grows beyond the bound
    auto conn = Connection::Open(port());
    ASSERT_TRUE(conn.ok());
    // The chunk size is hexadecimal: 1000001 is 16777217 bytes, one more than 16 MiB. No chunk
    // data follows, so the size line alone has to bring the refusal.
    ASSERT_TRUE(conn.value()
                    ->Send("POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "1000001\r\n")
                    .ok());
    auto r = conn.value()->Read();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().status, 413);
  }
  {  // a request head beyond 64 KiB
    auto conn = Connection::Open(port());
    ASSERT_TRUE(conn.ok());
    // One such header stays under 64 KiB; the two together make 80 KiB and go over, so it is the
    // head as a whole that is measured.
    std::string big(40 * 1024, 'x');
    auto r = conn.value()->Do("GET", "/e", {{"X-Big-1", big}, {"X-Big-2", big}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().status, 431);
  }
  {  // a malformed request line
    auto conn = Connection::Open(port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.value()->Send("GET /e HTTP/9 x\r\n\r\n").ok());
    auto r = conn.value()->Read();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().status, 400);
  }
  // The server still serves.
  auto ok = Fetch(port(), "GET", "/e");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().status, 200);
}

// Covers both outcomes of an upgrade route: `check` returns a reply to refuse the request, or
// nothing to let `takeover` have the connection.
TEST_F(ServerTest, UpgradeRouteRefusesOrTakesTheConnection) {
  auto route = std::make_shared<UpgradeRoute>();
  std::atomic<int> taken{0};
  route->check = [](const Request& req) -> std::optional<Response> {
    if (req.HeaderValue("Upgrade") == "test") return std::nullopt;
    return ErrorReply(400, "Bad Request");
  };
  // Receives the stream by value and thereby owns it: the socket closes when the stream is
  // destroyed, which fits the "Connection: close" it sends. The reply repeats the raw target, so
  // the client can see that the request, query included, was handed over whole.
  route->takeover = [&taken](boost::beast::tcp_stream stream,
                             boost::beast::http::request<boost::beast::http::string_body> req) {
    taken++;
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(req.target().size()) +
        "\r\nConnection: close\r\n\r\n" + std::string(req.target());
    // With an error code passed in, a failed write does not throw on the server's thread; the
    // client side notices the missing reply instead.
    boost::system::error_code ec;
    boost::asio::write(stream.socket(), boost::asio::buffer(reply), ec);
  };
  mux_.HandleUpgrade("/ws", route);
  mux_.Handle("/e", echo("e"));
  Serve();

  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn.ok());
  auto refused = conn.value()->Do("GET", "/ws");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value().status, 400);
  EXPECT_EQ(refused.value().body, "Bad Request\n");
  auto after = conn.value()->Do("GET", "/e");  // the same connection goes on
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after.value().body, "e /e q=-");
  EXPECT_EQ(taken.load(), 0);

  auto up = Connection::Open(port());
  ASSERT_TRUE(up.ok());
  auto tookOver = up.value()->Do("GET", "/ws?x=1", {{"Upgrade", "test"}});
  ASSERT_TRUE(tookOver.ok()) << tookOver.error().message();
  EXPECT_EQ(tookOver.value().body, "/ws?x=1");
  // The count goes up before the reply is written, so it is settled once the client has read that
  // reply.
  EXPECT_EQ(taken.load(), 1);
}

TEST_F(ServerTest, WildcardListensOnIPv4AndIPv6) {
  mux_.Handle("/e", echo("e"));
  // No host before the colon means all local addresses, and the one port must answer for both
  // address families.
  Serve(":0");
  auto v4 = Connection::Open(port(), "127.0.0.1");
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  auto r4 = v4.value()->Do("GET", "/e");
  ASSERT_TRUE(r4.ok());
  EXPECT_EQ(r4.value().status, 200);

  auto v6 = Connection::Open(port(), "::1");
  // The skip leaves the test at once, so the IPv4 half has to come first to be checked on machines
  // without IPv6.
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().message();
  auto r6 = v6.value()->Do("GET", "/e");
  ASSERT_TRUE(r6.ok());
  EXPECT_EQ(r6.value().status, 200);
}

TEST_F(ServerTest, ListenFailuresAreReturned) {
  Serve();
  // A runtime of its own keeps the failing starts below apart from the server that holds the port.
  Runtime rt(1, 1);
  auto busy = Server::Start(rt, "127.0.0.1:" + std::to_string(port()), mux_);
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().message().find("bind: Address already in use"), std::string::npos)
      << busy.error().message();
  // This call blocks while serving, so it comes back here only because the bind fails; if the port
  // were free, the test would hang.
  EXPECT_FALSE(ListenAndServe(rt, "127.0.0.1:" + std::to_string(port()), mux_).ok());

  // In turn: no port at all, a port above 65535, a port that is not a number, and an IPv6 address
  // without the brackets that set it apart from the port.
  for (std::string bad : {"no-port", "127.0.0.1:99999", "127.0.0.1:notaport", "::1:80"}) {
    auto r = Server::Start(rt, bad, mux_);
    EXPECT_FALSE(r.ok()) << bad;
  }

  // Close() must come before Wait(), which otherwise blocks as long as the server accepts. The
  // fixture's teardown closes once more, which Close() allows.
  server_->Close();
  Status ended = server_->Wait();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message(), "http: Server closed");
}

// Options with just the body bound changed; the handler stays on the main pool.
RouteOptions bodyUpTo(uint64_t n) {
  RouteOptions o;
  o.maxBody = n;
  return o;
}

// Short bounds so that the tests see them bite.
internal::ServerLimits shortLimits() {
  // The fields not set here keep their defaults. With these values a transfer of n bytes may take
  // 300 ms plus n milliseconds, so 800 bytes get 1.1 s.
  internal::ServerLimits l;
  l.idle = std::chrono::milliseconds(300);
  l.head = std::chrono::milliseconds(300);
  l.transferGrace = std::chrono::milliseconds(300);
  l.minRate = 1000;
  return l;
}

TEST_F(ServerTest, IdleAndSlowConnectionsAreClosed) {
  // The raised bound lets the announced 100000 bytes below pass; the default of 65536 would answer
  // 413 before any deadline could bite.
  mux_.Handle("/e", echo("e"), bodyUpTo(1 << 20));
  ServeWith(shortLimits());

  struct Case {
    std::string name;
    std::string send;  // then the client goes silent
    bool askFirst;     // one whole request before, so the connection sits idle between two
  } cases[] = {
      {"silent after connecting", "", false},
      {"idle between requests", "", true},
      {"head never finished", "GET /e HTTP/1.1\r\nHost: x\r\n", false},
      {"body never finished", "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab",
       false},
      {"chunked body never finished",
       "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab", false},
  };
  for (const Case& c : cases) {
    auto conn = Connection::Open(port());
    ASSERT_TRUE(conn.ok()) << c.name;
    // A complete exchange puts the connection into the wait between requests, which is a different
    // place from the wait right after connecting.
    if (c.askFirst) {
      auto r = conn.value()->Do("GET", "/e");
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    }
    if (!c.send.empty()) {
      ASSERT_TRUE(conn.value()->Send(c.send).ok()) << c.name;
    }
    EXPECT_TRUE(conn.value()->WaitClosed()) << c.name;
  }

  // A body that keeps arriving above the least rate is taken whole, even past the grace.
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.value()->Send("PUT /e HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n").ok());
  // The eighth piece leaves after about 350 ms, past the 300 ms grace, but well within the 1.1 s
  // that 800 bytes are allowed at 1000 bytes per second.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(conn.value()->Send(std::string(100, 'a' + i)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto slowButSteady = conn.value()->Read();
  ASSERT_TRUE(slowButSteady.ok()) << slowButSteady.error().message();
  EXPECT_EQ(slowButSteady.value().status, 200);
}

// Hands the connection to the test, lets the server's 300 ms bounds run out several times over,
// and then answers on it.
TEST_F(ServerTest, ATakenOverConnectionKeepsNoDeadline) {
  auto route = std::make_shared<UpgradeRoute>();
  std::mutex mu;
  std::condition_variable cv;
  std::optional<boost::beast::tcp_stream> kept;  // guarded by mu
  route->check = [](const Request&) -> std::optional<Response> { return std::nullopt; };
  route->takeover = [&](boost::beast::tcp_stream stream,
                        boost::beast::http::request<boost::beast::http::string_body>) {
    std::lock_guard<std::mutex> lock(mu);
    // Keeping the stream is what holds the connection open: were it left in the parameter, the
    // socket would close when this function returns.
    kept.emplace(std::move(stream));
    cv.notify_all();
  };
  mux_.HandleUpgrade("/ws", route);
  ServeWith(shortLimits());

  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.value()->Send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n").ok());
  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a takeover that happened before the wait began; the time limit turns a
    // missing takeover into a failure rather than a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return kept.has_value(); }));
  }
  // Well past every deadline of the server, the connection is still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  {
    std::lock_guard<std::mutex> lock(mu);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nstill";
    boost::system::error_code ec;
    boost::asio::write(kept->socket(), boost::asio::buffer(reply), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  auto r = conn.value()->Read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().body, "still");
  std::lock_guard<std::mutex> lock(mu);
  // Destroying the stream closes its socket, here while the runtime behind it still exists.
  kept.reset();
}

// A connection to 127.0.0.1:port from the loopback address `from` (any of 127.0.0.0/8).
Result<std::unique_ptr<Connection>> openFrom(uint16_t port, const std::string& from) {
  return Connection::Open(port, "127.0.0.1", std::chrono::seconds(10), from);
}

TEST_F(ServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  mux_.Handle("/e", echo("e"));
  internal::ServerLimits limits;
  limits.maxConnections = 3;
  ServeWith(limits);

  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 2; ++i) {
    auto conn = Connection::Open(port());
    ASSERT_TRUE(conn.ok());
    auto r = conn.value()->Do("GET", "/e");  // proves the server took it
    ASSERT_TRUE(r.ok()) << r.error().message();
    held.push_back(std::move(conn).value());
  }
  // A request in progress: its head has begun.
  auto busy = Connection::Open(port());
  ASSERT_TRUE(busy.ok());
  ASSERT_TRUE(busy.value()->Send("GET /e HTTP/1.1\r\n").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // A fourth connection is served; the one idle the longest made room for it.
  auto fresh = Fetch(port(), "GET", "/e");
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(fresh.value().status, 200);
  EXPECT_TRUE(held[0]->WaitClosed());
  auto second = held[1]->Do("GET", "/e");
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(busy.value()->Send("Host: x\r\n\r\n").ok());
  auto finished = busy.value()->Read();
  ASSERT_TRUE(finished.ok()) << finished.error().message();
  EXPECT_EQ(finished.value().status, 200);

  // With every connection in the middle of a request, a new one is refused.
  for (auto* c : {held[1].get(), busy.value().get()}) {
    ASSERT_TRUE(c->Send("GET /e HTTP/1.1\r\n").ok());
  }
  auto third = Connection::Open(port());
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(third.value()->Send("GET /e HTTP/1.1\r\n").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto refused = Connection::Open(port());
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value()->Do("GET", "/e").ok());
}

TEST_F(ServerTest, OneAddressCannotCrowdOutAnother) {
  mux_.Handle("/e", echo("e"));
  internal::ServerLimits limits;
  limits.maxPerAddress = 2;
  ServeWith(limits);

  std::vector<std::unique_ptr<Connection>> flood;
  for (int i = 0; i < 2; ++i) {
    auto conn = openFrom(port(), "127.0.0.3");
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto r = conn.value()->Do("GET", "/e");
    ASSERT_TRUE(r.ok()) << r.error().message();
    flood.push_back(std::move(conn).value());
  }
  // A third from the same address closes that address's longest idle one...
  auto third = openFrom(port(), "127.0.0.3");
  ASSERT_TRUE(third.ok());
  auto r3 = third.value()->Do("GET", "/e");
  ASSERT_TRUE(r3.ok()) << r3.error().message();
  EXPECT_TRUE(flood[0]->WaitClosed());
  // ...and, with both of its places in the middle of a request, it gets no more.
  ASSERT_TRUE(flood[1]->Send("GET /e HTTP/1.1\r\n").ok());
  ASSERT_TRUE(third.value()->Send("GET /e HTTP/1.1\r\n").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto fourth = openFrom(port(), "127.0.0.3");
  ASSERT_TRUE(fourth.ok());
  EXPECT_FALSE(fourth.value()->Do("GET", "/e").ok());
  // Other addresses are served all along.
  for (const char* other : {"127.0.0.1", "127.0.0.4"}) {
    auto conn = openFrom(port(), other);
    ASSERT_TRUE(conn.ok()) << other;
    auto r = conn.value()->Do("GET", "/e");
    ASSERT_TRUE(r.ok()) << other << ": " << r.error().message();
    EXPECT_EQ(r.value().status, 200) << other;
  }
}

TEST_F(ServerTest, AmbiguousHeadsAreRefused) {
  mux_.Handle("/e", echo("e"));
  Serve();
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"folded line", "GET /e HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", 400},
      {"folded Content-Length", "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\t3\r\n\r\nabc",
       400},
      {"folded with a tab", "GET /e HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\t2\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /e HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
      {"HTTP/1.1 with two Hosts", "GET /e HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", 400},
      {"HTTP/1.0 with Transfer-Encoding",
       "POST /e HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding not ending in chunked",
       "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"chunked twice",
       "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"HTTP/1.1 with Host", "GET /e HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"HTTP/1.1 with an empty Host", "GET /e HTTP/1.1\r\nHost:\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /e HTTP/1.0\r\n\r\n", 200},
      {"chunked on HTTP/1.1",
       "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       200},
      {"inner blanks in a value", "GET /e HTTP/1.1\r\nHost: x\r\nX-A: 1   2\r\n\r\n", 200},
  };
  for (const Case& tc : cases) {
    auto conn = Connection::Open(port());
    ASSERT_TRUE(conn.ok()) << tc.name;
    ASSERT_TRUE(conn.value()->Send(tc.request).ok()) << tc.name;
    auto r = conn.value()->Read();
    ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().message();
    EXPECT_EQ(r.value().status, tc.status) << tc.name;
    if (tc.status == 400) {
      EXPECT_TRUE(conn.value()->WaitClosed()) << tc.name;
    }
  }
}

TEST_F(ServerTest, AHeadCheckRefusesBeforeTheBody) {
  std::atomic<int> ran{0};
  mux_.Handle(
      "/e",
      [&ran](const Request&) {
        ++ran;
        return NoContent();
      },
      bodyUpTo(1 << 20));
  mux_.CheckHeads([](const Request& head) -> std::optional<Response> {
    if (head.HeaderValue("Authorization") == "ok") return std::nullopt;
    return ErrorReply(401, "unauthorized");
  });
  internal::ServerLimits limits;
  limits.bodyBudget = 1000;
  ServeWith(limits);

  // Refused at once, without the go-ahead, though the body would not fit the budget.
  auto refused = Connection::Open(port());
  ASSERT_TRUE(refused.ok());
  ASSERT_TRUE(refused.value()
                  ->Send("PUT /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n"
                         "Expect: 100-continue\r\n\r\n")
                  .ok());
  auto r = refused.value()->Read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().status, 401);
  EXPECT_TRUE(r.value().closes);
  // Meanwhile an accepted request takes its share of the budget as usual.
  auto ok = Fetch(port(), "PUT", "/e", {{"Authorization", "ok"}}, std::string(800, 'b'));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok.value().status, 204);
  // A refused request without a body keeps its connection.
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn.ok());
  auto get = conn.value()->Do("GET", "/e");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get.value().status, 401);
  EXPECT_FALSE(get.value().closes);
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(ServerTest, BodiesAreBoundByTheirRoute) {
  mux_.Handle("/small", echo("small"), bodyUpTo(10));
  RouteOptions byMethod;
  // The choice is made from the head alone, here by method: 20 bytes for POST and 5 for anything
  // else, which is why six bytes by PUT are refused below.
  byMethod.maxBodyFor = [](const Request& head) -> uint64_t {
    return head.method == "POST" ? 20 : 5;
  };
  mux_.Handle("/chosen", echo("chosen"), byMethod);
  mux_.Handle("/plain", echo("plain"));
  Serve();

  const std::string over64k(kDefaultMaxBody + 1, 'x');
  // The /small and /plain cases sit on both sides of the bound: exactly 10 or 65536 bytes pass,
  // one byte more does not.
  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"PUT", "/small", std::string(10, 'x'), 200},
      {"PUT", "/small", std::string(11, 'x'), 413},
      {"POST", "/chosen", std::string(20, 'x'), 200},
      {"PUT", "/chosen", std::string(6, 'x'), 413},
      {"PUT", "/plain", std::string(kDefaultMaxBody, 'x'), 200},
      {"PUT", "/plain", over64k, 413},
      {"PUT", "/nowhere", over64k, 413},  // no route: the small default
  };
  for (const Case& c : cases) {
    auto r = Fetch(port(), c.method, c.target, {}, c.body);
    ASSERT_TRUE(r.ok()) << c.method << " " << c.target << ": " << r.error().message();
    EXPECT_EQ(r.value().status, c.status) << c.method << " " << c.target << " " << c.body.size();
    if (c.status == 413) {
      EXPECT_EQ(r.value().body, "request body too large\n");
    }
  }

  // A chunked body is held to the same bound as it arrives.
  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn.ok());
  // Two chunks of 8 bytes: the first fits the bound of 10, the second brings the total to 16.
  ASSERT_TRUE(conn.value()
                  ->Send("PUT /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n")
                  .ok());
  auto chunked = conn.value()->Read();
  ASSERT_TRUE(chunked.ok()) << chunked.error().message();
  EXPECT_EQ(chunked.value().status, 413);
}

TEST_F(ServerTest, BodiesTogetherStayWithinTheBudget) {
  // The route's bound is above the budget of 1000, so a refusal here is a 503 from the budget and
  // not a 413 from the route.
  mux_.Handle("/e", echo("e"), bodyUpTo(4096));
  internal::ServerLimits limits;
  limits.bodyBudget = 1000;
  ServeWith(limits);

  // A slow client holds 800 bytes of the budget while its body trickles in.
  auto slow = Connection::Open(port());
  ASSERT_TRUE(slow.ok());
  ASSERT_TRUE(
      slow.value()->Send("PUT /e HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\nab").ok());
  // Make sure the server has read that head before the next request comes.
  auto probe = Fetch(port(), "GET", "/e");
  ASSERT_TRUE(probe.ok());

  // The probe used another connection, so it does not prove that the slow head has been counted. A
  // PUT that gets in early is answered and tried again; once the 800 are held, 300 more would make
  // 1100 and go beyond 1000.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    auto r = Fetch(port(), "PUT", "/e", {}, std::string(300, 'x'));
    ASSERT_TRUE(r.ok()) << r.error().message();
    refused = r.value().status == 503;
    if (refused) {
      EXPECT_EQ(r.value().body, "503 Service Unavailable\n");
      EXPECT_EQ(r.value().HeaderValue("Retry-After"), "1");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(refused);
  // A chunked body that would grow beyond the budget is refused too.
  auto chunked = Connection::Open(port());
  ASSERT_TRUE(chunked.ok());
  ASSERT_TRUE(chunked.value()
                  ->Send("PUT /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "12c\r\n" +
                         std::string(300, 'y') + "\r\n0\r\n\r\n")
                  .ok());
  auto r = chunked.value()->Read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().status, 503);

  // Once the slow body is complete and answered, its share is free again.
  ASSERT_TRUE(slow.value()->Send(std::string(798, 'c')).ok());
  auto done = slow.value()->Read();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done.value().status, 200);
  // These 300 bytes fit again only if the 800 have been given back.
  auto after = Fetch(port(), "PUT", "/e", {}, std::string(300, 'x'));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value().status, 200);
}

TEST_F(ServerTest, IsolatedRoutesAnswerWhileThePoolIsHeldUp) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;       // guarded by mu
  bool release = false;  // guarded by mu
  // Holds its pool thread until the test lets go. The time limit keeps a failed test from blocking
  // the runtime's shutdown for good.
  mux_.Handle("/slow", [&](const Request&) {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    return NoContent();
  });
  RouteOptions isolated;
  isolated.isolated = true;
  bool onIsolatedPool = false;
  mux_.Handle(
      "/scrape",
      [&](const Request&) {
        onIsolatedPool = rt_->isolatedPool().get_executor().running_in_this_thread();
        return JSONReply("{}");
      },
      isolated);
  Serve();  // two pool threads

  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([this] { (void)Fetch(port(), "GET", "/slow"); });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Both pool threads are now known to be stuck in /slow, so an answer from /scrape cannot have
    // come from the main pool.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == 2; }));
  }
  auto r = Fetch(port(), "GET", "/scrape");
  {
    // Released before anything about the reply is checked, and the clients are joined next: a
    // failing ASSERT returns from the test, and destroying a thread that is still joinable ends
    // the process.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().status, 200);
  EXPECT_TRUE(onIsolatedPool);
}

TEST_F(ServerTest, StreamedBodiesGoOutChunkedOrWithTheirLength) {
  RouteOptions isolated;
  isolated.isolated = true;
  std::atomic<int> offIsolated{0};
  std::atomic<int> alive{0};  // producers not yet dropped
  // A body of "head;" and then five pieces made by `more`; /broken throws on the third.
  auto streamed = [&](bool breaks) {
    // `breaks` is copied because it is a parameter that is gone when the handler runs; the other
    // captures are locals of the test.
    return [&, breaks](const Request&) {
      Response r;
      r.SetHeader("Content-Type", "text/plain");
      r.body = "head;";
      // The counter doubles as a lifetime marker: its deleter runs when the last copy of the
      // producer is dropped, which brings `alive` back down.
      auto left = std::shared_ptr<int>(new int(5), [&alive](int* p) {
        --alive;
        delete p;
      });
      ++alive;
      // Each call appends one piece and returns whether another is to follow. Starting at 5, the
      // calls return true four times and then false, with the counter at 0.
      r.more = [&, left, breaks](std::string* out) {
        // Checked for each piece, not just for the handler, since the producer is called again
        // after the handler has returned.
        if (!rt_->isolatedPool().get_executor().running_in_this_thread()) ++offIsolated;
        // Pieces 5 and 4 have been made by then, so the failure comes after the reply may already
        // be on its way.
        if (breaks && *left == 3) throw std::runtime_error("broken");
        *out += "piece" + std::to_string(*left) + ";";
        return --*left > 0;
      };
      return r;
    };
  };
  mux_.Handle("/stream", streamed(false), isolated);
  mux_.Handle("/broken", streamed(true), isolated);
  mux_.Handle("/e", echo("e"));
  Serve();
  const std::string whole = "head;piece5;piece4;piece3;piece2;piece1;";

  auto conn = Connection::Open(port());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Connection& c = *conn.value();
  auto got = c.Do("GET", "/stream");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value().status, 200);
  EXPECT_EQ(got.value().body, whole);
  EXPECT_EQ(got.value().HeaderValue("Transfer-Encoding"), "chunked");
  // A chunked reply must not carry a length as well.
  EXPECT_FALSE(got.value().HeaderValue("Content-Length").has_value());
  EXPECT_EQ(got.value().HeaderValue("Content-Type"), "text/plain");
  EXPECT_FALSE(got.value().closes);
  // HEAD makes the body to learn its length, and sends none.
  auto head = c.Do("HEAD", "/stream");
  ASSERT_TRUE(head.ok()) << head.error().message();
  // The five bytes of "head;" and five pieces of seven bytes make 40.
  EXPECT_EQ(head.value().HeaderValue("Content-Length"), std::to_string(whole.size()));
  EXPECT_FALSE(head.value().HeaderValue("Transfer-Encoding").has_value());
  EXPECT_EQ(head.value().body, "");
  // The connection goes on after both.
  auto after = c.Do("GET", "/e");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after.value().body, "e /e q=-");

  // HTTP/1.0 has no chunks: the body ends with the connection (the reply is read to its
  // end).
  auto old = Connection::Open(port());
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(old.value()->Send("GET /stream HTTP/1.0\r\n\r\n").ok());
  auto oldReply = old.value()->Read();
  ASSERT_TRUE(oldReply.ok()) << oldReply.error().message();
  EXPECT_EQ(oldReply.value().body, whole);
  EXPECT_FALSE(oldReply.value().HeaderValue("Content-Length").has_value());
  EXPECT_TRUE(oldReply.value().closes);

  // A body that fails half-way is cut short with the connection, never ended as complete.
  auto broken = Connection::Open(port());
  ASSERT_TRUE(broken.ok());
  auto cut = broken.value()->Do("GET", "/broken");
  // Cut short by the server's close, not by the client's time limit.
  ASSERT_FALSE(cut.ok());
  // This is the HTTP parser's message for a connection that ended before the body was complete,
  // here without the closing chunk.
  EXPECT_NE(cut.error().message().find("partial message"), std::string::npos)
      << cut.error().message();

  EXPECT_EQ(offIsolated.load(), 0);
  // Every producer is dropped once its reply is done with.
  for (int i = 0; i < 200 && alive.load() != 0; ++i) {
    // The client can have the whole reply before the server lets go of the producer, so the count
    // is given up to about two seconds to reach zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(alive.load(), 0);
}

}  // namespace
}  // namespace tallowmarch::http

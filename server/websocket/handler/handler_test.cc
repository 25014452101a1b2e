#include "server/websocket/handler/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/upgrade.h"
#include "platform/log/testing/capture.h"
#include "platform/runtime/runtime.h"
#include "server/websocket/hub/hub.h"
#include "server/websocket/hub/testing/memory_client.h"

namespace tallowmarch::wshandler {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kWait = seconds(10);

// A client connection with its own io thread; every operation is bounded by kWait.
class WsClient {
 public:
  // rcvbuf > 0 shrinks the socket's receive buffer before connecting, so that a client
  // that stops reading holds back the server quickly.
  explicit WsClient(int rcvbuf = 0) : rcvbuf_(rcvbuf), ws_(net::make_strand(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WsClient() {
    run([this](auto done) {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      done();
    });
    work_.reset();
    thread_.join();
  }

  // Connects to 127.0.0.1:port and does the opening handshake on "/ws".
  beast::error_code Connect(uint16_t port) {
    beast::error_code result = beast::error::timeout;
    run([&](auto done) {
      auto& sock = beast::get_lowest_layer(ws_).socket();
      beast::error_code ec;
      sock.open(tcp::v4(), ec);
      if (rcvbuf_ > 0) sock.set_option(net::socket_base::receive_buffer_size(rcvbuf_), ec);
      beast::get_lowest_layer(ws_).async_connect(
          tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
          [&, done, port](beast::error_code ec) {
            if (ec) {
              result = ec;
              return done();
            }
            ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
              if (kind != websocket::frame_type::pong) return;
              std::lock_guard lock(mu_);
              pongs_.emplace_back(payload);
              changed_.notify_all();
            });
            ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/ws",
                                [&, done](beast::error_code ec) {
                                  result = ec;
                                  done();
                                });
          });
    });
    return result;
  }

  // Reads messages in the background from now on; see WaitMessages.
  void StartReading() {
    net::post(ws_.get_executor(), [this] { readNext(); });
  }

  beast::error_code SendText(std::string text) { return send(std::move(text), /*text=*/true); }
  beast::error_code SendBinary(std::string data) { return send(std::move(data), false); }

  beast::error_code Ping(std::string payload) {
    beast::error_code result = beast::error::timeout;
    run([&](auto done) {
      ws_.async_ping(websocket::ping_data(payload), [&, done](beast::error_code ec) {
        result = ec;
        done();
      });
    });
    return result;
  }

  // Sends a close frame and reads until the server's close frame comes back. Not with a
  // background read running.
  beast::error_code CloseFrame() {
    beast::error_code result = beast::error::timeout;
    run([&](auto done) {
      ws_.async_close(websocket::close_code::normal, [&, done](beast::error_code ec) {
        result = ec;
        done();
      });
    });
    return result;
  }

  // The code of the close frame the server sent back.
  websocket::close_code CloseReason() {
    websocket::close_code code{};
    run([&](auto done) {
      code = static_cast<websocket::close_code>(ws_.reason().code);
      done();
    });
    return code;
  }

  // Drops the TCP connection without a close frame.
  void Drop() {
    run([this](auto done) {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      done();
    });
  }

  std::vector<std::string> WaitMessages(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kWait, [&] { return messages_.size() >= n; });
    return messages_;
  }
  // Waits until pred(messages) holds; returns the messages.
  std::vector<std::string> WaitMessagesUntil(
      const std::function<bool(const std::vector<std::string>&)>& pred, milliseconds timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return pred(messages_); });
    return messages_;
  }
  bool WaitPong(const std::string& payload) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] {
      for (const auto& p : pongs_) {
        if (p == payload) return true;
      }
      return false;
    });
  }
  bool AllText() {
    std::lock_guard lock(mu_);
    return allText_;
  }

 private:
  // Runs start(done) on the client's strand and waits until it calls done(), at most kWait.
  template <typename Start>
  void run(Start start) {
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> f = finished->get_future();
    net::post(ws_.get_executor(),
              [start, finished]() mutable { start([finished] { finished->set_value(); }); });
    if (f.wait_for(kWait) == std::future_status::ready) return;
    ADD_FAILURE() << "client operation did not finish";
    // Cancel it: its handler still refers to the caller's frame.
    net::post(ws_.get_executor(), [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
    if (f.wait_for(kWait) != std::future_status::ready) std::abort();
  }

  beast::error_code send(std::string data, bool text) {
    beast::error_code result = beast::error::timeout;
    run([&](auto done) {
      ws_.text(text);
      ws_.async_write(net::buffer(data), [&, done](beast::error_code ec, size_t) {
        result = ec;
        done();
      });
    });
    return result;
  }

  void readNext() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      std::lock_guard lock(mu_);
      if (ec) return;  // the connection ended
      allText_ = allText_ && ws_.got_text();
      messages_.push_back(beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      changed_.notify_all();
      net::post(ws_.get_executor(), [this] { readNext(); });
    });
  }

  int rcvbuf_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::vector<std::string> pongs_;
  bool allText_ = true;
};

// One raw HTTP exchange over a fresh connection, for the handshake cases.
struct RawReply {
  beast::error_code ec;
  bhttp::response<bhttp::string_body> res;
  std::string after;  // bytes that followed the reply head (the first frames after a 101)
};

// Connects, sends request and reads the reply head into out.res, then calls afterHead on
// success; errors land in out.ec. Everything passed must outlive the io_context's run.
void exchangeHead(beast::tcp_stream& stream, beast::flat_buffer& buf, uint16_t port,
                  const std::string& request, RawReply& out,
                  const std::function<void()>& afterHead) {
  stream.async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) {
          out.ec = ec;
          return;
        }
        net::async_write(stream, net::buffer(request), [&](beast::error_code ec, size_t) {
          if (ec) {
            out.ec = ec;
            return;
          }
          bhttp::async_read(stream, buf, out.res, [&](beast::error_code ec, size_t) {
            out.ec = ec;
            if (!ec) afterHead();
          });
        });
      });
}

RawReply rawExchange(uint16_t port, const std::string& request, size_t readAfter = 0) {
  RawReply out;
  net::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buf;
  stream.expires_after(kWait);
  // Reads until buf holds readAfter bytes past the reply head.
  std::function<void()> readMore = [&] {
    if (buf.size() >= readAfter) {
      out.after = beast::buffers_to_string(buf.data());
      return;
    }
    stream.async_read_some(buf.prepare(readAfter - buf.size()),
                           [&](beast::error_code ec, size_t n) {
                             buf.commit(n);
                             out.ec = ec;
                             if (!ec) readMore();
                           });
  };
  exchangeHead(stream, buf, port, request, out, readMore);
  io.run();
  return out;
}

// A handshake, then frames sent once the 101 has come, then everything the server sends
// until it ends the connection (out.after; out.ec is eof then).
RawReply rawSession(uint16_t port, const std::string& request, const std::string& frames) {
  RawReply out;
  net::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buf;
  stream.expires_after(kWait);
  std::function<void()> readToEnd = [&] {
    stream.async_read_some(buf.prepare(4096), [&](beast::error_code ec, size_t n) {
      buf.commit(n);
      out.ec = ec;
      if (!ec) return readToEnd();
      out.after = beast::buffers_to_string(buf.data());
    });
  };
  const std::function<void()> sendFrames = [&] {
    net::async_write(stream, net::buffer(frames), [&](beast::error_code ec, size_t) {
      out.ec = ec;
      if (!ec) readToEnd();
    });
  };
  exchangeHead(stream, buf, port, request, out, sendFrames);
  io.run();
  return out;
}

// A masked client frame; the key is fixed, as the server must not care which it is.
std::string clientFrame(uint8_t firstByte, const std::string& payload) {
  const unsigned char key[4] = {0xa1, 0x02, 0x7c, 0x55};
  std::string f(1, static_cast<char>(firstByte));
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

std::string upgradeRequest(const std::string& method, const std::vector<std::string>& headers) {
  std::string r = method + " /ws HTTP/1.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

// The hub, the runtime and the server live for the whole test process, as they do in the
// server itself: a connection may outlive the test that opened it by a little, and it
// refers to the hub.
struct TestServer {
  hub::Hub* hub = nullptr;
  runtime::Runtime* runtime = nullptr;
  http::Mux* mux = nullptr;
  http::Server* server = nullptr;
  uint16_t port = 0;
};

TestServer startServer() {
  TestServer s;
  s.hub = hub::NewHub().release();
  s.runtime = new runtime::Runtime(/*ioThreads=*/2, /*poolThreads=*/1);
  s.mux = new http::Mux;
  s.mux->HandleUpgrade("/ws", Handler(*s.hub));
  Result<std::unique_ptr<http::Server>> server =
      http::Server::Start(*s.runtime, "127.0.0.1:0", *s.mux);
  if (!server.ok()) {
    ADD_FAILURE() << server.error().message();
    return s;
  }
  s.server = std::move(server).value().release();
  s.port = s.server->port();
  return s;
}

const TestServer& testServer() {
  static const TestServer s = startServer();
  return s;
}

class WsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = testServer().hub;
    port_ = testServer().port;
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(waitClients(0)) << "connections of an earlier test are still registered";
  }

  std::unique_ptr<WsClient> connect(int rcvbuf = 0) {
    size_t before = hub::HubInternal::ClientCount(*hub_);
    auto c = std::make_unique<WsClient>(rcvbuf);
    beast::error_code ec = c->Connect(port_);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(waitClients(before + 1));
    return c;
  }

  // Waits (bounded) until the hub holds n clients.
  bool waitClients(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (hub::HubInternal::ClientCount(*hub_) == n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  static models::WSMessage event(int i, size_t pad = 0) {
    models::WSMessage m;
    m.Type = "status_update";
    m.AgentID = "agent-" + std::to_string(i) + std::string(pad, 'x');
    m.Data = models::TextMap{{"status", "offline"}};
    return m;
  }
  static std::string wire(int i, size_t pad = 0) {
    Result<std::string> json = models::ToJSON(event(i, pad));
    EXPECT_TRUE(json.ok());
    return json.ok() ? json.value() : std::string();
  }
  static std::vector<std::string> wires(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(wire(i));
    return out;
  }

  std::string hostHeader() const { return "Host: 127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> goodHeaders() const {
    return {hostHeader(), "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  }

  hub::Hub* hub_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(WsEndpointTest, EveryClientReceivesEveryBroadcastInOrderAsTextFrames) {
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    clients.back()->StartReading();
  }
  for (int i = 1; i <= 50; ++i) hub_->Broadcast(event(i));
  for (auto& c : clients) {
    EXPECT_EQ(c->WaitMessages(50), wires(1, 50));
    EXPECT_TRUE(c->AllText());
  }
}

TEST_F(WsEndpointTest, LargeMessageLeavesAsOneTextFrame) {
  const size_t pad = 10000;  // well past the write buffer
  std::string want = wire(1, pad);
  std::vector<std::string> headers = goodHeaders();
  std::promise<RawReply> reply;
  std::thread client([&] {
    reply.set_value(rawExchange(port_, upgradeRequest("GET", headers),
                                /*readAfter=*/4 + want.size()));
  });
  ASSERT_TRUE(waitClients(1));
  hub_->Broadcast(event(1, pad));
  client.join();
  RawReply r = reply.get_future().get();
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.res.result_int(), 101);
  ASSERT_GE(r.after.size(), 4 + want.size());
  // FIN and the text opcode, unmasked, a 16-bit length, then the whole message.
  EXPECT_EQ(static_cast<unsigned char>(r.after[0]), 0x81);
  EXPECT_EQ(static_cast<unsigned char>(r.after[1]), 126);
  size_t len =
      (static_cast<unsigned char>(r.after[2]) << 8) | static_cast<unsigned char>(r.after[3]);
  EXPECT_EQ(len, want.size());
  EXPECT_EQ(r.after.substr(4, want.size()), want);
}

TEST_F(WsEndpointTest, StalledClientMissesWhatOverflowsAndRecoversAfterDraining) {
  // Large messages and a tiny receive window, so the kernel buffers fill after a few
  // dozen messages and the hub's queue has to absorb the rest.
  const size_t pad = 64 * 1024;
  const int total = 300;
  auto stalled = connect(/*rcvbuf=*/4096);
  auto live = connect();
  live->StartReading();
  for (int i = 1; i <= total; ++i) {
    hub_->Broadcast(event(i, pad));
    ASSERT_EQ(live->WaitMessages(i).size(), static_cast<size_t>(i));
  }
  std::vector<std::string> all;
  for (int i = 1; i <= total; ++i) all.push_back(wire(i, pad));
  EXPECT_EQ(live->WaitMessages(total), all);

  // Once the stalled client reads again it drains the queue and then gets new events.
  stalled->StartReading();
  std::string marker;
  for (int j = 1; j <= 100 && marker.empty(); ++j) {
    hub_->Broadcast(event(100000 + j));
    std::string m = wire(100000 + j);
    auto got = stalled->WaitMessagesUntil(
        [&](const std::vector<std::string>& v) { return !v.empty() && v.back() == m; },
        milliseconds(200));
    if (!got.empty() && got.back() == m) marker = m;
  }
  ASSERT_FALSE(marker.empty()) << "no new event reached the drained client";
  std::vector<std::string> got = stalled->WaitMessages(0);
  // What came before the first event it got after draining: the first k events, in order,
  // with everything after them dropped.
  size_t k = 0;
  while (k < got.size() && k < all.size() && got[k] == all[k]) ++k;
  // The queue holds kQueueCapacity messages or kQueueBytes, whichever is reached first.
  EXPECT_GE(k, std::min(hub::kQueueCapacity, hub::kQueueBytes / all[0].size()));
  EXPECT_LT(k, static_cast<size_t>(total)) << "nothing was dropped: the test pushed too little";
  for (size_t i = k; i < got.size(); ++i) {
    EXPECT_EQ(got[i].rfind("{", 0), 0u);
    EXPECT_EQ(got[i].find('x'), std::string::npos) << "a dropped event arrived after the gap";
  }
}

// The parts of an opening handshake; each case changes some of them.
struct Handshake {
  std::string method = "GET";
  std::string host;  // empty: the server's own address
  std::optional<std::string> connection = "Upgrade";
  std::optional<std::string> upgrade = "websocket";
  std::optional<std::string> version = "13";
  std::optional<std::string> key = "dGhlIHNhbXBsZSBub25jZQ==";
  std::vector<std::string> extra;

  std::string Text(const std::string& defaultHost) const {
    std::vector<std::string> h = {"Host: " + (host.empty() ? defaultHost : host)};
    if (connection) h.push_back("Connection: " + *connection);
    if (upgrade) h.push_back("Upgrade: " + *upgrade);
    if (version) h.push_back("Sec-WebSocket-Version: " + *version);
    if (key) h.push_back("Sec-WebSocket-Key: " + *key);
    h.insert(h.end(), extra.begin(), extra.end());
    return upgradeRequest(method, h);
  }
};

TEST_F(WsEndpointTest, HandshakeRefusals) {
  const std::string port = std::to_string(port_);
  const std::string self = "127.0.0.1:" + port;
  auto with = [](auto change) {
    Handshake h;
    change(h);
    return h;
  };
  struct Case {
    std::string name;
    Handshake handshake;
    int status;
  };
  const std::vector<Case> cases = {
      {"plain GET",
       with([](Handshake& h) { h.connection = h.upgrade = h.version = h.key = std::nullopt; }),
       400},
      {"no upgrade token", with([](Handshake& h) { h.connection = "keep-alive"; }), 400},
      {"no Connection", with([](Handshake& h) { h.connection = std::nullopt; }), 400},
      {"no websocket token", with([](Handshake& h) { h.upgrade = "h2c"; }), 400},
      {"version 8", with([](Handshake& h) { h.version = "8"; }), 400},
      {"no version", with([](Handshake& h) { h.version = std::nullopt; }), 400},
      {"no key", with([](Handshake& h) { h.key = std::nullopt; }), 400},
      {"key of 15 bytes", with([](Handshake& h) { h.key = "AAAAAAAAAAAAAAAAAAAA"; }), 400},
      {"key of 17 bytes", with([](Handshake& h) { h.key = "AAAAAAAAAAAAAAAAAAAAAAA="; }), 400},
      {"key not base64", with([](Handshake& h) { h.key = "!!!!!!!!!!!!!!!!!!!!!!=="; }), 400},
      {"POST with upgrade headers", with([](Handshake& h) {
         h.method = "POST";
         h.extra = {"Content-Length: 0"};
       }),
       405},
      {"lower-case get", with([](Handshake& h) { h.method = "get"; }), 405},
      {"POST without upgrade headers", with([](Handshake& h) {
         h.method = "POST";
         h.connection = h.upgrade = h.version = h.key = std::nullopt;
         h.extra = {"Content-Length: 0"};
       }),
       405},
      {"origin host differs",
       with([&](Handshake& h) { h.extra = {"Origin: http://evil.example:" + port}; }), 403},
      {"origin port differs", with([](Handshake& h) { h.extra = {"Origin: http://127.0.0.1:1"}; }),
       403},
      {"origin without the port",
       with([](Handshake& h) { h.extra = {"Origin: http://127.0.0.1"}; }), 403},
      {"origin not a URL", with([&](Handshake& h) { h.extra = {"Origin: " + self + "/ a"}; }), 403},
      {"origin null", with([](Handshake& h) { h.extra = {"Origin: null"}; }), 403},
  };
  const std::map<int, std::string> bodies = {
      {400, "Bad Request\n"}, {403, "Forbidden\n"}, {405, "Method Not Allowed\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    RawReply r = rawExchange(port_, c.handshake.Text(self));
    log.Stop();
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.res.result_int(), c.status);
    EXPECT_EQ(r.res.body(), bodies.at(c.status));
    EXPECT_EQ(std::string(r.res[bhttp::field::content_type]), "text/plain; charset=utf-8");
    EXPECT_EQ(std::string(r.res["X-Content-Type-Options"]), "nosniff");
    EXPECT_EQ(std::string(r.res["Sec-Websocket-Version"]), "13");
    EXPECT_EQ(log.Count("[ws] upgrade: "), 1) << log.Text();
    EXPECT_EQ(hub::HubInternal::ClientCount(*hub_), 0u);
  }
}

TEST_F(WsEndpointTest, HandshakeAcceptances) {
  const std::string port = std::to_string(port_);
  auto with = [](auto change) {
    Handshake h;
    change(h);
    return h;
  };
  const std::vector<std::pair<std::string, Handshake>> cases = {
      {"no origin", Handshake{}},
      {"same origin", with([&](Handshake& h) { h.extra = {"Origin: http://127.0.0.1:" + port}; })},
      {"origin differs in case only", with([&](Handshake& h) {
         h.host = "localhost:" + port;
         h.extra = {"Origin: HTTP://LocalHost:" + port};
       })},
      {"token lists in any case", with([](Handshake& h) {
         h.connection = "keep-alive, UPGRADE";
         h.upgrade = "foo/2, WebSocket";
       })},
      {"subprotocols asked for",
       with([](Handshake& h) { h.extra = {"Sec-WebSocket-Protocol: chat, superchat"}; })},
      {"compression offered", with([](Handshake& h) {
         h.extra = {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"};
       })},
  };
  for (const auto& [name, handshake] : cases) {
    SCOPED_TRACE(name);
    log::testing::LogCapture log;
    RawReply r = rawExchange(port_, handshake.Text("127.0.0.1:" + port));
    log.Stop();
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.res.result_int(), 101);
    EXPECT_EQ(std::string(r.res["Sec-WebSocket-Accept"]), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(r.res.count("Sec-WebSocket-Protocol"), 0u);
    EXPECT_EQ(r.res.count("Sec-WebSocket-Extensions"), 0u);
    EXPECT_EQ(log.Count("[ws] upgrade: "), 0) << log.Text();
  }
  EXPECT_TRUE(waitClients(0));  // each exchange dropped its connection
}

TEST_F(WsEndpointTest, ClientMessagesAreIgnoredAndPingsAnswered) {
  auto c = connect();
  c->StartReading();
  EXPECT_FALSE(c->SendText("hello server"));
  EXPECT_FALSE(c->SendBinary(std::string("\x00\x01\xff", 3)));
  EXPECT_FALSE(c->SendText(std::string(5000, 'y')));  // larger than the read buffer
  EXPECT_FALSE(c->Ping("are you there"));
  // The pong comes after the server has read (and dropped) everything sent before it.
  EXPECT_TRUE(c->WaitPong("are you there"));
  EXPECT_EQ(hub::HubInternal::ClientCount(*hub_), 1u);
  hub_->Broadcast(event(1));
  EXPECT_EQ(c->WaitMessages(1), wires(1, 1));
}

TEST_F(WsEndpointTest, ClientFramesAreAnsweredAsTheProtocolRequires) {
  const std::string code1000("\x03\xe8", 2);
  // What the server sends back: its pongs and close frame, then the end of the connection.
  struct Case {
    std::string name;
    std::string frames;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"close with a code: echoed",
       clientFrame(0x88,
                   "\x0f\xa0"
                   "bye"),
       "\x88\x02\x0f\xa0"},
      {"close without a code: answered with 1000", clientFrame(0x88, ""), "\x88\x02" + code1000},
      {"pings between fragments, then close",
       clientFrame(0x01, "frag") + clientFrame(0x89, "one") +
           clientFrame(0x00, std::string(300, 'm')) + clientFrame(0x89, "two") +
           clientFrame(0x80, "end") + clientFrame(0x88, code1000),
       "\x8a\x03one\x8a\x03two\x88\x02" + code1000},
      {"unmasked frame", std::string("\x81\x02hi", 4), "\x88\x02\x03\xea"},
      {"reserved bits", clientFrame(0xc1, "hi"), "\x88\x02\x03\xea"},
      {"unknown opcode", clientFrame(0x83, "hi"), "\x88\x02\x03\xea"},
      {"ping of 126 bytes", clientFrame(0x89, std::string(126, 'p')), "\x88\x02\x03\xea"},
      {"fragmented ping", clientFrame(0x09, "p"), "\x88\x02\x03\xea"},
      {"continuation without a message", clientFrame(0x80, "x"), "\x88\x02\x03\xea"},
      {"new message inside a fragmented one", clientFrame(0x01, "a") + clientFrame(0x82, "b"),
       "\x88\x02\x03\xea"},
      {"close code 1005", clientFrame(0x88, "\x03\xed"), "\x88\x02\x03\xea"},
      {"text that is not UTF-8", clientFrame(0x81, "ok \xff"), "\x88\x02\x03\xef"},
      {"fragmented text that ends inside a character",
       clientFrame(0x01, "\xe2\x82") + clientFrame(0x80, ""), "\x88\x02\x03\xef"},
  };
  Handshake h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::LogCapture log;
    RawReply r = rawSession(port_, h.Text("127.0.0.1:" + std::to_string(port_)), c.frames);
    EXPECT_EQ(r.res.result_int(), 101);
    EXPECT_EQ(r.ec, net::error::eof) << r.ec.message();
    EXPECT_EQ(r.after, c.want) << testing::PrintToString(r.after);
    EXPECT_TRUE(waitClients(0));
    log.Stop();
    EXPECT_EQ(log.Count("[ws]"), 0) << log.Text();
  }
}

TEST_F(WsEndpointTest, PendingEventsThenAPongLeaveAsWholeFrames) {
  // A reply to a ping while a batch of events is being written waits for the batch's last
  // frame: every frame the client reads is whole and the pong arrives.
  auto c = connect();
  c->StartReading();
  const size_t pad = 20000;
  for (int i = 1; i <= 100; ++i) hub_->Broadcast(event(i, pad));
  EXPECT_FALSE(c->Ping("between"));
  std::vector<std::string> want;
  for (int i = 1; i <= 100; ++i) want.push_back(wire(i, pad));
  EXPECT_EQ(c->WaitMessages(100), want);
  EXPECT_TRUE(c->WaitPong("between"));
  EXPECT_TRUE(c->AllText());
}

TEST_F(WsEndpointTest, CloseFrameIsAnsweredAndClientLeaves) {
  log::testing::LogCapture log;
  auto c = connect();
  auto other = connect();
  // Completes once the server's close frame has come back.
  EXPECT_FALSE(c->CloseFrame());
  EXPECT_EQ(c->CloseReason(), websocket::close_code::normal);
  EXPECT_TRUE(waitClients(1));
  log.Stop();
  EXPECT_EQ(log.Count("[ws]"), 0) << log.Text();
}

TEST_F(WsEndpointTest, DisconnectLogsAtMostOneWriteFailure) {
  log::testing::LogCapture log;
  const size_t pad = 64 * 1024;
  // With messages queued: the writer is stuck behind a client that stopped reading.
  auto stalled = connect(/*rcvbuf=*/4096);
  auto witness = connect();
  witness->StartReading();
  for (int i = 1; i <= 200; ++i) {
    hub_->Broadcast(event(i, pad));
    ASSERT_EQ(witness->WaitMessages(i).size(), static_cast<size_t>(i));
  }
  stalled->Drop();
  EXPECT_TRUE(waitClients(1));
  for (int i = 0; i < 500 && log.Count("[ws] write: ") == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(log.Count("[ws] write: "), 1) << log.Text();

  // With an empty queue: nothing to write, so nothing to fail.
  auto idle = connect();
  idle->StartReading();
  hub_->Broadcast(event(1));
  EXPECT_EQ(idle->WaitMessages(1), wires(1, 1));
  idle->Drop();
  EXPECT_TRUE(waitClients(1));
  // The witness's round trip runs after the idle writer saw its queue closed.
  hub_->Broadcast(event(2));
  EXPECT_EQ(witness->WaitMessages(202).size(), 202u);
  log.Stop();
  EXPECT_EQ(log.Count("[ws] write: "), 1) << log.Text();
}

TEST_F(WsEndpointTest, UnserialisableEventIsLoggedOnceAndTheNextIsDelivered) {
  log::testing::LogCapture log;
  auto c = connect();
  c->StartReading();
  models::WSMessage bad;
  bad.Type = "server_stats";
  bad.Data = models::ServerStats{std::nan(""), 1, 2};
  hub_->Broadcast(bad);
  hub_->Broadcast(event(1));
  EXPECT_EQ(c->WaitMessages(1), wires(1, 1));
  log.Stop();
  EXPECT_EQ(log.Count("[ws] marshal: "), 1) << log.Text();
}

// A server of its own whose endpoint takes two connections at most; like the shared one, it
// lives for the process.
const TestServer& boundServer() {
  static const TestServer s = [] {
    TestServer t;
    t.hub = hub::NewHub().release();
    t.runtime = new runtime::Runtime(/*ioThreads=*/2, /*poolThreads=*/1);
    t.mux = new http::Mux;
    t.mux->HandleUpgrade("/ws", Handler(*t.hub, "", /*maxSessions=*/2));
    Result<std::unique_ptr<http::Server>> server =
        http::Server::Start(*t.runtime, "127.0.0.1:0", *t.mux);
    if (!server.ok()) {
      ADD_FAILURE() << server.error().message();
      return t;
    }
    t.server = std::move(server).value().release();
    t.port = t.server->port();
    return t;
  }();
  return s;
}

TEST(WsBoundTest, ConnectionsBeyondTheBoundAreRefusedUntilOneLeaves) {
  hub::Hub* hub = boundServer().hub;
  const uint16_t port = boundServer().port;
  ASSERT_NE(port, 0);
  auto waitCount = [hub](size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (hub::HubInternal::ClientCount(*hub) == n) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  };

  log::testing::LogCapture log;
  auto a = std::make_unique<WsClient>();
  auto b = std::make_unique<WsClient>();
  ASSERT_FALSE(a->Connect(port));
  ASSERT_FALSE(b->Connect(port));
  ASSERT_TRUE(waitCount(2));
  WsClient refused;
  EXPECT_TRUE(refused.Connect(port));  // the handshake is answered 503
  EXPECT_GT(log.Count("[ws] upgrade: 1 connexion(s) refusée(s), 2 déjà ouvertes"), 0) << log.Text();
  a.reset();
  ASSERT_TRUE(waitCount(1));
  // The place comes back once the session has ended, shortly after it left the hub.
  bool admitted = false;
  for (int i = 0; i < 100 && !admitted; ++i) {
    WsClient again;
    admitted = !again.Connect(port);
    if (!admitted) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(admitted);
}

}  // namespace
}  // namespace tallowmarch::wshandler

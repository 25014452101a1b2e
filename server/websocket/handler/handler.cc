#include "server/websocket/handler/handler.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/text.h"
#include "platform/http/http.h"
#include "platform/http/upgrade.h"
#include "platform/log/drop_counter.h"
#include "platform/log/log.h"
#include "server/websocket/handler/frames.h"
#include "server/websocket/hub/conn.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::wshandler {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;

// What a dashboard sends is thrown away, so one small buffer per connection is enough,
// whatever the size of the messages.
constexpr std::size_t kReadBufferBytes = 1024;
// Frames handed to the kernel per send, two buffers each (header and payload): enough to
// make a send's cost small per event, and little room held by a dashboard whose writer is
// stuck in a send (the buffer lists live until the send ends).
constexpr std::size_t kFramesPerSend = 128;
static_assert(2 * kFramesPerSend <= IOV_MAX);
// Frame headers a connection keeps room for between batches.
constexpr std::size_t kFramesKept = 32;

// --- Handshake checks -------------------------------------------------------------------

// Whether any header called name holds token in its comma-separated list.
bool headerHasToken(const http::Request& req, std::string_view name, std::string_view token) {
  for (const http::Header& h : req.headers) {
    if (beast::iequals(h.name, name) && text::ListHasToken(h.value, token)) return true;
  }
  return false;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// 16 bytes in padded base64 are exactly 22 alphabet characters and "==".
bool isKeyOf16Bytes(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!isBase64Char(c)) return false;
  }
  return true;
}

// An absent Origin is a client that is no browser, and is let in. Otherwise the Origin
// must be a URL whose host and port, as written, name the Host this request was sent to.
std::optional<std::string> originRefusal(const http::Request& req) {
  std::optional<std::string> origin = req.HeaderValue("Origin");
  if (!origin) return std::nullopt;
  std::string host = req.HeaderValue("Host").value_or("");
  auto url = boost::urls::parse_uri(*origin);
  if (!url) {
    return fmt::format("origin \"{}\" is not a URL: {}", *origin, url.error().message());
  }
  std::string_view originHost = url->encoded_host_and_port();
  if (!beast::iequals(originHost, host)) {
    return fmt::format("origin \"{}\" not allowed for host \"{}\"", *origin, host);
  }
  return std::nullopt;
}

struct Refusal {
  int status;
  std::string reason;
};

// Method first: a request that is not GET gets 405 whatever else is wrong with it. The
// protocol headers come next, and the origin policy last, for a well-formed handshake.
std::optional<Refusal> checkHandshake(const http::Request& req) {
  if (req.method != "GET") {
    return Refusal{405, fmt::format("request method \"{}\" is not GET", req.method)};
  }
  if (!headerHasToken(req, "Connection", "upgrade")) {
    return Refusal{400, "Connection header has no \"upgrade\" token"};
  }
  if (!headerHasToken(req, "Upgrade", "websocket")) {
    return Refusal{400, "Upgrade header has no \"websocket\" token"};
  }
  if (text::TrimOWS(req.HeaderValue("Sec-WebSocket-Version").value_or("")) != "13") {
    return Refusal{400, "Sec-WebSocket-Version is not 13"};
  }
  if (!isKeyOf16Bytes(text::TrimOWS(req.HeaderValue("Sec-WebSocket-Key").value_or("")))) {
    return Refusal{400, "Sec-WebSocket-Key is not the base64 form of 16 bytes"};
  }
  if (std::optional<std::string> why = originRefusal(req)) {
    return Refusal{403, std::move(*why)};
  }
  return std::nullopt;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

http::Response refusalReply(int status) {
  http::Response res = http::ErrorReply(status, reasonPhrase(status));
  res.SetHeader("Sec-Websocket-Version", "13");
  return res;
}

// Handshakes refused at the bound, counted from any strand.
class RefusalCount {
 public:
  // The number to log now, or 0 (see log::DropCounter).
  uint64_t Count() TM_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return drops_.Count();
  }

 private:
  Mutex mu_;
  log::DropCounter drops_ TM_GUARDED_BY(mu_);
};

// --- The connection ---------------------------------------------------------------------

// The reader and the hub's writer must share one strand: they take turns on the socket's
// write side and share the connection's state without a lock. Reuse the connection's strand
// when the server gave one.
net::any_io_executor connectionStrand(const net::any_io_executor& ex) {
  if (ex.target<net::strand<net::io_context::executor_type>>() != nullptr ||
      ex.target<net::strand<net::any_io_executor>>() != nullptr) {
    return ex;
  }
  return net::make_strand(ex);
}

// Whether a Sec-WebSocket-Protocol list names protocol (tokens compared exactly).
bool offers(std::string_view list, std::string_view protocol) {
  return text::AnyListItem(list, [protocol](std::string_view item) { return item == protocol; });
}

// One dashboard connection. The endpoint's coroutine (run) is its only reader and sends the
// control frames; the hub's writer is its only writer of data frames; both run on strand_.
class Session final : public hub::Conn, public std::enable_shared_from_this<Session> {
 public:
  // open counts the sessions; this one was counted in by the check that accepted it and
  // is counted out when it is destroyed.
  Session(hub::Hub& hub, beast::tcp_stream&& stream, net::any_io_executor strand,
          std::string protocol, std::shared_ptr<std::atomic<std::size_t>> open)
      : open_(std::move(open)),
        hub_(hub),
        strand_(std::move(strand)),
        ws_(std::move(stream)),
        protocol_(std::move(protocol)),
        writeFree_(strand_) {}

  ~Session() override { open_->fetch_sub(1); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  net::any_io_executor executor() override { return strand_; }

  net::awaitable<Status> WriteText(std::shared_ptr<const std::string> msg) override {
    std::vector<std::shared_ptr<const std::string>> one;
    one.push_back(std::move(msg));
    co_return co_await WriteTexts(std::move(one));
  }

  // Every message gets its own frame header; the payloads are sent from the shared bytes
  // themselves, gathered into as few sends as the socket takes.
  net::awaitable<Status> WriteTexts(std::vector<std::shared_ptr<const std::string>> msgs) override {
    co_await lockWrites();
    Status written;
    if (closeSent_) {
      written = Error("the connection is closing");
    } else {
      // A window of frames per send, so that the buffer lists stay small however long
      // the batch.
      for (std::size_t first = 0; first < msgs.size() && written.ok(); first += kFramesPerSend) {
        const std::size_t end = std::min(msgs.size(), first + kFramesPerSend);
        heads_.resize(end - first);
        iov_.clear();
        for (std::size_t i = first; i < end; ++i) {
          FrameHead& head = heads_[i - first];
          std::size_t n = WriteFrameHeader(Opcode::kText, msgs[i]->size(), head.bytes);
          iov_.push_back(iovec{head.bytes, n});
          if (!msgs[i]->empty()) {
            iov_.push_back(iovec{const_cast<char*>(msgs[i]->data()), msgs[i]->size()});
          }
        }
        written = co_await sendAll();
      }
      // An idle dashboard keeps no room for its largest batch.
      if (heads_.capacity() > kFramesKept) {
        std::vector<FrameHead>().swap(heads_);
        std::vector<iovec>().swap(iov_);
      }
    }
    unlockWrites();
    co_return written;
  }

  void Close() override {
    beast::error_code ignored;
    socket().close(ignored);
  }

  // Handshake, register, read and discard until a read fails, unregister, close.
  net::awaitable<void> run(bhttp::request<bhttp::string_body> req) {
    // No time limits anywhere, and no pings of our own.
    ws_.set_option(
        websocket::stream_base::timeout{/*handshake_timeout=*/websocket::stream_base::none(),
                                        /*idle_timeout=*/websocket::stream_base::none(),
                                        /*keep_alive_pings=*/false});
    websocket::permessage_deflate deflate;
    deflate.server_enable = false;
    deflate.client_enable = false;
    ws_.set_option(deflate);

    // check() has already accepted the token lists; Beast's stricter list parser would
    // refuse some valid ones ("Upgrade: foo/2, websocket"), so it gets the plain values.
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, "websocket");
    if (!protocol_.empty() && offers(req[bhttp::field::sec_websocket_protocol], protocol_)) {
      ws_.set_option(
          websocket::stream_base::decorator([p = protocol_](websocket::response_type& res) {
            res.set(bhttp::field::sec_websocket_protocol, p);
          }));
    }
    // Beast answers the handshake; from the 101 on, the frames are ours (frames.h), so that a
    // batch of events leaves in one send and a pong or close never cuts into it.
    auto [acceptErr] = co_await ws_.async_accept(req, net::as_tuple(net::use_awaitable));
    if (acceptErr) {
      TM_LOG("[ws] upgrade: {}", acceptErr.message());
      Close();
      co_return;
    }
    beast::error_code ec;
    socket().native_non_blocking(true, ec);
    if (ec) {
      TM_LOG("[ws] upgrade: {}", ec.message());
      Close();
      co_return;
    }
    hub_.Register(shared_from_this());
    co_await readFrames();
    hub_.Unregister(this);
    Close();
  }

 private:
  struct FrameHead {
    unsigned char bytes[kMaxServerHeaderBytes];
  };

  net::ip::tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  // Reads and discards what the client sends, answering pings with pongs and a close frame
  // (or a broken rule) with a close frame, until a read fails or the closing handshake is
  // over.
  net::awaitable<void> readFrames() {
    FrameReader reader;
    for (;;) {
      auto [ec, n] = co_await socket().async_read_some(net::buffer(readBuf_),
                                                       net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      std::size_t at = 0;
      while (at < n) {
        FrameReader::Step step = reader.Feed(readBuf_.data() + at, n - at);
        at += step.used;
        switch (step.event) {
          case FrameReader::Event::kNone:
            break;
          case FrameReader::Event::kPing:
            // Waiting for the pong to leave keeps a client that pings without reading from
            // piling up replies.
            if (!(co_await writeControl(ControlFrame(Opcode::kPong, step.payload), false)).ok()) {
              co_return;
            }
            break;
          case FrameReader::Event::kClose:
          case FrameReader::Event::kFail:
            co_await closeHandshake(step.code);
            co_return;
        }
      }
    }
  }

  // Sends a close frame with code (after any data frame being written), stops sending and
  // reads until the client ends the connection, as the server's side of the closing
  // handshake.
  net::awaitable<void> closeHandshake(std::uint16_t code) {
    if (!(co_await writeControl(CloseFrame(code), /*closing=*/true)).ok()) co_return;
    beast::error_code ignored;
    socket().shutdown(net::socket_base::shutdown_send, ignored);
    for (;;) {
      auto [ec, n] = co_await socket().async_read_some(net::buffer(readBuf_),
                                                       net::as_tuple(net::use_awaitable));
      if (ec) co_return;
    }
  }

  net::awaitable<Status> writeControl(std::string frame, bool closing) {
    co_await lockWrites();
    Status written;
    if (closeSent_) {
      written = Error("the connection is closing");
    } else {
      iov_.assign(1, iovec{frame.data(), frame.size()});
      written = co_await sendAll();
      if (closing) closeSent_ = true;
    }
    unlockWrites();
    co_return written;
  }

  // The reader's control frames and the hub writer's data frames take turns on the socket:
  // one holds the turn from its first byte to its last, so frames never interleave. At most
  // two parties, so at most one waits.
  net::awaitable<void> lockWrites() {
    while (writing_) {
      writeFree_.expires_at(net::steady_timer::time_point::max());
      co_await writeFree_.async_wait(net::as_tuple(net::use_awaitable));
    }
    writing_ = true;
  }
  void unlockWrites() {
    writing_ = false;
    writeFree_.cancel();
  }

  // Sends all of iov_ (holding the write turn): as many buffers per send as the kernel
  // takes, waiting for room when the socket is full.
  net::awaitable<Status> sendAll() {
    std::size_t first = 0;
    while (first < iov_.size()) {
      if (!socket().is_open()) co_return Error(std::strerror(EBADF));
      msghdr msg{};
      msg.msg_iov = iov_.data() + first;
      msg.msg_iovlen = std::min<std::size_t>(iov_.size() - first, IOV_MAX);
      ssize_t sent = ::sendmsg(socket().native_handle(), &msg, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error(std::strerror(errno));
        auto [ec] = co_await socket().async_wait(net::socket_base::wait_write,
                                                 net::as_tuple(net::use_awaitable));
        if (ec) co_return Error(ec.message());
        continue;
      }
      auto left = static_cast<std::size_t>(sent);
      while (first < iov_.size() && left >= iov_[first].iov_len) {
        left -= iov_[first].iov_len;
        ++first;
      }
      if (left > 0) {
        iov_[first].iov_base = static_cast<char*>(iov_[first].iov_base) + left;
        iov_[first].iov_len -= left;
      }
    }
    co_return Status();
  }

  const std::shared_ptr<std::atomic<std::size_t>> open_;
  hub::Hub& hub_;
  const net::any_io_executor strand_;
  // Used for the handshake only; then its socket carries our own frames.
  websocket::stream<beast::tcp_stream> ws_;
  const std::string protocol_;  // selected when the client offers it; empty: never
  std::array<char, kReadBufferBytes> readBuf_{};

  // The write side, touched only on strand_.
  bool writing_ = false;    // a party holds the write turn
  bool closeSent_ = false;  // no frame may follow the close frame
  net::steady_timer writeFree_;
  std::vector<FrameHead> heads_;  // of the frames being sent
  std::vector<iovec> iov_;        // what is left of the send
};

}  // namespace

std::shared_ptr<http::UpgradeRoute> Handler(hub::Hub& hub, std::string protocol,
                                            std::size_t maxSessions) {
  auto route = std::make_shared<http::UpgradeRoute>();
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  auto full = std::make_shared<RefusalCount>();
  route->check = [open, full,
                  maxSessions](const http::Request& req) -> std::optional<http::Response> {
    std::optional<Refusal> refusal = checkHandshake(req);
    if (refusal) {
      TM_LOG("[ws] upgrade: {}", refusal->reason);
      return refusalReply(refusal->status);
    }
    // The place is taken here, so that the bound holds however many handshakes run at once;
    // the server hands every connection this check accepts to takeover, whose session gives
    // the place back.
    if (open->fetch_add(1) < maxSessions) return std::nullopt;
    open->fetch_sub(1);
    if (uint64_t n = full->Count(); n > 0) {
      TM_LOG("[ws] upgrade: {} connexion(s) refusée(s), {} déjà ouvertes", n, maxSessions);
    }
    http::Response busy = refusalReply(503);
    busy.SetHeader("Retry-After", "1");
    return busy;
  };
  route->takeover = [&hub, protocol = std::move(protocol), open](
                        beast::tcp_stream stream, bhttp::request<bhttp::string_body> req) {
    // The server's time limit must not follow the connection into the WebSocket stream.
    stream.expires_never();
    // Events are small and latency matters more than packet count: don't let a message's
    // tail wait for the dashboard's delayed acknowledgement.
    beast::error_code ignored;
    stream.socket().set_option(net::ip::tcp::no_delay(true), ignored);
    net::any_io_executor strand = connectionStrand(stream.get_executor());
    auto session = std::make_shared<Session>(hub, std::move(stream), strand, protocol, open);
    net::co_spawn(strand, session->run(std::move(req)), [&hub, session](std::exception_ptr e) {
      if (!e) return;
      TM_LOG_EXCEPTION("[ws] session", e);
      hub.Unregister(session.get());
      session->Close();
    });
  };
  return route;
}

}  // namespace tallowmarch::wshandler

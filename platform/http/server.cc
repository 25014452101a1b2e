// The HTTP/1.x server: the listening socket, the accept loop and one coroutine per
// connection. All Beast and Asio code of the server lives in this file, which keeps the
// other files of the module quick to compile.
#include "platform/http/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/http/http_internal.h"
#include "platform/http/mime.h"
#include "platform/http/upgrade.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace tallowmarch::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr uint64_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr size_t kFileChunk = 64 * 1024;
// After an error reply the client may still be sending; this much is read and dropped so
// that the reply is not lost to a connection reset.
constexpr size_t kMaxDrainBytes = 1024 * 1024;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// g++ 12 may destroy twice a temporary with a destructor that appears in a co_await
// expression. Arguments of that kind are therefore always named locals in this file.

// Runs fn() on the pool and resumes the calling coroutine on its own executor (the
// connection's strand) with the result. fn must not throw.
template <typename T, typename F>
net::awaitable<T> onPool(net::thread_pool& pool, F fn) {
  auto initiate = [&pool](auto handler, F fn) {
    auto home = net::prefer(net::get_associated_executor(handler),
                            net::execution::outstanding_work.tracked);
    net::post(pool, [fn = std::move(fn), handler = std::move(handler), home]() mutable {
      T result = fn();
      net::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(T)>(
      initiate, net::use_awaitable, std::move(fn));
}

bool isNormalEnd(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == bhttp::error::partial_message ||
         ec == net::error::bad_descriptor;
}

bool bodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// A header text cannot carry a line break: it would end the header early.
std::string headerSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Fills a Beast header from a Response: its headers (a Content-Length of the handler's is
// replaced by the true one), a Date, and the connection's persistence.
template <typename Message>
void fillHeader(Message& m, const Response& resp, unsigned version, bool keepAlive) {
  m.version(version);
  int status = resp.status >= 100 && resp.status <= 999 ? resp.status : 500;
  m.result(static_cast<unsigned>(status));
  bool haveDate = false;
  for (const Header& h : resp.headers) {
    // Beast cannot carry a field beyond 64 KiB; no client would take one either.
    if (h.name.empty() || h.name.size() > 0xffff || h.value.size() > 0xffff ||
        internal::EqualFold(h.name, "Content-Length") ||
        internal::EqualFold(h.name, "Connection") ||
        internal::EqualFold(h.name, "Transfer-Encoding")) {
      continue;
    }
    if (internal::EqualFold(h.name, "Date")) haveDate = true;
    m.insert(headerSafe(h.name), headerSafe(h.value));
  }
  if (!haveDate) m.set(bhttp::field::date, internal::FormatHTTPDate(std::time(nullptr)));
  m.keep_alive(keepAlive);
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct OpenResult {
  int fd;
  int err;
};

// Writes resp. Returns false when the connection must end (a write failed, or a streamed
// file came up short, after which the body cannot be completed).
net::awaitable<bool> writeResponse(beast::tcp_stream& stream, net::thread_pool& pool, Response resp,
                                   bool isHead, unsigned version, bool keepAlive) {
  const int status = resp.status;
  const bool sendBody = !isHead && !resp.headOnly && !bodyless(status);

  if (resp.file && !bodyless(status)) {
    FdCloser file;
    if (sendBody) {
      const std::string& path = resp.file->path;
      auto openFile = [&path] {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        return OpenResult{fd, fd < 0 ? errno : 0};
      };
      OpenResult opened = co_await onPool<OpenResult>(pool, openFile);
      file.fd = opened.fd;
      if (file.fd < 0) {
        Response e = opened.err == ENOENT || opened.err == ENOTDIR
                         ? ErrorReply(404, "404 page not found")
                         : ErrorReply(500, "500 Internal Server Error");
        co_return co_await writeResponse(stream, pool, std::move(e), isHead, version, keepAlive);
      }
    }
    bhttp::response<bhttp::empty_body> head;
    fillHeader(head, resp, version, keepAlive);
    head.content_length(resp.file->Size());
    auto [ec, n] = co_await bhttp::async_write(stream, head, kTuple);
    if (ec) co_return false;
    if (!sendBody) co_return true;

    std::vector<FileBody::Piece> pieces = std::move(resp.file->pieces);
    if (pieces.empty()) pieces.push_back({"", resp.file->offset, resp.file->length});
    std::vector<char> chunk(kFileChunk);
    for (FileBody::Piece& piece : pieces) {
      std::string_view text = piece.text;
      uint64_t off = piece.offset;
      uint64_t left = piece.length;
      do {
        size_t got = 0;
        if (left > 0) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
          ssize_t r = co_await onPool<ssize_t>(pool, [&, want] {
            return ::pread(file.fd, chunk.data(), want, static_cast<off_t>(off));
          });
          if (r <= 0) co_return false;  // the file shrank or failed under us
          got = static_cast<size_t>(r);
        }
        std::array<net::const_buffer, 2> bufs = {net::buffer(text), net::buffer(chunk.data(), got)};
        auto [wec, wn] = co_await net::async_write(stream, bufs, kTuple);
        if (wec) co_return false;
        text = {};
        off += got;
        left -= got;
      } while (left > 0);
    }
    co_return true;
  }

  if (!sendBody) {
    bhttp::response<bhttp::empty_body> head;
    fillHeader(head, resp, version, keepAlive);
    if (!bodyless(status)) {
      // HEAD: the length the body would have. A handler that answered HEAD without a body
      // but named its length keeps that length.
      auto declared = resp.HeaderValue("Content-Length");
      if (resp.body.empty() && declared) {
        head.set(bhttp::field::content_length, headerSafe(*declared));
      } else {
        head.content_length(resp.body.size());
      }
    }
    auto [ec, n] = co_await bhttp::async_write(stream, head, kTuple);
    co_return !ec;
  }

  bhttp::response<bhttp::string_body> msg;
  fillHeader(msg, resp, version, keepAlive);
  if (!resp.body.empty() && !resp.HeaderValue("Content-Type")) {
    msg.set(bhttp::field::content_type, DetectContentType(resp.body));
  }
  msg.body() = std::move(resp.body);
  msg.content_length(msg.body().size());
  auto [ec, n] = co_await bhttp::async_write(stream, msg, kTuple);
  co_return !ec;
}

// Sends an error reply on a connection that cannot go on, then closes it gently.
net::awaitable<void> failConnection(beast::tcp_stream& stream, net::thread_pool& pool,
                                    beast::flat_buffer& buf, int status, std::string_view msg) {
  Response reply = ErrorReply(status, msg);
  bool ok = co_await writeResponse(stream, pool, std::move(reply), /*isHead=*/false, 11,
                                   /*keepAlive=*/false);
  if (!ok) co_return;
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  buf.clear();
  size_t drained = 0;
  std::array<char, 16 * 1024> sink;
  while (drained < kMaxDrainBytes) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
}

Request makeRequest(const bhttp::request<bhttp::string_body>& m) {
  Request req;
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  req.headers.reserve(static_cast<size_t>(std::distance(m.begin(), m.end())));
  for (const auto& f : m)
    req.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  return req;
}

Response callHandler(const Handler& h, const Request& req) {
  try {
    return h(req);
  } catch (const std::exception& e) {
    TM_LOG("[http] handler for {} failed: {}", req.path, e.what());
  } catch (...) {
    TM_LOG("[http] handler for {} failed", req.path);
  }
  return ErrorReply(500, "500 Internal Server Error");
}

Response callDeferred(const Deferred& d, const Request& req) {
  try {
    return d.work();
  } catch (const std::exception& e) {
    TM_LOG("[http] handler for {} failed: {}", req.path, e.what());
  } catch (...) {
    TM_LOG("[http] handler for {} failed", req.path);
  }
  return ErrorReply(500, "500 Internal Server Error");
}

// Runs d.work through d.post and resumes the calling coroutine on its own executor with
// the reply; no thread waits meanwhile.
net::awaitable<Response> runDeferred(const std::shared_ptr<const Deferred>& d, const Request& req) {
  auto initiate = [&d, &req](auto handler) {
    auto home = net::prefer(net::get_associated_executor(handler),
                            net::execution::outstanding_work.tracked);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    d->post([d, &req, shared, home] {
      Response result = callDeferred(*d, req);
      net::post(home, [shared, result = std::move(result)]() mutable {
        std::move (*shared)(std::move(result));
      });
    });
  };
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(Response)>(
      initiate, net::use_awaitable);
}

net::awaitable<void> serveConnection(Runtime& rt, const Mux& mux, beast::tcp_stream stream) {
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(kMaxBodyBytes);

    auto [hec, hn] = co_await bhttp::async_read_header(stream, buf, parser, kTuple);
    if (!hec && !parser.is_done()) {
      const auto& head = parser.get();
      auto expect = head.find(bhttp::field::expect);
      if (expect != head.end() && internal::EqualFold(expect->value(), "100-continue") &&
          head.version() >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await net::async_write(stream, net::buffer(kContinue), kTuple);
        if (cec) co_return;
      }
      std::tie(hec, hn) = co_await bhttp::async_read(stream, buf, parser, kTuple);
    }
    if (hec) {
      if (hec == bhttp::error::body_limit) {
        co_await failConnection(stream, rt.pool(), buf, 413, "request body too large");
      } else if (hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow) {
        co_await failConnection(stream, rt.pool(), buf, 431, "431 Request Header Fields Too Large");
      } else if (!isNormalEnd(hec) &&
                 hec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        co_await failConnection(stream, rt.pool(), buf, 400, "400 Bad Request");
      }
      co_return;
    }

    Request req = makeRequest(parser.get());
    if (!internal::ParseTarget(req.target, &req.path, &req.rawQuery)) {
      co_await failConnection(stream, rt.pool(), buf, 400, "400 Bad Request");
      co_return;
    }
    const unsigned version = parser.get().version();
    bool keepAlive = parser.get().keep_alive();
    const bool isHead = req.method == "HEAD";

    Mux::Match match = mux.Route(req);
    Response resp;
    if (match.reply) {
      resp = std::move(*match.reply);
    } else if (match.upgrade) {
      req.body = parser.get().body();
      std::optional<Response> refusal;
      try {
        refusal = match.upgrade->check(req);
      } catch (const std::exception& e) {
        TM_LOG("[http] upgrade check for {} failed: {}", req.path, e.what());
        refusal = ErrorReply(500, "500 Internal Server Error");
      }
      if (!refusal) {
        match.upgrade->takeover(std::move(stream), parser.release());
        co_return;
      }
      resp = std::move(*refusal);
    } else {
      req.body = std::move(parser.get().body());
      const Handler* h = match.handler;
      resp = co_await onPool<Response>(rt.pool(), [h, &req] { return callHandler(*h, req); });
      while (resp.deferred) {
        std::shared_ptr<const Deferred> deferred = std::move(resp.deferred);
        resp = co_await runDeferred(deferred, req);
      }
    }

    if (auto conn = resp.HeaderValue("Connection"); conn && internal::EqualFold(*conn, "close")) {
      keepAlive = false;
    }
    bool ok =
        co_await writeResponse(stream, rt.pool(), std::move(resp), isHead, version, keepAlive);
    if (!ok) co_return;
    if (!keepAlive) {
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// --- Listening --------------------------------------------------------------------------

Status splitHostPort(std::string_view addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("listen tcp " + std::string(addr) + ": missing port in address");
  }
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return Error("listen tcp " + std::string(addr) + ": too many colons in address");
  }
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  if (port->empty()) *port = "0";
  if (port->find_first_not_of("0123456789") == std::string::npos &&
      (port->size() > 5 || std::stoi(*port) > 65535)) {
    return Error("listen tcp " + std::string(addr) + ": invalid port");
  }
  return Status::OK();
}

// Opens, binds and listens; on failure names the step that failed.
error_code openOn(tcp::acceptor& acc, const tcp::endpoint& ep, bool dualStack, std::string* step) {
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) {
    *step = "socket";
    return ec;
  }
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && dualStack) acc.set_option(net::ip::v6_only(false), ec);
  if (ec) {
    *step = "setsockopt";
  } else {
    acc.bind(ep, ec);
    if (ec) {
      *step = "bind";
    } else {
      acc.listen(net::socket_base::max_listen_connections, ec);
      if (ec) *step = "listen";
    }
  }
  if (ec) {
    error_code ignored;
    acc.close(ignored);
  }
  return ec;
}

Status openAcceptor(tcp::acceptor& acc, std::string_view addr) {
  std::string host, port;
  if (Status s = splitHostPort(addr, &host, &port); !s.ok()) return s;
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";

  tcp::resolver resolver(acc.get_executor());
  error_code ec;
  std::string step;
  if (host.empty() || host == "0.0.0.0") {
    // Every local address: one dual-stack IPv6 socket serves IPv4 too. Where the system has
    // no IPv6, an IPv4 socket alone.
    auto v6 = resolver.resolve(tcp::v6(), "::", port, tcp::resolver::passive, ec);
    if (ec) return Error(prefix + "lookup port " + port + ": " + ec.message());
    ec = openOn(acc, v6.begin()->endpoint(), /*dualStack=*/true, &step);
    if (!ec) return Status::OK();
    if (ec == net::error::address_in_use || ec == net::error::access_denied) {
      return Error(prefix + step + ": " + ec.message());
    }
    auto v4 = resolver.resolve(tcp::v4(), "0.0.0.0", port, tcp::resolver::passive, ec);
    if (ec) return Error(prefix + "lookup port " + port + ": " + ec.message());
    ec = openOn(acc, v4.begin()->endpoint(), /*dualStack=*/false, &step);
    if (ec) return Error(prefix + step + ": " + ec.message());
    return Status::OK();
  }

  auto eps = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec) return Error(prefix + "lookup " + host + ": " + ec.message());
  for (const auto& entry : eps) {
    ec = openOn(acc, entry.endpoint(), /*dualStack=*/false, &step);
    if (!ec) return Status::OK();
  }
  if (!ec) return Error(prefix + "lookup " + host + ": no address");
  return Error(prefix + step + ": " + ec.message());
}

// Accept failures that say nothing about the listening socket itself: a connection that
// died in the queue, or the process out of descriptors or memory for a moment.
bool temporaryAcceptError(const error_code& ec) {
  if (ec == net::error::connection_aborted || ec == net::error::try_again ||
      ec == net::error::interrupted || ec == net::error::no_buffer_space ||
      ec == net::error::no_memory || ec == net::error::no_descriptors ||
      ec == net::error::network_down || ec == net::error::network_unreachable ||
      ec == net::error::host_unreachable || ec == net::error::no_protocol_option ||
      ec == net::error::operation_not_supported || ec == net::error::no_permission) {
    return true;
  }
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == ENFILE || v == EPROTO || v == EHOSTDOWN || v == ENONET);
}

}  // namespace

struct Server::Impl {
  Impl(Runtime& r, const Mux& m)
      : rt(r), mux(m), strand(net::make_strand(r.io())), acceptor(strand) {}

  Runtime& rt;
  const Mux& mux;
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor acceptor;  // used on strand only
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;        // guarded by mu
  Status result;            // guarded by mu
  bool closeAsked = false;  // used on strand only

  net::awaitable<Status> acceptLoop() {
    std::chrono::milliseconds backoff{0};
    for (;;) {
      auto connStrand = net::make_strand(rt.io());
      auto [ec, sock] = co_await acceptor.async_accept(connStrand, kTuple);
      if (ec) {
        if (closeAsked || ec == net::error::operation_aborted)
          co_return Error("http: Server closed");
        if (!temporaryAcceptError(ec)) co_return Error("accept tcp: " + ec.message());
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        TM_LOG("[http] accept: {}; retrying in {} ms", ec.message(), backoff.count());
        net::steady_timer timer(strand, backoff);
        co_await timer.async_wait(kTuple);
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto ex = sock.get_executor();
      beast::tcp_stream stream(std::move(sock));
      net::co_spawn(ex, serveConnection(rt, mux, std::move(stream)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          TM_LOG("[http] connection: {}", ex.what());
        } catch (...) {
          TM_LOG("[http] connection: unknown failure");
        }
      });
    }
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Start(Runtime& rt, std::string_view addr, const Mux& mux) {
  auto impl = std::make_shared<Impl>(rt, mux);
  if (Status s = openAcceptor(impl->acceptor, addr); !s.ok()) return s.error();
  error_code ec;
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return Error("listen tcp " + std::string(addr) + ": " + ec.message());
  impl->port = local.port();

  rt.Start();
  std::shared_ptr<Impl> p = impl;
  net::co_spawn(p->strand, p->acceptLoop(), [p](std::exception_ptr e, Status st) {
    if (e) st = Error("http: accept loop failed");
    std::lock_guard<std::mutex> lock(p->mu);
    p->result = std::move(st);
    p->done = true;
    p->cv.notify_all();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Close();
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->done; });
}

uint16_t Server::port() const { return impl_->port; }

Status Server::Wait() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->done; });
  return impl_->result;
}

void Server::Close() {
  std::shared_ptr<Impl> p = impl_;
  net::post(p->strand, [p] {
    p->closeAsked = true;
    error_code ignored;
    p->acceptor.close(ignored);
  });
}

Status ListenAndServe(Runtime& rt, std::string_view addr, const Mux& mux) {
  auto server = Server::Start(rt, addr, mux);
  if (!server.ok()) return server.error();
  return server.value()->Wait();
}

}  // namespace tallowmarch::http

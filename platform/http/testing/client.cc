#include "platform/http/testing/client.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tallowmarch::http::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {}  // namespace

std::optional<std::string> Reply::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (beast::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct Connection::Impl {
  net::io_context io;
  beast::tcp_stream stream{io};
  // Bytes read past the end of one reply stay here for the next Read, so the buffer has to live as
  // long as the connection.
  beast::flat_buffer buf;
  std::chrono::milliseconds timeout;
  std::string hostHeader;

  // Runs the io_context until the operation started by start() completes or times out.
  template <typename Start>
  error_code run(Start start) {
    // A placeholder that the handler overwrites. The handler refers to this local, which works
    // because io.run() returns only once the operation has finished, be it with Beast's timeout
    // error.
    error_code result = net::error::would_block;
    stream.expires_after(timeout);
    start([&result](error_code ec, size_t) { result = ec; });
    // An io_context that has run out of work stays stopped; without restart() the next run() would
    // return at once.
    io.restart();
    io.run();
    return result;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::Open(uint16_t port, std::string host,
                                                     std::chrono::milliseconds timeout,
                                                     std::string from) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return Error("connect: bad address " + host + ": " + ec.message());
  tcp::endpoint ep(address, port);
  if (!from.empty()) {
    auto source = net::ip::make_address(from, ec);
    if (ec) return Error("connect: bad address " + from + ": " + ec.message());
    tcp::socket& sock = impl->stream.socket();
    sock.open(ep.protocol(), ec);
    if (!ec) sock.bind(tcp::endpoint(source, 0), ec);
    if (ec) return Error("bind " + from + ": " + ec.message());
  }
  error_code result = net::error::would_block;
  impl->stream.expires_after(timeout);
  impl->stream.async_connect(ep, [&result](error_code e) { result = e; });
  impl->io.run();
  if (result)
    return Error("connect " + host + ":" + std::to_string(port) + ": " + result.message());
  impl->hostHeader = (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Status Connection::Send(std::string_view bytes) {
  error_code ec = impl_->run([&](auto done) {
    net::async_write(impl_->stream, net::buffer(bytes.data(), bytes.size()), done);
  });
  if (ec) return Error("write: " + ec.message());
  return Status::OK();
}

Result<Reply> Connection::Read(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(uint64_t{1} << 32);
  parser.header_limit(1 << 20);
  // A HEAD reply may announce a Content-Length with no body behind it; without skip the parser
  // would wait for those bytes until the timeout.
  parser.skip(head);
  error_code ec =
      impl_->run([&](auto done) { bhttp::async_read(impl_->stream, impl_->buf, parser, done); });
  if (ec) return Error("read: " + ec.message());
  auto msg = parser.release();
  Reply r;
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg)
    r.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  r.body = std::move(msg.body());
  r.closes = !msg.keep_alive();
  return r;
}

Result<Reply> Connection::Do(std::string_view method, std::string_view target,
                             const std::vector<Header>& headers, std::string_view body) {
  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(target);
  bool haveHost = false, haveLength = false;
  for (const Header& h : headers) {
    if (beast::iequals(h.name, "Host")) haveHost = true;
    if (beast::iequals(h.name, "Content-Length") || beast::iequals(h.name, "Transfer-Encoding"))
      haveLength = true;
    req.insert(h.name, h.value);
  }
  if (!haveHost) req.set(bhttp::field::host, impl_->hostHeader);
  req.body() = std::string(body);
  // Given a Content-Length of 10 and the body "abc", 10 is announced and 3 bytes are sent. An
  // empty body adds no length.
  if (!haveLength && !body.empty()) req.content_length(body.size());
  error_code ec = impl_->run([&](auto done) { bhttp::async_write(impl_->stream, req, done); });
  if (ec) return Error("write: " + ec.message());
  return Read(method == "HEAD");
}

bool Connection::WaitClosed() {
  impl_->buf.clear();
  std::array<char, 16 * 1024> sink;
  for (int i = 0; i < 100000; ++i) {
    error_code ec =
        impl_->run([&](auto done) { impl_->stream.async_read_some(net::buffer(sink), done); });
    // An orderly end and a reset both count as closed; a timeout or another error gives false.
    if (ec == net::error::eof || ec == net::error::connection_reset) return true;
    if (ec) return false;
  }
  return false;
}

Result<Reply> Fetch(uint16_t port, std::string_view method, std::string_view target,
                    const std::vector<Header>& headers, std::string_view body) {
  auto conn = Connection::Open(port);
  if (!conn.ok()) return conn.error();
  return conn.value()->Do(method, target, headers, body);
}

}  // namespace tallowmarch::http::testing

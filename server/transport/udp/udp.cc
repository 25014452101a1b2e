#include "server/transport/udp/udp.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/log/drop_counter.h"
#include "platform/log/log.h"
#include "platform/net/listen.h"
#include "platform/runtime/runtime.h"

namespace tallowmarch::udp {

namespace net = boost::asio;
using net::ip::udp;

namespace {

constexpr size_t kReceiveBuffer = 65535;
constexpr int kSocketBuffer = 4 * 1024 * 1024;

Result<udp::socket> openSocket(net::io_context& io, const std::string& addr) {
  Result<tallowmarch::net::BoundSocket> bound =
      tallowmarch::net::Listen(tallowmarch::net::Transport::kUDP, addr);
  if (!bound.ok()) return bound.error();
  boost::system::error_code ec;
  udp::socket sock(io);
  sock.assign(bound.value().ipv6 ? udp::v6() : udp::v4(), bound.value().fd, ec);
  if (ec) {
    ::close(bound.value().fd);
    return Error("listen udp " + addr + ": " + ec.message());
  }
  return sock;
}

}  // namespace

// The read loop and its bounded hand-off. Lives as long as the process.
class ReadLoop {
 public:
  ReadLoop(udp::socket sock, DatagramSink sink, std::shared_ptr<Listener> stats)
      : sock_(std::move(sock)),
        sink_(std::move(sink)),
        stats_(std::move(stats)),
        bufs_(new char[kBatch * kReceiveBuffer]),
        iov_(kBatch),
        msgs_(kBatch) {
    // Set once: a read fills in only each message's length and flags.
    for (size_t i = 0; i < kBatch; ++i) {
      iov_[i] = iovec{bufs_.get() + i * kReceiveBuffer, kReceiveBuffer};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // The coroutine owns the loop through its parameter, which lives in the coroutine frame.
  static net::awaitable<void> run(std::shared_ptr<ReadLoop> self) { return self->loop(self); }

 private:
  net::awaitable<void> loop([[maybe_unused]] std::shared_ptr<ReadLoop> self) {
    net::steady_timer pause(sock_.get_executor());
    for (;;) {
      auto [ec] =
          co_await sock_.async_wait(udp::socket::wait_read, net::as_tuple(net::use_awaitable));
      if (!ec) ec = drain();
      if (ec) {
        TM_LOG("[udp] erreur lecture: {}", ec.message());
        // A persistent error must not turn the loop into a busy spin.
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      }
    }
  }

  // Hands on what the socket holds, kBatch datagrams a system call: with one call and one
  // wake-up per datagram a flood fills the socket's buffer faster than it is read, and the
  // kernel drops what does not fit. The loop has its thread to itself (the runtime's
  // intake), so a flood keeps it reading without holding back anything else; after kRounds
  // calls it goes through its io_context once more all the same.
  boost::system::error_code drain() {
    for (int round = 0; round < kRounds; ++round) {
      const int n = ::recvmmsg(sock_.native_handle(), msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        if (errno == EINTR) continue;
        return boost::system::error_code(errno, boost::system::system_category());
      }
      for (int i = 0; i < n; ++i) {
        if (!sink_(std::string(bufs_.get() + static_cast<size_t>(i) * kReceiveBuffer,
                               msgs_[i].msg_len))) {
          noteDrop();
        }
      }
      if (static_cast<size_t>(n) < kBatch) return {};
    }
    return {};
  }

  // Counts a dropped datagram; logs the count at most once a second.
  void noteDrop() {
    stats_->dropped_.fetch_add(1);
    if (uint64_t n = drops_.Count())
      TM_LOG("[udp] file d'attente pleine: {} datagrammes ignorés", n);
  }

  static constexpr size_t kBatch = 32;
  static constexpr int kRounds = 64;

  udp::socket sock_;
  DatagramSink sink_;
  std::shared_ptr<Listener> stats_;
  // kBatch receive buffers, reused for every read; each datagram is copied out of its own.
  // Left uninitialised: the pages a datagram never reaches are never touched.
  std::unique_ptr<char[]> bufs_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  log::DropCounter drops_;  // touched only by the read loop's coroutine
};

std::optional<models::AgentMetrics> DecodeDatagram(std::string_view datagram) {
  models::DecodedReport d = models::DecodeReport(datagram);
  switch (d.outcome) {
    case models::DecodedReport::Outcome::kReport:
      return std::move(d.report);
    case models::DecodedReport::Outcome::kInvalid:
      TM_LOG("[udp] JSON invalide: {}", d.reason);
      break;
    case models::DecodedReport::Outcome::kNoHostname:
      break;
    case models::DecodedReport::Outcome::kUnaddressable:
      // Quoted with escapes: the name is the sender's text.
      TM_LOG("[udp] nom d'hôte refusé: {:?}: {}", d.report.Hostname, d.reason);
      break;
  }
  return std::nullopt;
}

Result<std::shared_ptr<Listener>> StartUDP(runtime::Runtime& rt, const std::string& addr,
                                           DatagramSink sink) {
  Result<udp::socket> sock = openSocket(rt.intake(), addr);
  if (!sock.ok()) return sock.error();
  auto stats = std::make_shared<Listener>();
  boost::system::error_code ec;
  // A larger kernel buffer absorbs bursts while the intake thread waits for a CPU; the
  // kernel caps the request at its own limit.
  sock.value().set_option(net::socket_base::receive_buffer_size(kSocketBuffer), ec);
  stats->port_ = sock.value().local_endpoint(ec).port();
  TM_LOG("[udp] écoute sur {}", addr);
  auto loop = std::make_shared<ReadLoop>(std::move(sock).value(), std::move(sink), stats);
  net::co_spawn(rt.intake(), ReadLoop::run(loop),
                [](std::exception_ptr e) { TM_LOG_EXCEPTION("[udp] erreur lecture", e); });
  return stats;
}

}  // namespace tallowmarch::udp

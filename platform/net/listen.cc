/*
 * Turns a listen address into a bound, non-blocking socket. Listen first has ParseListenAddr split
 * the text, then hands candidate addresses to bindOne until one succeeds: the wildcard addresses
 * for an empty host, the resolver's results for any other. Failures travel as an Attempt, which
 * attemptError turns into the message.
 */
#include "platform/net/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/base/text.h"

namespace tallowmarch::net {

namespace {

std::string prefix(Transport t, std::string_view addr) {
  return std::string(t == Transport::kTCP ? "listen tcp " : "listen udp ") + std::string(addr) +
         ": ";
}

// The outcome of one attempt: a descriptor, or the failed step and its errno.
struct Attempt {
  int fd = -1;
  const char* step = "";
  int err = 0;
};

Attempt bindOne(Transport t, const sockaddr* sa, socklen_t len, bool dualStack) {
  Attempt a;
  // Setting both flags at creation leaves no moment in which another thread could fork and exec
  // with the descriptor still inheritable.
  const int type = (t == Transport::kTCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = ::socket(sa->sa_family, type, 0);
  if (fd < 0) return Attempt{-1, "socket", errno};
  const int on = 1, off = 0;
  // Both options must be set before bind to affect it. SO_REUSEADDR lets a restarted server bind
  // while old connections are in TIME_WAIT; clearing IPV6_V6ONLY lets the socket take IPv4 too.
  if ((t == Transport::kTCP && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      (dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
    // errno is saved here because the close below may overwrite it.
    a = Attempt{-1, "setsockopt", errno};
  } else if (::bind(fd, sa, len) != 0) {
    a = Attempt{-1, "bind", errno};
  } else if (t == Transport::kTCP && ::listen(fd, SOMAXCONN) != 0) {
    a = Attempt{-1, "listen", errno};
  } else {
    return Attempt{fd, "", 0};
  }
  ::close(fd);
  return a;
}

Error attemptError(Transport t, std::string_view addr, const Attempt& a) {
  return Error(prefix(t, addr) + a.step + ": " + std::strerror(a.err));
}

}  // namespace

Result<ListenAddr> ParseListenAddr(Transport t, std::string_view addr) {
  // The last colon separates the port: "[::1]:80" gives "[::1]" and "80", while "::1:80" leaves
  // the host "::1", refused below for its bare colon.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error(prefix(t, addr) + "missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error(prefix(t, addr) + "too many colons in address");
  }
  if (port.empty()) return Error(prefix(t, addr) + "missing port in address");
  // At most five digits: "000080" is refused too.
  std::optional<uint16_t> number =
      port.size() > 5 ? std::nullopt : text::ParseDecimal<uint16_t>(port);
  if (!number) return Error(prefix(t, addr) + "invalid port");
  ListenAddr out;
  out.host = std::string(host);
  out.port = *number;
  out.everyAddress = host.empty() || host == "0.0.0.0";
  if (out.everyAddress) out.host.clear();
  return out;
}

Result<BoundSocket> Listen(Transport t, std::string_view addr) {
  Result<ListenAddr> parsed = ParseListenAddr(t, addr);
  if (!parsed.ok()) return parsed.error();
  const ListenAddr& la = parsed.value();

  if (la.everyAddress) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(la.port);
    Attempt a = bindOne(t, reinterpret_cast<sockaddr*>(&v6), sizeof v6, /*dualStack=*/true);
    if (a.fd >= 0) return BoundSocket{a.fd, true};
    // A port that is taken or forbidden stays so for IPv4; only a system without IPv6
    // falls back to an IPv4 socket.
    if (a.err == EADDRINUSE || a.err == EACCES) return attemptError(t, addr, a);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_port = htons(la.port);
    a = bindOne(t, reinterpret_cast<sockaddr*>(&v4), sizeof v4, /*dualStack=*/false);
    if (a.fd >= 0) return BoundSocket{a.fd, false};
    return attemptError(t, addr, a);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = t == Transport::kTCP ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(la.port);
  if (int rc = ::getaddrinfo(la.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // For EAI_SYSTEM the real cause is in errno; the other codes have their own texts.
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Error(prefix(t, addr) + "lookup " + la.host + ": " + why);
  }
  // Frees the list on every return below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
  // Reported only if the list is empty; otherwise the error of the last address tried is returned.
  Attempt last{-1, "lookup", EADDRNOTAVAIL};
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    last = bindOne(t, ai->ai_addr, ai->ai_addrlen, /*dualStack=*/false);
    if (last.fd >= 0) return BoundSocket{last.fd, ai->ai_family == AF_INET6};
  }
  return attemptError(t, addr, last);
}

}  // namespace tallowmarch::net

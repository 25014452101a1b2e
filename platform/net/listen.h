// Listening sockets for the two addresses the server is given: HTTP_ADDR (TCP) and UDP_ADDR
// (UDP). Both follow one rule:
//  - The form is "host:port", "[ipv6]:port" or ":port". The text after the last ":" is the
//    port, given in decimal (0 to 65535; 0 asks the system for a free port). A missing or
//    empty port is refused ("missing port in address"), and so is a host that holds a ":"
//    without brackets ("too many colons in address"), since "::1:80" could be read two ways.
//  - A host of "0.0.0.0" or empty listens on every local address, IPv4 and IPv6 alike: one
//    IPv6 socket that also takes IPv4 where the system offers dual-stack sockets, an IPv4
//    socket alone where it has no IPv6.
//  - Any other host is an address literal or a name; its addresses are tried in the order
//    the resolver gives until one binds.
// Errors read "listen tcp <addr>: <step>: <system text>" (or "listen udp ..."), where the
// step is "lookup <host>", "socket", "setsockopt", "bind" or "listen"; for instance
// "listen tcp 127.0.0.1:8080: bind: Address already in use".
#ifndef TALLOWMARCH_PLATFORM_NET_LISTEN_H_
#define TALLOWMARCH_PLATFORM_NET_LISTEN_H_

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tallowmarch::net {

enum class Transport { kTCP, kUDP };

// A listen address taken apart by the rule above.
struct ListenAddr {
  std::string host;  // without brackets; empty for every local address
  uint16_t port = 0;
  bool everyAddress = false;  // the host was empty or "0.0.0.0"
};

// Takes addr apart, or says why it does not follow the rule (an error that starts
// "listen tcp <addr>: " or "listen udp <addr>: ").
Result<ListenAddr> ParseListenAddr(Transport t, std::string_view addr);

// A bound socket: a non-blocking, close-on-exec descriptor that the caller owns, listening
// already for TCP (with SO_REUSEADDR and the system's largest backlog).
struct BoundSocket {
  int fd = -1;
  bool ipv6 = false;  // the socket's family: AF_INET6, else AF_INET
};

// Opens and binds a socket on addr by the rule above.
Result<BoundSocket> Listen(Transport t, std::string_view addr);

}  // namespace tallowmarch::net

#endif  // TALLOWMARCH_PLATFORM_NET_LISTEN_H_

// The HTTP/1.1 server and its router.
#ifndef TALLOWMARCH_PLATFORM_HTTP_SERVER_H_
#define TALLOWMARCH_PLATFORM_HTTP_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace tallowmarch::runtime {
class Runtime;
}

namespace tallowmarch::http {

using runtime::Runtime;
class Server;
class Mux;
namespace internal {
struct ServerLimits;  // platform/http/server_internal.h
Result<std::unique_ptr<Server>> StartServer(Runtime& rt, std::string_view addr, const Mux& mux,
                                            const ServerLimits& limits);
}  // namespace internal
struct UpgradeRoute;  // platform/http/upgrade.h

// The largest request body a route takes unless it says otherwise (also for requests that
// reach no handler), and the largest that any route may take.
inline constexpr uint64_t kDefaultMaxBody = 64 * 1024;
inline constexpr uint64_t kMaxBodyLimit = 16 * 1024 * 1024;
// HTTP connections open at once from one client address unless ServerOptions says otherwise.
inline constexpr size_t kDefaultMaxConnectionsPerAddress = 256;

// How the server takes in and runs the requests of one route.
struct RouteOptions {
  // A body beyond this many bytes is answered 413 "request body too large" and the
  // connection is closed; the bound is capped at kMaxBodyLimit.
  uint64_t maxBody = kDefaultMaxBody;
  // When set, chooses the bound from the request head instead (method and decoded path;
  // the body is still empty), for a subtree whose endpoints take bodies of different sizes.
  std::function<uint64_t(const Request& head)> maxBodyFor;
  // Runs the handler on the runtime's separate handler pool (Runtime::isolatedPool), for
  // short handlers that never wait on shared storage: they then answer even while every
  // thread of the main pool waits on it.
  bool isolated = false;
};

// Routes by path: a pattern without a trailing slash matches only that path, one with a
// trailing slash matches the whole subtree; the longest matching pattern wins; the method
// and the query play no part. A path not in clean form is redirected (301) to its cleaned
// form, keeping a trailing slash and the query; no match answers 404 "404 page not found".
// A request for "/x" when only the subtree "/x/" is registered is redirected to "/x/".
// Cleaning and matching use the decoded path, so "%2F" and "%2e" act as "/" and "."; the
// redirect's Location is the cleaned path escaped again. A later Handle for the same
// pattern replaces the earlier one.
// Routes are added before serving starts; lookups are then read-only and thread-safe.
class Mux {
 public:
  void Handle(std::string pattern, Handler h, RouteOptions options = {});
  // A route whose handler may take the connection over (the WebSocket endpoint).
  void HandleUpgrade(std::string pattern, std::shared_ptr<UpgradeRoute> route);

  // A check of every routed request's head (method, path, headers; the body is still
  // empty), run on the network thread before the body is read and before "100 Continue"
  // is sent: a reply refuses the request, which then never holds a share of the body
  // budget (the access tokens). Redirects and 404s are answered without it. It must not
  // block. Set before serving starts.
  using HeadCheck = std::function<std::optional<Response>(const Request& head)>;
  void CheckHeads(HeadCheck check) { headCheck_ = std::move(check); }
  // The verdict of that check: nullopt when the request may go on (also when none is set).
  std::optional<Response> CheckHead(const Request& head) const {
    return headCheck_ ? headCheck_(head) : std::nullopt;
  }

  struct Match {
    const Handler* handler = nullptr;
    const UpgradeRoute* upgrade = nullptr;
    std::optional<Response> reply;       // a redirect or the 404, when no handler runs
    uint64_t maxBody = kDefaultMaxBody;  // the body bound for this request
    bool isolated = false;               // run the handler on the isolated pool
  };
  Match Route(const Request& req) const;

 private:
  struct Entry {
    Handler handler;
    std::shared_ptr<UpgradeRoute> upgrade;
    RouteOptions options;
  };
  std::map<std::string, Entry> routes_;
  HeadCheck headCheck_;
};

// Settings of a server that its operator may change.
struct ServerOptions {
  // HTTP connections open at once from one client address (loopback included; an IPv6
  // client by its /64 prefix). At the bound, that address's connection idle the longest
  // is closed to admit the new one; when none of them is idle, the new one is refused.
  size_t maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
};

// A server whose socket is open and which accepts connections on the runtime's io threads.
// Use it where the bound port matters (port 0 in tests) or serving must stop; otherwise
// ListenAndServe. Thread-safe. The runtime and the mux must outlive the server and every
// connection it started (in practice: the process, or the Runtime's destruction in tests).
class Server {
 public:
  // Opens the listening socket on addr (as for ListenAndServe; a host name is resolved and
  // port 0 picks a free port), starts the runtime's io threads and begins accepting.
  // Errors carry the system's text, e.g. "listen tcp 127.0.0.1:8080: bind: Address already
  // in use".
  static Result<std::unique_ptr<Server>> Start(Runtime& rt, std::string_view addr, const Mux& mux);
  ~Server();  // Close(), then waits for the accept loop to finish.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The local port the socket is bound to.
  uint16_t port() const;
  // Blocks until accepting ends and returns why: an accept error, or "http: Server closed"
  // after Close().
  Status Wait();
  // Stops accepting. Connections already open go on. Idempotent.
  void Close();

  struct Impl;

 private:
  friend Result<std::unique_ptr<Server>> internal::StartServer(Runtime&, std::string_view,
                                                               const Mux&,
                                                               const internal::ServerLimits&);
  explicit Server(std::shared_ptr<Impl> impl);
  // Shared with the accept loop and with pending Close() calls, so none outlives it.
  std::shared_ptr<Impl> impl_;
};

// Serves HTTP/1.x on addr ("host:port", see platform/net/listen.h) with keep-alive, each
// connection in a coroutine of its own, plain handlers on the runtime's pool. Blocks while
// serving; returns only the error that ended it (for instance the address is in use).
//
// Bounds, so that clients cannot pin the process's descriptors or memory (each logged as a
// "[http] ..." line at most once a second when it bites):
//  - a request head beyond 64 KiB is answered 431, a body beyond its route's bound 413
//    "request body too large";
//  - the bodies being read or handled hold at most 64 MiB together; a request whose body
//    would go beyond that is answered 503 "503 Service Unavailable" (with "Retry-After: 1")
//    and its connection closed, rather than waiting for memory that slow clients may hold;
//  - a request head that folds a header line, lacks Host or repeats it (HTTP/1.1), or
//    frames its body ambiguously (Transfer-Encoding on HTTP/1.0, or without a final
//    "chunked"; beside Content-Length) is answered 400 and its connection closed;
//  - at most 4096 HTTP connections at once, at most ServerOptions::maxConnectionsPerAddress
//    of them from one address, and a connection is never given one of the last 64
//    descriptors below the soft open-file limit (kept for storage, files and the log).
//    At any of these bounds (and when accepting finds no descriptor free) the connection
//    idle the longest without a request in progress (from that address, for its bound) is
//    closed to make room; when every one has a request in progress, a new connection is
//    accepted and closed at once;
//  - a connection is closed when it sits idle for 2 minutes between requests (or before the
//    first), when a request head takes longer than 1 minute, when a body arrives slower
//    than 4 KiB/s after its first minute, or when a reply is read slower than that after
//    one minute. A connection taken over (a WebSocket) leaves all of this behind.
Status ListenAndServe(Runtime& rt, std::string_view addr, const Mux& mux,
                      const ServerOptions& options = {});

}  // namespace tallowmarch::http

#endif  // TALLOWMARCH_PLATFORM_HTTP_SERVER_H_

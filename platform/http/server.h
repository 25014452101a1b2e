// The HTTP/1.1 server and its router.
#ifndef TALLOWMARCH_PLATFORM_HTTP_SERVER_H_
#define TALLOWMARCH_PLATFORM_HTTP_SERVER_H_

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
struct UpgradeRoute;  // platform/http/upgrade.h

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
  void Handle(std::string pattern, Handler h);
  // A route whose handler may take the connection over (the WebSocket endpoint).
  void HandleUpgrade(std::string pattern, std::shared_ptr<UpgradeRoute> route);

  struct Match {
    const Handler* handler = nullptr;
    const UpgradeRoute* upgrade = nullptr;
    std::optional<Response> reply;  // a redirect or the 404, when no handler runs
  };
  Match Route(const Request& req) const;

 private:
  struct Entry {
    Handler handler;
    std::shared_ptr<UpgradeRoute> upgrade;
  };
  std::map<std::string, Entry> routes_;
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
  explicit Server(std::shared_ptr<Impl> impl);
  // Shared with the accept loop and with pending Close() calls, so none outlives it.
  std::shared_ptr<Impl> impl_;
};

// Serves HTTP/1.x on addr ("host:port"; a host of "0.0.0.0" or empty listens on every
// local address, IPv4 and IPv6) with keep-alive and no time-outs, each connection in a
// coroutine of its own, plain handlers on the runtime's pool. Blocks while serving; returns
// only the error that ended it (for instance the address is in use). A request head beyond
// 64 KiB is answered 431, a body beyond 16 MiB 413 "request body too large".
Status ListenAndServe(Runtime& rt, std::string_view addr, const Mux& mux);

}  // namespace tallowmarch::http

#endif  // TALLOWMARCH_PLATFORM_HTTP_SERVER_H_

// The HTTP/1.1 server and its router.
#ifndef TALLOWMARCH_PLATFORM_HTTP_SERVER_H_
#define TALLOWMARCH_PLATFORM_HTTP_SERVER_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace tallowmarch::http {

class Runtime;
struct UpgradeRoute;  // platform/http/upgrade.h

// Routes by path: a pattern without a trailing slash matches only that path, one with a
// trailing slash matches the whole subtree; the longest matching pattern wins; the method
// and the query play no part. A path not in clean form is redirected (301) to its cleaned
// form, keeping a trailing slash and the query; no match answers 404 "404 page not found".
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

// Serves HTTP/1.x on addr ("host:port"; a host of "0.0.0.0" or empty listens on every
// local address, IPv4 and IPv6) with keep-alive and no time-outs, each connection in a
// coroutine of its own, plain handlers on the runtime's pool. Blocks while serving; returns
// only the error that ended it (for instance the address is in use).
Status ListenAndServe(Runtime& rt, std::string_view addr, const Mux& mux);

}  // namespace tallowmarch::http

#endif  // TALLOWMARCH_PLATFORM_HTTP_SERVER_H_

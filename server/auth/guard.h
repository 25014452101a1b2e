// Enforces the optional tokens on HTTP handlers and on the WebSocket upgrade route.
#ifndef TALLOWMARCH_SERVER_AUTH_GUARD_H_
#define TALLOWMARCH_SERVER_AUTH_GUARD_H_

#include <memory>
#include <optional>

#include "platform/http/http.h"
#include "platform/http/server.h"
#include "server/auth/auth.h"

namespace tallowmarch::http {
struct UpgradeRoute;  // platform/http/upgrade.h
}
namespace tallowmarch::metrics {
template <typename T>
class MetricVec;
class Counter;
}  // namespace tallowmarch::metrics

namespace tallowmarch::auth {

// Thread-safe; lives as long as the routes it protects.
class Guard {
 public:
  // With tokens configured, registers the counter "tallowmarch_auth_failures_total" (label
  // "reason": "missing" or "wrong") in the process-wide registry; without, it registers
  // nothing and lets every request through, so the server behaves as if it had no guard.
  explicit Guard(Tokens tokens);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  bool enabled() const { return !tokens_.admin.empty(); }

  // nullopt when req may proceed; otherwise the 401 reply ("unauthorized", with
  // "WWW-Authenticate: Bearer"). A refusal is counted, and logged at most once a second
  // with the client's address; the presented value is never logged or echoed.
  std::optional<http::Response> Check(const http::Request& req);

  // h behind Check.
  http::Handler Protect(http::Handler h);
  // Check as the check of every request's head (Mux::CheckHeads), so that a request
  // without a valid token is refused before its body is read or "100 Continue" is sent;
  // empty without tokens.
  http::Mux::HeadCheck HeadCheck();
  // The route with Check run before its own handshake checks. On "/ws" the token may also
  // come as a Sec-WebSocket-Protocol offer (see auth.h), since browsers cannot set headers
  // on a WebSocket.
  std::shared_ptr<http::UpgradeRoute> Protect(std::shared_ptr<http::UpgradeRoute> route);

 private:
  struct Limiter;

  // Constant after construction.
  const Tokens tokens_;
  std::shared_ptr<metrics::MetricVec<metrics::Counter>> failures_;
  std::unique_ptr<Limiter> limiter_;
};

}  // namespace tallowmarch::auth

#endif  // TALLOWMARCH_SERVER_AUTH_GUARD_H_

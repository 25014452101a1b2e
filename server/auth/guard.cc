#include "server/auth/guard.h"

#include <chrono>
#include <string>

#include "platform/base/mutex.h"
#include "platform/http/upgrade.h"
#include "platform/log/drop_counter.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace tallowmarch::auth {

// Counts refusals and writes at most one line a second about them.
struct Guard::Limiter {
  Mutex mu;
  log::DropCounter refusals TM_GUARDED_BY(mu);

  void Note(const std::string& client) {
    uint64_t n = 0;
    {
      MutexLock lock(&mu);
      n = refusals.Count();
    }
    // Zero means this refusal gets no line of its own. The lock is already released here, so a
    // slow log write does not hold up other refusals.
    if (n == 0) return;
    TM_LOG("[http] accès refusé: {} requête(s) sans jeton valide, la dernière de {}", n,
           client.empty() ? "?" : client);
  }
};

Guard::Guard(Tokens tokens) : tokens_(std::move(tokens)), limiter_(std::make_unique<Limiter>()) {
  if (!enabled()) return;
  failures_ = std::make_shared<metrics::CounterVec>(
      "tallowmarch_auth_failures_total",
      "Requests refused because they carried no valid access token.",
      std::vector<std::string>{"reason"});
  // A failed registration is only logged: failures_ stays set, so Check goes on incrementing it.
  if (Status s = metrics::DefaultRegistry().Register(failures_); !s.ok()) {
    TM_LOG("[http] {}", s.error().message());
  }
}

// Defined here because unique_ptr needs the complete Limiter to delete it, and the header only
// declares that type.
Guard::~Guard() = default;

std::optional<http::Response> Guard::Check(const http::Request& req) {
  const Access need = Needed(tokens_, req.method, req.path);
  if (need == Access::kOpen) return std::nullopt;

  std::optional<std::string> presented;
  if (std::optional<std::string> h = req.HeaderValue("Authorization")) presented = BearerToken(*h);
  // The subprotocol offer is read only when Authorization gave no token, so a wrong bearer token
  // is not replaced by one offered here.
  if (!presented && req.path == "/ws") {
    if (std::optional<std::string> p = req.HeaderValue("Sec-WebSocket-Protocol")) {
      presented = SubprotocolToken(*p);
    }
  }
  const Credential cred = Identify(tokens_, presented.value_or(""));
  if (Allowed(need, cred)) return std::nullopt;

  // A credential that is recognised but not enough for this path also counts as "wrong"; only
  // kNone counts as "missing".
  if (failures_) failures_->WithLabelValues(cred == Credential::kNone ? "missing" : "wrong").Inc();
  limiter_->Note(req.remoteAddr);
  http::Response r = http::ErrorReply(401, "unauthorized");
  r.SetHeader("WWW-Authenticate", "Bearer");
  return r;
}

http::Handler Guard::Protect(http::Handler h) {
  if (!enabled()) return h;
  return [this, h = std::move(h)](const http::Request& req) -> http::Response {
    if (std::optional<http::Response> refusal = Check(req)) return std::move(*refusal);
    return h(req);
  };
}

http::Mux::HeadCheck Guard::HeadCheck() {
  if (!enabled()) return nullptr;
  return [this](const http::Request& head) { return Check(head); };
}

std::shared_ptr<http::UpgradeRoute> Guard::Protect(std::shared_ptr<http::UpgradeRoute> route) {
  if (!enabled()) return route;
  // Wrapping a copy leaves the caller's route with its own check and keeps the other fields.
  auto wrapped = std::make_shared<http::UpgradeRoute>(*route);
  wrapped->check = [this, inner = route->check](const http::Request& req) {
    if (std::optional<http::Response> refusal = Check(req)) return refusal;
    return inner(req);
  };
  return wrapped;
}

}  // namespace tallowmarch::auth

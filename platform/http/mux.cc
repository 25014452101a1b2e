// The router. Decision on the form of paths: cleaning and matching both look at the
// decoded path, so a percent-escaped "/" or "." behaves exactly like the literal character.
// "/api%2F%2Fagents" is redirected like "/api//agents", "%2e%2e" is resolved like "..", and
// no escape can reach a route (or, behind "/", a file) that the literal spelling would not.
// Every handler therefore sees a clean path. The redirect target is the cleaned path
// escaped again, followed by the query as it was sent.
#include <algorithm>

#include "platform/http/http_internal.h"
#include "platform/http/server.h"

namespace tallowmarch::http {

namespace {

bool patternMatches(const std::string& pattern, const std::string& path) {
  if (pattern.empty()) return false;
  if (pattern.back() == '/') return path.compare(0, pattern.size(), pattern) == 0;
  return pattern == path;
}

Response redirect(const Request& req, const std::string& decodedPath) {
  std::string location = internal::EscapePath(decodedPath);
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  Response r;
  r.status = 301;
  r.SetHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    r.SetHeader("Content-Type", "text/html; charset=utf-8");
    r.body = "<a href=\"" + internal::HTMLEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

}  // namespace

void Mux::Handle(std::string pattern, Handler h, RouteOptions options) {
  routes_[std::move(pattern)] = Entry{std::move(h), nullptr, std::move(options)};
}

void Mux::HandleUpgrade(std::string pattern, std::shared_ptr<UpgradeRoute> route) {
  routes_[std::move(pattern)] = Entry{nullptr, std::move(route), RouteOptions{}};
}

Mux::Match Mux::Route(const Request& req) const {
  Match m;
  std::string path = req.path;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  std::string clean = internal::CleanPath(path);
  if (clean != path || path != req.path) {
    m.reply = redirect(req, clean);
    return m;
  }
  // "/x" with only a subtree "/x/" registered is sent to the subtree's root.
  if (path.back() != '/' && routes_.count(path) == 0 && routes_.count(path + "/") != 0) {
    m.reply = redirect(req, path + "/");
    return m;
  }

  const Entry* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, entry] : routes_) {
    if (pattern.size() > bestLen && patternMatches(pattern, path)) {
      best = &entry;
      bestLen = pattern.size();
    }
  }
  if (best == nullptr) {
    m.reply = ErrorReply(404, "404 page not found");
  } else if (best->upgrade) {
    m.upgrade = best->upgrade.get();
  } else {
    m.handler = &best->handler;
    const RouteOptions& o = best->options;
    m.maxBody = std::min(o.maxBodyFor ? o.maxBodyFor(req) : o.maxBody, kMaxBodyLimit);
    m.isolated = o.isolated;
  }
  return m;
}

}  // namespace tallowmarch::http

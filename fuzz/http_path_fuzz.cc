// Request targets through the path cleaning and the router, with the server's own route
// table. Input: the raw request target.
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/http/http.h"
#include "platform/http/http_internal.h"
#include "platform/http/server.h"

namespace tallowmarch::fuzz {
namespace {

const http::Mux& serverMux() {
  static const http::Mux* mux = [] {
    auto* m = new http::Mux;
    http::Handler ok = [](const http::Request&) { return http::NoContent(); };
    for (const char* pattern :
         {"/metrics", "/api/agents", "/api/agents/", "/api/config", "/ws", "/"}) {
      m->Handle(pattern, ok);
    }
    return m;
  }();
  return *mux;
}

bool hasDotSegment(std::string_view path) {
  for (std::string_view seg : {"/./", "/../", "//"}) {
    if (path.find(seg) != std::string_view::npos) return true;
  }
  return path.ends_with("/.") || path.ends_with("/..");
}

}  // namespace
}  // namespace tallowmarch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmarch;
  std::string_view target = fuzz::AsText(data, size);
  http::Request req;
  req.method = "GET";
  req.target = std::string(target);
  if (!http::internal::ParseTarget(target, &req.path, &req.rawQuery)) return 0;

  std::string clean = http::internal::CleanPath(req.path);
  TM_FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  TM_FUZZ_CHECK(!fuzz::hasDotSegment(clean));
  TM_FUZZ_CHECK(http::internal::CleanPath(clean) == clean);
  std::string name = http::internal::CleanName(req.path);
  TM_FUZZ_CHECK(name == "/" || !name.ends_with("/"));
  (void)http::internal::RelativeRef(req.path);
  (void)req.QueryValue("from");

  http::Mux::Match m = fuzz::serverMux().Route(req);
  if (m.reply && m.reply->status == 301) {
    // A redirect leads to a clean path: following it gives no second clean-path redirect
    // (at most the one from "/x" to the subtree "/x/").
    std::optional<std::string> location = m.reply->HeaderValue("Location");
    TM_FUZZ_CHECK(location.has_value());
    http::Request next;
    next.method = "GET";
    next.target = *location;
    TM_FUZZ_CHECK(http::internal::ParseTarget(*location, &next.path, &next.rawQuery));
    TM_FUZZ_CHECK(next.path == http::internal::CleanPath(next.path));
  } else {
    TM_FUZZ_CHECK(m.handler != nullptr || (m.reply && m.reply->status == 404));
  }
  return 0;
}

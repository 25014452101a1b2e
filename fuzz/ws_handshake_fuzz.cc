// The WebSocket endpoint's checks of an opening handshake. Input: the method on the first
// line, then header lines "Name: value".
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/http/http.h"
#include "platform/http/upgrade.h"
#include "server/websocket/handler/handler.h"
#include "server/websocket/hub/hub.h"

// Only the method and the headers vary; the path is fixed, and just the route's check runs, with
// no connection behind it. The hub and the route are static, so they are built once and shared by
// all inputs. The route is made from the hub and so comes after it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmarch;
  static fuzz::QuietLog quiet;
  static std::unique_ptr<hub::Hub> theHub = hub::NewHub();
  static std::shared_ptr<http::UpgradeRoute> route = wshandler::Handler(*theHub);

  auto [method, rest] = fuzz::SplitLine(fuzz::AsText(data, size));
  http::Request req;
  req.method = std::string(method);
  req.target = req.path = "/ws";
  while (!rest.empty()) {
    auto [line, after] = fuzz::SplitLine(rest);
    rest = after;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    // Only one space goes: "A:  b" gives the value " b", so check also sees values with blanks
    // around them.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  std::optional<http::Response> refusal = route->check(req);
  // A refusal of whatever status must name version 13, and nothing but an exact "GET" may be
  // accepted.
  if (refusal) {
    TM_FUZZ_CHECK(refusal->status == 400 || refusal->status == 403 || refusal->status == 405);
    TM_FUZZ_CHECK(refusal->HeaderValue("Sec-Websocket-Version") == "13");
  } else {
    TM_FUZZ_CHECK(req.method == "GET");
  }
  return 0;
}

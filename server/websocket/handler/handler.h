// The live-updates endpoint ("/ws"): the WebSocket opening handshake, then the connection
// stays registered with the hub until it ends. No Boost types here.
#ifndef TALLOWMARCH_SERVER_WEBSOCKET_HANDLER_HANDLER_H_
#define TALLOWMARCH_SERVER_WEBSOCKET_HANDLER_HANDLER_H_

#include <cstddef>
#include <memory>
#include <string>

namespace tallowmarch::http {
struct UpgradeRoute;  // platform/http/upgrade.h
}
namespace tallowmarch::hub {
class Hub;
}

namespace tallowmarch::wshandler {

// The WebSocket connections open at once unless Handler is told otherwise.
inline constexpr std::size_t kMaxSessions = 1024;

// The route to mount with Mux::HandleUpgrade. Its check refuses a request that is not a
// valid WebSocket opening handshake: 405 when the method is not GET; 400 when Connection
// lacks the "upgrade" token, Upgrade lacks "websocket", Sec-WebSocket-Version is not 13 or
// Sec-WebSocket-Key is not the base64 form of 16 bytes; 403 when an Origin header is
// present and its host[:port] differs from Host (ASCII case ignored) or it is no URL. A
// refusal has the reason phrase and a newline as its body, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and "Sec-Websocket-Version: 13", and is logged as
// "[ws] upgrade: ...". An accepted connection answers 101 (no subprotocol, no compression,
// no time limits), is registered with hub, and has everything the dashboard sends read and
// discarded until a read fails; then it is unregistered and closed. hub must outlive
// every connection. When protocol is not empty and the client's Sec-WebSocket-Protocol offer
// names it, the 101 reply selects it (the dashboard offers it beside its access token).
//
// At most maxSessions connections are open at once, apart from the HTTP connections' own
// bound: beyond, a valid handshake is answered 503 "Service Unavailable" (with
// "Retry-After: 1"), logged at most once a second.
std::shared_ptr<http::UpgradeRoute> Handler(hub::Hub& hub, std::string protocol = "",
                                            std::size_t maxSessions = kMaxSessions);

}  // namespace tallowmarch::wshandler

#endif  // TALLOWMARCH_SERVER_WEBSOCKET_HANDLER_HANDLER_H_

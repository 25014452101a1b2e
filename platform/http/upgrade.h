// Taking a connection over from the HTTP server (the WebSocket endpoint). Only .cc files
// that speak Beast include this.
#ifndef TALLOWMARCH_PLATFORM_HTTP_UPGRADE_H_
#define TALLOWMARCH_PLATFORM_HTTP_UPGRADE_H_

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>

#include "platform/http/http.h"

namespace tallowmarch::http {

struct UpgradeRoute {
  // Runs on the connection's strand and must not block. Returns the reply to send when the
  // connection is not to be taken over (the server then goes on with keep-alive), or
  // nullopt to take it over.
  std::function<std::optional<Response>(const Request&)> check;
  // Receives the connection and the request once check said yes. It must start its own
  // coroutine on the stream's executor and return; the server forgets the connection.
  std::function<void(boost::beast::tcp_stream stream,
                     boost::beast::http::request<boost::beast::http::string_body> req)>
      takeover;
};

}  // namespace tallowmarch::http

#endif  // TALLOWMARCH_PLATFORM_HTTP_UPGRADE_H_

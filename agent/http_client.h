// A small blocking HTTP/1.1 client for the agent's one request, the GET of its settings:
// one connection per request, "Connection: close", Content-Length, chunked or
// read-to-close bodies, one deadline for the whole exchange.
#ifndef TALLOWMARCH_AGENT_HTTP_CLIENT_H_
#define TALLOWMARCH_AGENT_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tallowmarch::agent {

struct HTTPResponse {
  int status = 0;
  std::string body;
};

// GET http://host:port<target>. host is a name, an IPv4 address or a bracketed IPv6
// address. With a non-empty bearerToken an "Authorization: Bearer" header is sent. Fails on
// a connection or protocol error, a body beyond 1 MiB, or when the deadline passes.
Result<HTTPResponse> HTTPGet(const std::string& host, uint16_t port, const std::string& target,
                             const std::string& bearerToken, std::chrono::milliseconds timeout);

// Decodes a chunked body; fails on a malformed or incomplete one.
Result<std::string> DecodeChunked(std::string_view body);

}  // namespace tallowmarch::agent

#endif  // TALLOWMARCH_AGENT_HTTP_CLIENT_H_

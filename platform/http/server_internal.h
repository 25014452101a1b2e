// The server's bounds as values, so that tests can run a server with small ones. The
// product uses the defaults, but for the per-address bound of ServerOptions.
#ifndef TALLOWMARCH_PLATFORM_HTTP_SERVER_INTERNAL_H_
#define TALLOWMARCH_PLATFORM_HTTP_SERVER_INTERNAL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/server.h"

namespace tallowmarch::http::internal {

struct ServerLimits {
  // Waiting for the first byte of a request head (between requests, or after accepting).
  std::chrono::milliseconds idle = std::chrono::minutes(2);
  // From the first byte of a request head to its end.
  std::chrono::milliseconds head = std::chrono::minutes(1);
  // A body, and a reply, may take this long plus one second for every `minRate` bytes.
  std::chrono::milliseconds transferGrace = std::chrono::minutes(1);
  uint64_t minRate = 4 * 1024;  // bytes per second
  // HTTP connections open at once (connections taken over are not counted).
  size_t maxConnections = 4096;
  // HTTP connections open at once from one address (ServerOptions).
  size_t maxPerAddress = kDefaultMaxConnectionsPerAddress;
  // Descriptors below the soft open-file limit that connections never take.
  int reservedDescriptors = 64;
  // When not 0, taken as the soft open-file limit instead of asking the system.
  int descriptorLimit = 0;
  // Bytes of request bodies held at once, over all connections.
  uint64_t bodyBudget = 64 * 1024 * 1024;
};

// Server::Start with the given bounds.
Result<std::unique_ptr<Server>> StartServer(Runtime& rt, std::string_view addr, const Mux& mux,
                                            const ServerLimits& limits);

}  // namespace tallowmarch::http::internal

#endif  // TALLOWMARCH_PLATFORM_HTTP_SERVER_INTERNAL_H_

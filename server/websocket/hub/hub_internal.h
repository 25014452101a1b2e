// The hub's internals that its tests look at. Not for production code; defined in the
// test-only library tm_hub_testing. No Boost types here.
#ifndef TALLOWMARCH_SERVER_WEBSOCKET_HUB_HUB_INTERNAL_H_
#define TALLOWMARCH_SERVER_WEBSOCKET_HUB_HUB_INTERNAL_H_

#include <cstddef>

#include "server/websocket/hub/hub.h"

namespace tallowmarch::hub {

struct HubInternal {
  // The number of registered clients.
  static std::size_t ClientCount(Hub& hub);
  // The bytes of the messages alive (queued, being written or in a send), each counted once.
  static std::size_t HeldBytes(Hub& hub);
};

}  // namespace tallowmarch::hub

#endif  // TALLOWMARCH_SERVER_WEBSOCKET_HUB_HUB_INTERNAL_H_

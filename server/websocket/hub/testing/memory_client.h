// A dashboard without a socket, for the tests of the hub and of the modules that broadcast
// through it. Test-only (tm_hub_testing). No Boost types here.
#ifndef TALLOWMARCH_SERVER_WEBSOCKET_HUB_TESTING_MEMORY_CLIENT_H_
#define TALLOWMARCH_SERVER_WEBSOCKET_HUB_TESTING_MEMORY_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/websocket/hub/hub.h"
#include "server/websocket/hub/hub_internal.h"

namespace tallowmarch::hub {

// A dashboard without a socket: registered with a hub like a real connection, with the
// hub's own queue and writer, but its writes land in a list that tests read. It runs its
// writer on a thread of its own. Thread-safe.
//
//   auto dash = MemoryClient::Register(hub);
//   ingest(report);
//   auto got = dash->WaitWritten(1, std::chrono::seconds(5));  // JSON texts, in order
class MemoryClient {
 public:
  using Duration = std::chrono::milliseconds;

  // Registers a new memory client with hub, which must outlive it.
  static std::unique_ptr<MemoryClient> Register(Hub& hub);
  // Unregisters (if still registered), lets the writer drain and end, stops the thread.
  ~MemoryClient();
  MemoryClient(const MemoryClient&) = delete;
  MemoryClient& operator=(const MemoryClient&) = delete;

  // Unregisters from the hub; the writer then drains the queue and closes. Idempotent.
  void Unregister();

  // The messages written so far, in order.
  std::vector<std::string> Written() const;
  // Waits until at least n messages are written or timeout passes; returns Written().
  std::vector<std::string> WaitWritten(std::size_t n, Duration timeout) const;

  // While held, a write that starts does not complete (a dashboard that stopped reading):
  // the writer is stuck and the hub's queue fills. Release lets writes complete again.
  void Hold();
  void Release();
  // Waits until a write is stuck on Hold; returns whether one is.
  bool WaitStuck(Duration timeout) const;

  // Makes every later write fail with an error of this text.
  void FailWrites(std::string text);

  // Waits until the writer has closed the connection; returns whether it has.
  bool WaitClosed(Duration timeout) const;
  // How many times the connection was closed (the writer closes it once when it ends).
  int CloseCount() const;

  struct State;  // opaque; defined in memory_client.cc

 private:
  MemoryClient(Hub& hub, std::shared_ptr<State> state);

  Hub& hub_;
  std::shared_ptr<State> state_;
};

}  // namespace tallowmarch::hub

#endif  // TALLOWMARCH_SERVER_WEBSOCKET_HUB_TESTING_MEMORY_CLIENT_H_

// The hub: the set of connected dashboards and the fan-out of live events to them.
// Producers include only this header; it carries no Boost types.
#ifndef TALLOWMARCH_SERVER_WEBSOCKET_HUB_HUB_H_
#define TALLOWMARCH_SERVER_WEBSOCKET_HUB_HUB_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/base/mutex.h"
#include "server/models/models.h"

namespace tallowmarch::hub {

// A dashboard connection as the hub sees it (server/websocket/hub/conn.h). The endpoint
// implements it over a WebSocket stream; tests use an in-memory one (testing/memory_client.h).
class Conn;

// The most messages waiting in one client's queue; later ones are dropped for that client.
// Ingestion broadcasts a whole committed batch at once, so a dashboard that reads must be
// able to take a batch's worth of small events in one go; kQueueBytes bounds the memory.
inline constexpr std::size_t kQueueCapacity = 4096;
// The most bytes waiting in one client's queue: a message that would go beyond is dropped
// for that client, like one beyond kQueueCapacity. A message always fits an empty queue.
// A batch of a few thousand events of a kilobyte must fit; the bytes themselves are shared
// by every queue that holds them, so stalled dashboards together keep about this much.
inline constexpr std::size_t kQueueBytes = std::size_t{4} << 20;
// The most bytes of messages that the queues and the writers hold together, each message
// counted once however many queues share it. Beyond it, the dashboard whose queue holds the
// oldest message (the one stalled the longest) is closed, one per broadcast, until the
// total is back under it; a reading dashboard drains its queue and so keeps every event.
inline constexpr std::size_t kTotalQueueBytes = std::size_t{32} << 20;

// Thread-safe: Broadcast may run from many threads at once, also while connections are
// registered and unregistered. One hub lives as long as the process.
class Hub {
 public:
  // totalBytes: the bound on the bytes that every queue holds together (kTotalQueueBytes).
  explicit Hub(std::size_t totalBytes = kTotalQueueBytes);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Serialises msg once and offers the same bytes to every registered client's queue
  // without waiting: a client whose queue already holds kQueueCapacity messages, or
  // would go beyond kQueueBytes with this one, misses it, silently; a client stalled beyond
  // the total bound is closed (logged as "[ws] ..." at most once a second). A message that cannot
  // be serialised (a NaN, say) is logged as
  // "[ws] marshal: ..." and reaches nobody. Never blocks on a client.
  void Broadcast(const models::WSMessage& msg);

  // Adds a client for a freshly opened connection and starts its writer, which runs on
  // conn->executor() and writes each queued message as one text frame, in queue order.
  // When a write fails the writer logs "[ws] write: ..." once and closes the connection;
  // once the queue is closed (Unregister) and drained it closes the connection too. The
  // hub keeps conn alive until the writer has ended and the client has been unregistered.
  // Registering the same connection twice is a programming error.
  void Register(std::shared_ptr<Conn> conn);

  // Removes the client of conn, if any, and closes its queue: messages already queued are
  // still written. Does not close the connection itself. Idempotent.
  void Unregister(const Conn* conn);

 private:
  struct Client;
  friend struct HubInternal;

  // Closes the client whose queue holds the oldest message when the messages alive hold
  // more than the total bound. Called with mu_ held for reading.
  void dropStalled(uint64_t seq) TM_REQUIRES_SHARED(mu_);

  const std::size_t totalBytes_;
  // The bytes of the messages alive, shared with each message's deleter, which may run
  // after the hub is gone.
  const std::shared_ptr<std::atomic<std::size_t>> heldBytes_;
  std::atomic<uint64_t> seq_{0};  // numbers the broadcasts
  struct DropLog;
  const std::unique_ptr<DropLog> dropLog_;

  SharedMutex mu_;
  // Write side to change the set, read side to offer messages.
  std::map<const Conn*, std::shared_ptr<Client>> clients_ TM_GUARDED_BY(mu_);
};

// A hub with no clients.
std::unique_ptr<Hub> NewHub();

}  // namespace tallowmarch::hub

#endif  // TALLOWMARCH_SERVER_WEBSOCKET_HUB_HUB_H_

#include "server/websocket/hub/hub.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "platform/log/log.h"
#include "server/websocket/hub/conn.h"

namespace tallowmarch::hub {

namespace net = boost::asio;

// One registered connection and its outgoing queue.
//
// The queue itself lives on the connection's strand: Broadcast reserves a slot in
// `queued` (a lock-free counter, so producers never wait) and posts the bytes to the
// strand, where they are appended. Posts to one strand run in the order they were made, so
// the writer sees messages in queue order, and the close that Unregister posts arrives
// after every message offered before it.
struct Hub::Client : std::enable_shared_from_this<Hub::Client> {
  explicit Client(std::shared_ptr<Conn> c) : conn(std::move(c)), wake(conn->executor()) {}

  // Reserves a queue slot and hands msg to the strand; false when the queue is full.
  // Any thread; never blocks.
  bool offer(const std::shared_ptr<const std::string>& msg);
  // Marks the queue closed once everything offered before has been appended. Any thread.
  void closeQueue();
  // The writer: one per client, on conn->executor(). Its spawner keeps the client alive
  // until it ends.
  net::awaitable<void> writePump();

  // Constant after construction.
  const std::shared_ptr<Conn> conn;

  // Messages offered and not yet taken by the writer (those in flight to the strand
  // included), so the bound holds however far the strand lags behind.
  std::atomic<std::size_t> queued{0};

  // Touched only on conn->executor().
  std::deque<std::shared_ptr<const std::string>> queue;
  bool closed = false;
  // Never expires on its own; cancelling it wakes a writer that waits for work.
  net::steady_timer wake;
};

bool Hub::Client::offer(const std::shared_ptr<const std::string>& msg) {
  std::size_t n = queued.load(std::memory_order_relaxed);
  do {
    if (n >= kQueueCapacity) return false;
  } while (!queued.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  net::post(conn->executor(), [self = shared_from_this(), msg] {
    self->queue.push_back(msg);
    self->wake.cancel();
  });
  return true;
}

void Hub::Client::closeQueue() {
  net::post(conn->executor(), [self = shared_from_this()] {
    self->closed = true;
    self->wake.cancel();
  });
}

net::awaitable<void> Hub::Client::writePump() {
  for (;;) {
    // The check and the wait start in one strand turn, so a wake-up posted meanwhile runs
    // only after the wait is armed and is never lost.
    while (queue.empty() && !closed) {
      wake.expires_at(net::steady_timer::time_point::max());
      co_await wake.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (queue.empty()) break;  // closed and drained
    std::shared_ptr<const std::string> msg = std::move(queue.front());
    queue.pop_front();
    queued.fetch_sub(1, std::memory_order_relaxed);
    Status written = co_await conn->WriteText(std::move(msg));
    if (!written.ok()) {
      TM_LOG("[ws] write: {}", written.error().message());
      break;
    }
  }
  conn->Close();
}

Hub::Hub() = default;
Hub::~Hub() = default;

void Hub::Broadcast(const models::WSMessage& msg) {
  Result<std::string> json = models::ToJSON(msg);
  if (!json.ok()) {
    TM_LOG("[ws] marshal: {}", json.error().message());
    return;
  }
  auto bytes = std::make_shared<const std::string>(std::move(json).value());
  ReaderLock lock(&mu_);
  for (auto& [conn, client] : clients_) {
    client->offer(bytes);  // a full queue drops the message for this client only
  }
}

void Hub::Register(std::shared_ptr<Conn> conn) {
  auto client = std::make_shared<Client>(conn);
  {
    WriterLock lock(&mu_);
    clients_.emplace(conn.get(), client);
  }
  net::co_spawn(conn->executor(), client->writePump(), [client](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      TM_LOG("[ws] writer: {}", ex.what());
    } catch (...) {
      TM_LOG("[ws] writer: unknown exception");
    }
    client->conn->Close();
  });
}

void Hub::Unregister(const Conn* conn) {
  WriterLock lock(&mu_);
  auto it = clients_.find(conn);
  if (it == clients_.end()) return;
  it->second->closeQueue();
  clients_.erase(it);
}

std::unique_ptr<Hub> NewHub() { return std::make_unique<Hub>(); }

}  // namespace tallowmarch::hub

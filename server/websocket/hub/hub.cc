#include "server/websocket/hub/hub.h"

#include <algorithm>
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
#include <vector>

#include "platform/log/drop_counter.h"
#include "platform/log/log.h"
#include "server/websocket/hub/conn.h"

namespace tallowmarch::hub {

namespace net = boost::asio;

// One registered connection and its outgoing queue.
//
// Broadcast appends to the queue directly, under the client's own small lock, so an offer
// costs no work on the network threads: a reading dashboard's queue holds only messages
// its writer can take at once, however busy the network threads are with other
// dashboards. (Posting each message to the strand instead made the queue's bound count
// messages still in flight through a congested io queue, and a healthy dashboard lost
// events while stalled ones kept the threads busy.) The writer is woken by a post only
// when it waits for an empty queue, so a burst of offers costs one post.
//
// The writer takes everything queued at once and hands it to the connection in one write
// (a frame per message, gathered into as few sends as the socket allows): a dashboard's
// rate is then bound by bytes, not by a round through the strand per event. The bounds
// apply to what waits in the queue; the batch being written is the writer's, so a stalled
// dashboard holds at most one batch beside a full queue, and the bytes are shared with
// every other queue anyway.
struct Hub::Client : std::enable_shared_from_this<Hub::Client> {
  explicit Client(std::shared_ptr<Conn> c) : conn(std::move(c)), wake(conn->executor()) {}

  // Appends msg unless the queue holds kQueueCapacity messages or msg would take it past
  // kQueueBytes (a message always fits an empty queue); false when dropped. Any thread;
  // never waits on the connection.
  // seq numbers the broadcast of msg.
  bool offer(const std::shared_ptr<const std::string>& msg, uint64_t seq);
  // Empties the queue, closes it and closes the connection: the client is stalled beyond
  // the total bound. Any thread.
  void drop();
  // The number of the broadcast of the oldest message queued or being written, or 0 when
  // there is none. Any thread.
  uint64_t oldestHeld();
  // Marks the queue closed; what it holds is still written. Any thread.
  void closeQueue();
  // The writer: one per client, on conn->executor(). Its spawner keeps the client alive
  // until it ends.
  net::awaitable<void> writePump();
  // Wakes the writer if it waits; called with mu held.
  void wakeWriter() TM_REQUIRES(mu);

  // Constant after construction.
  const std::shared_ptr<Conn> conn;

  Mutex mu;
  std::deque<std::shared_ptr<const std::string>> queue TM_GUARDED_BY(mu);
  std::size_t queuedBytes TM_GUARDED_BY(mu) = 0;
  uint64_t oldestSeq TM_GUARDED_BY(mu) = 0;   // of queue.front(), when there is one
  uint64_t writingSeq TM_GUARDED_BY(mu) = 0;  // of the batch being written's first; 0: none
  bool closed TM_GUARDED_BY(mu) = false;
  bool writerWaiting TM_GUARDED_BY(mu) = false;

  // Touched only on conn->executor(). Never expires on its own; cancelling it wakes a
  // writer that waits for work.
  net::steady_timer wake;
};

void Hub::Client::wakeWriter() {
  if (!writerWaiting) return;
  writerWaiting = false;
  net::post(conn->executor(), [self = shared_from_this()] { self->wake.cancel(); });
}

bool Hub::Client::offer(const std::shared_ptr<const std::string>& msg, uint64_t seq) {
  MutexLock lock(&mu);
  if (closed || queue.size() >= kQueueCapacity) return false;
  if (!queue.empty() && msg->size() > kQueueBytes - std::min(queuedBytes, kQueueBytes)) {
    return false;
  }
  if (queue.empty()) oldestSeq = seq;
  queue.push_back(msg);
  queuedBytes += msg->size();
  wakeWriter();
  return true;
}

void Hub::Client::drop() {
  {
    MutexLock lock(&mu);
    closed = true;
    queue.clear();
    queuedBytes = 0;
    oldestSeq = 0;
    writingSeq = 0;
    wakeWriter();
  }
  // A writer stuck in a send to a dashboard that does not read ends only with the socket.
  net::post(conn->executor(), [self = shared_from_this()] { self->conn->Close(); });
}

uint64_t Hub::Client::oldestHeld() {
  MutexLock lock(&mu);
  if (writingSeq != 0) return writingSeq;
  return queue.empty() ? 0 : oldestSeq;
}

void Hub::Client::closeQueue() {
  MutexLock lock(&mu);
  closed = true;
  wakeWriter();
}

net::awaitable<void> Hub::Client::writePump() {
  std::vector<std::shared_ptr<const std::string>> batch;
  for (;;) {
    bool wait = false;
    {
      MutexLock lock(&mu);
      if (!queue.empty()) {
        batch.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        queue.clear();
        queuedBytes = 0;
        writingSeq = oldestSeq;
        oldestSeq = 0;
      } else if (!closed) {
        // Set in the same strand turn that arms the wait below, so the cancel that an
        // offer posts runs after the wait has started and is never lost.
        writerWaiting = true;
        wait = true;
      }
    }
    if (wait) {
      wake.expires_at(net::steady_timer::time_point::max());
      co_await wake.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    if (batch.empty()) break;  // closed and drained
    Status written = co_await conn->WriteTexts(std::move(batch));
    batch.clear();  // moved from: make it plainly empty again
    {
      MutexLock lock(&mu);
      writingSeq = 0;
    }
    if (!written.ok()) {
      TM_LOG("[ws] write: {}", written.error().message());
      break;
    }
  }
  conn->Close();
}

// Stalled dashboards closed at the total bound, logged at most once a second.
struct Hub::DropLog {
  Mutex mu;
  log::DropCounter drops TM_GUARDED_BY(mu);

  void Note() TM_EXCLUDES(mu) {
    uint64_t n = 0;
    {
      MutexLock lock(&mu);
      n = drops.Count();
    }
    if (n == 0) return;
    TM_LOG("[ws] files d'attente pleines: {} tableau(x) de bord bloqué(s) fermé(s)", n);
  }
};

Hub::Hub(std::size_t totalBytes)
    : totalBytes_(totalBytes),
      heldBytes_(std::make_shared<std::atomic<std::size_t>>(0)),
      dropLog_(std::make_unique<DropLog>()) {}
Hub::~Hub() = default;

void Hub::Broadcast(const models::WSMessage& msg) {
  Result<std::string> json = models::ToJSON(msg);
  if (!json.ok()) {
    TM_LOG("[ws] marshal: {}", json.error().message());
    return;
  }
  // Counted while any queue, writer or send holds the bytes.
  const std::size_t size = json.value().size();
  heldBytes_->fetch_add(size);
  std::shared_ptr<const std::string> bytes(new std::string(std::move(json).value()),
                                           [held = heldBytes_, size](const std::string* p) {
                                             held->fetch_sub(size);
                                             delete p;
                                           });
  const uint64_t seq = seq_.fetch_add(1) + 1;
  ReaderLock lock(&mu_);
  for (auto& [conn, client] : clients_) {
    client->offer(bytes, seq);  // a full queue drops the message for this client only
  }
  if (heldBytes_->load() > totalBytes_) dropStalled(seq);
}

void Hub::dropStalled(uint64_t seq) {
  // One client per broadcast: a dropped client's bytes go only once its send has ended,
  // which the total cannot show at once. The one holding the oldest message, in its queue
  // or in a send that does not end, is the one stalled the longest.
  std::shared_ptr<Client> oldest;
  uint64_t oldestSeq = seq;  // a client holding only this message is not stalled
  for (auto& [conn, client] : clients_) {
    const uint64_t s = client->oldestHeld();
    if (s != 0 && s < oldestSeq) {
      oldestSeq = s;
      oldest = client;
    }
  }
  if (!oldest) return;
  oldest->drop();
  dropLog_->Note();
}

void Hub::Register(std::shared_ptr<Conn> conn) {
  auto client = std::make_shared<Client>(conn);
  {
    WriterLock lock(&mu_);
    clients_.emplace(conn.get(), client);
  }
  net::co_spawn(conn->executor(), client->writePump(), [client](std::exception_ptr e) {
    if (!e) return;
    TM_LOG_EXCEPTION("[ws] writer", e);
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
